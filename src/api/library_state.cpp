// Every mutable variable the library keeps for all of its callers, defined here and nowhere
// else. It exists once per process. Each line says which code owns it (the only code that
// changes it) and what guards it; "the lock" is LibraryLock, which every exported operation
// holds for its whole run (frame/frame.h). The headers named beside each declare it.
#include <mutex>

#include "api/api_frame.h"
#include "dosfile/faults.h"
#include "dosfile/journal.h"
#include "dosfile/read_cache.h"
#include "fileblock/file_block.h"
#include "fileblock/slots.h"
#include "frame/allocator.h"
#include "frame/frame.h"
#include "frame/status.h"
#include "frame/task.h"
#include "lifecycle/life_cycle.h"
#include "pages/page.h"
#include "pages/page_pool.h"

namespace kestro::internal {

// frame/frame.h. Taken by the call frame of every exported operation and by KestroLock; guards
// everything below except the test hooks' state.
std::recursive_mutex LibraryLock;
// frame/frame.h. Counted by KestroLock and KestroUnlock; one per thread, so no guard.
thread_local int CallerLocksHeld = 0;

// frame/status.h. Written by every operation through ResetStatus/SetError/SetAbsent, read by
// BTOK, BTERROR, BTERRORCLASS; the lock. False and 0 until the first operation.
StatusPair Status;

// frame/task.h. Owned by task registration (frame/task.cpp) and BTNEWTASK/BTSETOPENMODE; the
// lock. The open mode of every open of an existing file; 0 until the first registration.
uint8_t LibraryOpenMode = 0;
Task* TaskList = nullptr;

// fileblock/file_block.h. Owned by BTNEWFILEBLOCK and disposal (AppendFileBlock,
// UnlinkFileBlock); the lock.
FileBlock* FileBlockList = nullptr;

// pages/page_pool.h. The ring of page buffers: built by the first BTNEWTASK, released with the
// last task; its order and buffers are changed only by pages/; the lock.
PagePool Pool;
// pages/page_pool.h. The shape of the next pool, set by KestroSetPagePoolSize and
// KestroSetPagePoolBytes; the lock.
PoolShape PoolShapeWanted = {kPoolBuffers, 0};
// pages/page_pool.h. Advanced by page I/O, read and reset by the pool counter extensions; the
// lock.
PoolCounters PoolCount;

// dosfile/read_cache.h. The record cache, rebuilt by KestroSetRecordCacheSize while no file
// block is open; its blocks and the files' block tables are changed only by dosfile/; the lock.
ReadCache RecordCache;
int64_t RecordCacheBytesWanted = 0;
// dosfile/read_cache.h. Where a write-back gathers a run of held blocks for one write, used only
// inside it; the lock.
uint8_t WriteBackRun[kWriteBackRunBytes];

// fileblock/slots.h. Set by KestroSetPagePoolSize (a pool larger than ten buffers), read by
// the append of an index row; the lock.
bool RowsAppendedWhole = false;

// lifecycle/life_cycle.h. Set by KestroSetSyncOnClose, read by close, create, rebuild and
// flush; the lock.
bool SyncOnClose = true;

// dosfile/journal.h. The overwrites a rollback journal holds before it journals them in the
// middle of an operation; set by a test hook between operations, read under the lock.
size_t JournalHoldLimit = size_t{16} << 20;
// The fewest held overwrites a commit writes forward; -1: by whether it syncs. The same.
int64_t JournalForwardRuns = -1;

// api/api_frame.h. KestroReadPage's scratch page; the lock.
PageImage ExaminationPage;

// frame/allocator.h and dosfile/faults.h: the test hooks of kestro_testing.h. Armed and read by
// a test between operations, without the lock; consumed (and the counters advanced) by the
// allocator and the DOS layer inside operations, under the lock. A test must not arm a fault or
// read the counters while another thread runs an operation.
int AllocationsBeforeFault = -1;
namespace fault_state {
ArmedFault ArmedFaults[kDosServiceCount];
bool AnyDosFaultArmed = false;
KestroIoCounters Counters = {};
bool SharingLocksOff = false;
KestroDosObserver Observer = nullptr;
void* ObserverContext = nullptr;
}  // namespace fault_state

}  // namespace kestro::internal
