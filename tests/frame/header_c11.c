/* The public headers compile as C11; this translation unit is built by the C compiler. */
#include "kestro.h"
#include "kestro_testing.h"

int KestroHeadersAsC(void) {
  KeyString key = {0};
  KestroIoCounters counters = {0, 0, 0, 0, 0, 0, 0};
  bool (*ok)(void) = BTOK;
  return (int)sizeof key + (int)counters.seeks + (ok != 0) + ErrRankRange;
}
