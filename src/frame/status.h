// The library-wide status pair. Internal steps report only through it: a step that fails calls
// SetError and returns, a step that succeeds leaves it alone, and callers test LastOk().
#pragma once

#include <cstdint>

namespace kestro {

struct StatusPair {
  bool LastOk = false;  // false and 0 before the first call
  int16_t LastError = 0;
};

inline StatusPair Status;

inline void ResetStatus() { Status = {true, 0}; }
inline void SetError(int16_t code) { Status = {false, code}; }
inline bool LastOk() { return Status.LastOk; }
inline int16_t LastError() { return Status.LastError; }

// 0 for no error, 1 for the answers of key operations (10200..10299), 4 for everything else.
inline int16_t ErrorClassOf(int16_t code) {
  if (code == 0) return 0;
  if (code >= 10200 && code <= 10299) return 1;
  return 4;
}

}  // namespace kestro
