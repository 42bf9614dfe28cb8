// The iterator type.
#include "iterator.h"

#include <Python.h>

#include "errors.h"

namespace kestro_py {

namespace {

// Wraps a C++ ValueSource as a Python iterator. MakeIterator hands the source to a new object,
// IterNext asks it for one value at a time, and the source is deleted when the walk ends or the
// object goes, whichever is first. A null source marks an ended walk. RegisterIterator must run
// before MakeIterator, which allocates from the type it stores.
struct IteratorObject {
  PyObject_HEAD ValueSource* source;
};

PyTypeObject* iteratorType = nullptr;

void Dealloc(PyObject* self) {
  auto* it = reinterpret_cast<IteratorObject*>(self);
  delete it->source;
  it->source = nullptr;
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  // Each instance of a heap type holds a reference to its type. It is dropped last, as tp_free is
  // still reached through the type.
  Py_DECREF(type);
}

PyObject* IterSelf(PyObject* self) {
  Py_INCREF(self);
  return self;
}

PyObject* IterNext(PyObject* self) {
  auto* it = reinterpret_cast<IteratorObject*>(self);
  if (it->source == nullptr) return nullptr;
  try {
    PyObject* value = it->source->Next();
    // Null without an error set is how Python learns that the iteration is over.
    if (value == nullptr && !PyErr_Occurred()) {
      delete it->source;  // an ended walk lets go of its file block at once
      it->source = nullptr;
    }
    return value;
  } catch (...) {
    SetErrorFromException();
    return nullptr;
  }
}

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(Dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(IterSelf)},
    {Py_tp_iternext, reinterpret_cast<void*>(IterNext)},
    {Py_tp_doc, const_cast<char*>("A lazy walk in index order.")},
    {0, nullptr},
};

PyType_Spec iteratorShape = {"kestro.Iterator", sizeof(IteratorObject), 0, Py_TPFLAGS_DEFAULT,
                             slots};

}  // namespace

// Call it only from within a catch block: the bare throw needs a current exception. The
// std::exception handler stands last because the types above derive from it.
void SetErrorFromException() {
  try {
    throw;
  } catch (const Raised& e) {
    SetRaised(e);
  } catch (pybind11::error_already_set& e) {
    e.restore();
  } catch (const pybind11::builtin_exception& e) {
    e.set_error();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
}

void RegisterIterator(pybind11::module_& m) {
  PyObject* type = PyType_FromSpec(&iteratorShape);
  if (type == nullptr) throw pybind11::error_already_set();
  iteratorType = reinterpret_cast<PyTypeObject*>(type);
  m.attr("Iterator") = pybind11::handle(type);
}

pybind11::object MakeIterator(std::unique_ptr<ValueSource> source) {
  PyObject* object = PyType_GenericAlloc(iteratorType, 0);
  if (object == nullptr) throw pybind11::error_already_set();
  // The source is released only once the object exists; if the allocation fails, the unique_ptr
  // still frees it.
  reinterpret_cast<IteratorObject*>(object)->source = source.release();
  return pybind11::reinterpret_steal<pybind11::object>(object);
}

}  // namespace kestro_py
