// kestro._kestro: the compiled part of the kestro package.
#include <pybind11/pybind11.h>

#include "errors.h"
#include "raw.h"
#include "typed.h"

PYBIND11_MODULE(_kestro, m) {
  m.doc() = "The compiled part of kestro: the raw level on the C++ layer, and the typed core.";
  kestro_py::RegisterErrors(m);
  kestro_py::RegisterRaw(m);
  kestro_py::RegisterTyped(m);
}
