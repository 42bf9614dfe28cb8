// How a binding calls the library: with the GIL released (other Python threads run meanwhile)
// and the library lock held, so a sequence of C++-layer calls and the statuses they read stay
// together. Work inside touches no Python object; results are turned into Python values after.
#pragma once

#include <pybind11/pybind11.h>

#include "kestro.h"

namespace kestro_py {

class LibraryCall {
 public:
  LibraryCall() { KestroLock(); }
  ~LibraryCall() { KestroUnlock(); }
  LibraryCall(const LibraryCall&) = delete;
  LibraryCall& operator=(const LibraryCall&) = delete;

 private:
  // Declared first, so the GIL is released before the lock is taken and taken back after the
  // lock is given up: a thread never waits for the GIL while it holds the library lock.
  pybind11::gil_scoped_release released_;
};

}  // namespace kestro_py
