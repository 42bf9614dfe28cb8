// One Python iterator type for every walk of the module, written on the C API: a step of a long
// scan costs a C call and the value it makes, not a bound method's dispatch.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

namespace kestro_py {

// What an iterator yields: Next gives a new reference, or nullptr at the end (no error set);
// it may throw Raised or pybind11::error_already_set. Called with the GIL held.
class ValueSource {
 public:
  virtual ~ValueSource() = default;
  virtual PyObject* Next() = 0;
};

// Creates the type kestro.Iterator on the module.
void RegisterIterator(pybind11::module_& m);

// A Python iterator over the values of source.
pybind11::object MakeIterator(std::unique_ptr<ValueSource> source);

// Sets the Python error for a C++ exception in flight (Raised, pybind11's, or another).
void SetErrorFromException();

}  // namespace kestro_py
