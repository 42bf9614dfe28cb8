// The DOS fault hooks and I/O counters of kestro_testing.h, as the DOS layer consults them.
#pragma once

#include <cstdint>

#include "kestro_testing.h"

namespace kestro {

// True when an armed fault fires for this call of the service; dosError is then the DOS error
// to fail with, or 0 for a short transfer (half of the bytes).
bool FaultFires(KestroDosService service, int16_t& dosError);

void CountSeek();
void CountRead(int64_t bytes);
void CountWrite(int64_t bytes);

}  // namespace kestro
