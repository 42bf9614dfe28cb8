// The library-wide status pair. Internal steps report only through it: a step that fails calls
// SetError (or SetAbsent) and returns, a step that succeeds leaves it alone, and callers test
// LastOk().
#pragma once

#include <cstdint>

namespace kestro::internal {

struct StatusPair {
  bool LastOk = false;  // false and 0 before the first call
  int16_t LastError = 0;
};

extern StatusPair Status;  // one for the library (api/library_state.cpp)

inline void ResetStatus() { Status = {true, 0}; }
inline void SetError(int16_t code) { Status = {false, code}; }
inline bool LastOk() { return Status.LastOk; }
inline int16_t LastError() { return Status.LastError; }

// The third outcome of an internal step: "absent" is a failure without a code. A descent that
// does not meet its entry, an insertion that meets it already, a deletion that does not find it
// report it, and the caller names it with the code of its own operation.
inline void SetAbsent() { Status = {false, 0}; }
inline bool IsAbsent() { return !Status.LastOk && Status.LastError == 0; }

// Keeps the status pair of its scope: whatever the steps inside do to it, the pair as it was on
// entry comes back on every path out (the extensions that must not change the pair use it).
class KeepStatus {
 public:
  KeepStatus() : saved_(Status) {}
  ~KeepStatus() { Status = saved_; }
  KeepStatus(const KeepStatus&) = delete;
  KeepStatus& operator=(const KeepStatus&) = delete;

 private:
  StatusPair saved_;
};

// 0 for no error, 1 for the answers of key operations (10200..10299), 4 for everything else.
inline int16_t ErrorClassOf(int16_t code) {
  if (code == 0) return 0;
  if (code >= 10200 && code <= 10299) return 1;
  return 4;
}

}  // namespace kestro::internal
