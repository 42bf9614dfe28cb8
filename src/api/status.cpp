// Exported status readers and the library exit entry.
#include "frame/status.h"
#include "frame/frame.h"
#include "kestro.h"

using namespace kestro;

extern "C" bool BTOK(void) {
  return Untouched([] { return Status.LastOk; });
}

extern "C" int16_t BTERROR(void) {
  return Untouched([] { return Status.LastError; });
}

extern "C" int16_t BTERRORCLASS(void) {
  return Untouched([] { return ErrorClassOf(Status.LastError); });
}

// The host's unload entry: the library does nothing of its own here (open file blocks are not
// closed and buffered pages are not written).
extern "C" int16_t WEP(int16_t) { return 1; }
