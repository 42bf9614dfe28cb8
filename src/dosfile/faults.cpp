// The exported test hooks: armed DOS faults (one per service, one-shot), the allocation fault
// and the I/O counters.
#include "dosfile/faults.h"

#include "frame/allocator.h"

namespace kestro::internal {
namespace {

using fault_state::ArmedFaults;

bool ValidService(KestroDosService service) {
  return static_cast<int>(service) >= 0 && static_cast<int>(service) < kDosServiceCount;
}

void RefreshAnyArmed() {
  bool any = false;
  for (const ArmedFault& fault : ArmedFaults) any = any || fault.Armed;
  fault_state::AnyDosFaultArmed = any;
}

}  // namespace

bool ArmedFaultFires(KestroDosService service, int16_t& dosError) {
  if (!ValidService(service)) return false;
  ArmedFault& fault = ArmedFaults[service];
  if (!fault.Armed) return false;
  if (fault.Skip > 0) {
    --fault.Skip;
    return false;
  }
  dosError = fault.DosError;
  fault = {};
  RefreshAnyArmed();
  return true;
}

}  // namespace kestro::internal

extern "C" {

// Arming a service again replaces its fault; a negative skip disarms it.
void KestroFailDos(KestroDosService service, int32_t skip, int16_t dosError) {
  using namespace kestro::internal;
  if (!ValidService(service)) return;
  ArmedFaults[service] = skip < 0 ? ArmedFault{} : ArmedFault{true, skip, dosError};
  RefreshAnyArmed();
}

void KestroFailAllocation(int32_t skip) { kestro::internal::ArmAllocationFault(skip); }

void KestroResetFaults(void) {
  using namespace kestro::internal;
  for (ArmedFault& fault : ArmedFaults) fault = {};
  fault_state::AnyDosFaultArmed = false;
  ArmAllocationFault(-1);
}

void KestroGetIoCounters(KestroIoCounters* counters) {
  if (counters != nullptr) *counters = kestro::internal::fault_state::Counters;
}

void KestroResetIoCounters(void) { kestro::internal::fault_state::Counters = {}; }

}  // extern "C"
