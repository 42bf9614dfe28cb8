// The exported test hooks: armed DOS faults (one per service, one-shot), the allocation fault
// and the I/O counters.
#include "dosfile/faults.h"

#include "frame/allocator.h"

namespace kestro {
namespace {

constexpr int kServiceCount = KestroDosSync + 1;

struct ArmedFault {
  bool Armed = false;
  int32_t Skip = 0;  // calls that still run normally before the failing one
  int16_t DosError = 0;
};

ArmedFault armedFaults[kServiceCount];

bool ValidService(KestroDosService service) {
  return static_cast<int>(service) >= 0 && static_cast<int>(service) < kServiceCount;
}

void RefreshAnyArmed() {
  bool any = false;
  for (const ArmedFault& fault : armedFaults) any = any || fault.Armed;
  fault_state::AnyDosFaultArmed = any;
}

}  // namespace

bool ArmedFaultFires(KestroDosService service, int16_t& dosError) {
  if (!ValidService(service)) return false;
  ArmedFault& fault = armedFaults[service];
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

}  // namespace kestro

extern "C" {

// Arming a service again replaces its fault; a negative skip disarms it.
void KestroFailDos(KestroDosService service, int32_t skip, int16_t dosError) {
  using namespace kestro;
  if (!ValidService(service)) return;
  armedFaults[service] = skip < 0 ? ArmedFault{} : ArmedFault{true, skip, dosError};
  RefreshAnyArmed();
}

void KestroFailAllocation(int32_t skip) { kestro::ArmAllocationFault(skip); }

void KestroResetFaults(void) {
  using namespace kestro;
  for (ArmedFault& fault : armedFaults) fault = {};
  fault_state::AnyDosFaultArmed = false;
  ArmAllocationFault(-1);
}

void KestroGetIoCounters(KestroIoCounters* counters) {
  if (counters != nullptr) *counters = kestro::fault_state::Counters;
}

void KestroResetIoCounters(void) { kestro::fault_state::Counters = {}; }

}  // extern "C"
