// The exported test hooks: armed DOS faults (one per service, one-shot), the allocation fault
// and the I/O counters.
#include "dosfile/faults.h"

#include <string>

#include "dosfile/file_names.h"
#include "dosfile/journal.h"
#include "frame/allocator.h"

namespace kestro::internal {
namespace {

using fault_state::ArmedFaults;

// Both bounds matter because the value indexes ArmedFaults.
bool ValidService(KestroDosService service) {
  return static_cast<int>(service) >= 0 && static_cast<int>(service) < kDosServiceCount;
}

// Recomputed over the whole table because another service may still be armed when one is cleared.
void RefreshAnyArmed() {
  bool any = false;
  for (const ArmedFault& fault : ArmedFaults) any = any || fault.Armed;
  fault_state::AnyDosFaultArmed = any;
}

}  // namespace

// With a skip of 2, two calls return false while Skip falls to 0, and the third fires; dosError is
// written only then.
bool ArmedFaultFires(KestroDosService service, int16_t& dosError) {
  if (!ValidService(service)) return false;
  ArmedFault& fault = ArmedFaults[service];
  if (!fault.Armed) return false;
  if (fault.Skip > 0) {
    --fault.Skip;
    return false;
  }
  // Read before the slot is cleared: fault is a reference, and a 0 read afterwards would mean a
  // short transfer.
  dosError = fault.DosError;
  fault = {};
  RefreshAnyArmed();
  return true;
}

void Observe(KestroDosEventKind kind, const char* dosName, int64_t position, const void* bytes,
             int64_t length) {
  if (!Observing()) return;
  const HostName path = HostPath(dosName);
  // The event borrows the local path's text, so its path pointer is valid only until the observer
  // returns.
  const KestroDosEvent event{kind, path.c_str(), position, bytes, length};
  fault_state::Observer(&event, fault_state::ObserverContext);
}

}  // namespace kestro::internal

extern "C" {

// Arming a service again replaces its fault; a negative skip disarms it.
void KestroFailDos(KestroDosService service, int32_t skip, int16_t dosError) {
  using namespace kestro::internal;
  if (!ValidService(service)) return;
  ArmedFaults[service] = skip < 0 ? ArmedFault{} : ArmedFault{true, skip, dosError};
  // FaultFires tests this flag first, so a stale false would keep the new fault from firing.
  RefreshAnyArmed();
}

void KestroFailAllocation(int32_t skip) { kestro::internal::ArmAllocationFault(skip); }

// The observer, the counters, the journal limits and the sharing-lock switch keep their settings.
void KestroResetFaults(void) {
  using namespace kestro::internal;
  for (ArmedFault& fault : ArmedFaults) fault = {};
  fault_state::AnyDosFaultArmed = false;
  ArmAllocationFault(-1);
}

void KestroGetIoCounters(KestroIoCounters* counters) {
  if (counters != nullptr) *counters = kestro::internal::fault_state::Counters;
}

void KestroSetJournalHoldLimit(int64_t bytes) {
  // Clamped before the cast, which would turn a negative into a huge limit; at 0 any held write
  // spills at once.
  kestro::internal::JournalHoldLimit = bytes < 0 ? 0 : static_cast<size_t>(bytes);
}

void KestroSetJournalForwardRuns(int64_t runs) {
  // At -1 PlanJournalCommit uses its own thresholds; at 0 a single held run is enough to write
  // forward.
  kestro::internal::JournalForwardRuns = runs < 0 ? -1 : runs;
}

void KestroObserveDos(KestroDosObserver observer, void* context) {
  kestro::internal::fault_state::Observer = observer;
  kestro::internal::fault_state::ObserverContext = context;
}

void KestroResetIoCounters(void) { kestro::internal::fault_state::Counters = {}; }

void KestroSetSharingLocks(int enforced) {
  kestro::internal::fault_state::SharingLocksOff = enforced == 0;
}

}  // extern "C"
