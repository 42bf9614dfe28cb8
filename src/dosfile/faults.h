// The DOS fault hooks and I/O counters of kestro_testing.h, as the DOS layer consults them. An
// unarmed hook costs one test of a flag.
#pragma once

#include <cstdint>

#include "kestro_testing.h"

namespace kestro::internal {

constexpr int kDosServiceCount = KestroDosSync + 1;

struct ArmedFault {
  bool Armed = false;
  int32_t Skip = 0;  // calls that still run normally before the failing one
  int16_t DosError = 0;
};

// The hooks' state, defined in api/library_state.cpp.
namespace fault_state {
extern ArmedFault ArmedFaults[kDosServiceCount];  // one per service
extern bool AnyDosFaultArmed;                     // any of them armed: the fast path's flag
extern KestroIoCounters Counters;
extern bool SharingLocksOff;  // KestroSetSharingLocks(0): opens behave as without such locks
}  // namespace fault_state

bool ArmedFaultFires(KestroDosService service, int16_t& dosError);

// The crash recorder's observer (null: none), defined in api/library_state.cpp.
namespace fault_state {
extern KestroDosObserver Observer;
extern void* ObserverContext;
}  // namespace fault_state

inline bool Observing() { return fault_state::Observer != nullptr; }
// Hands one event to the observer; nothing when none is set.
void Observe(KestroDosEventKind kind, const char* dosName, int64_t position = 0,
             const void* bytes = nullptr, int64_t length = 0);

// True when an armed fault fires for this call of the service; dosError is then the DOS error
// to fail with, or 0 for a short transfer (half of the bytes).
inline bool FaultFires(KestroDosService service, int16_t& dosError) {
  if (!fault_state::AnyDosFaultArmed) [[likely]]
    return false;
  return ArmedFaultFires(service, dosError);
}

// Every seek, read and write service the layer performs counts once, failed ones included;
// the byte counts are the bytes that actually moved.
inline void CountSeek() { ++fault_state::Counters.seeks; }
inline void CountRead(int64_t bytes) {
  ++fault_state::Counters.reads;
  fault_state::Counters.bytesRead += bytes;
}
inline void CountSync() { ++fault_state::Counters.syncs; }
inline void CountLengthQuery() { ++fault_state::Counters.lengthQueries; }
inline void CountWrite(int64_t bytes) {
  ++fault_state::Counters.writes;
  fault_state::Counters.bytesWritten += bytes;
}

}  // namespace kestro::internal
