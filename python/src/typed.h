// The typed level's bindings: a file block through its schema.
#pragma once

#include <pybind11/pybind11.h>

namespace kestro_py {

void RegisterTyped(pybind11::module_& m);

}  // namespace kestro_py
