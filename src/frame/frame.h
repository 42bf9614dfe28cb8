// The call frame every exported operation runs in. It serialises calls with one library-wide
// lock (Linux can run two calls at once; the library's state exists once) and applies the
// frame's rule for the status pair: reads, untouched, reset, or inner.
#pragma once

#include <mutex>

#include "frame/status.h"

namespace kestro::internal {

// Recursive so that an inner step may use a helper that also frames itself, and a caller that
// holds it (KestroLock) may call operations. Defined in api/library_state.cpp.
extern std::recursive_mutex LibraryLock;
// The holds the calling thread took with KestroLock and has not yet given up.
extern thread_local int CallerLocksHeld;

// Status readers and operations that leave the pair untouched.
template <typename Work>
auto Untouched(Work&& work) {
  std::lock_guard<std::recursive_mutex> guard(LibraryLock);
  return work();
}

// Operations that begin by resetting the pair: from here on it reflects this operation only.
template <typename Work>
auto WithReset(Work&& work) {
  std::lock_guard<std::recursive_mutex> guard(LibraryLock);
  ResetStatus();
  return work();
}

// Operations whose pair is whatever their inner steps leave.
template <typename Work>
auto Inner(Work&& work) {
  std::lock_guard<std::recursive_mutex> guard(LibraryLock);
  return work();
}

}  // namespace kestro::internal
