// The raw level: kestro.Task, kestro.FileBlock and kestro.Index as the C++ layer has them, with
// byte records and byte keys, and the library-wide settings.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "objects.h"

namespace kestro_py {

void RegisterRaw(pybind11::module_& m);

// The entry as Python sees it: (key bytes, record number); EntryObject gives a new reference,
// or nullptr with the Python error set.
PyObject* EntryObject(const kestro::Entry& e);
pybind11::tuple EntryTuple(const kestro::Entry& e);

}  // namespace kestro_py
