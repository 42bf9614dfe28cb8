// Exported status readers and the library exit entry.
#include "frame/frame.h"
#include "frame/status.h"
#include "kestro.h"

using namespace kestro::internal;

extern "C" bool BTOK(void) {
  return Untouched([] { return Status.LastOk; });
}

extern "C" int16_t BTERROR(void) {
  return Untouched([] { return Status.LastError; });
}

extern "C" int16_t BTERRORCLASS(void) {
  return Untouched([] { return ErrorClassOf(Status.LastError); });
}

// The host's unload entry. Kept for compatibility: it does nothing of its own (open file blocks
// are not closed and buffered pages are not written); applications close their file blocks.
extern "C" int16_t WEP(int16_t) { return 1; }

// The caller's hold on the library lock: an operation and the readers of its status run with no
// other thread's call in between. Recursive, so the operations inside take it again.
extern "C" void KestroLock(void) {
  LibraryLock.lock();
  ++CallerLocksHeld;
}

// Only a hold this thread took may be given up: releasing the lock another thread holds, or one
// only an operation's frame holds, would let two calls run at once. Such a call is reported.
extern "C" void KestroUnlock(void) {
  if (CallerLocksHeld == 0) {
    Inner([] { SetError(ErrLockNotHeld); });
    return;
  }
  --CallerLocksHeld;
  LibraryLock.unlock();
}
