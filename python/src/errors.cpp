// The exception classes and the translation of Raised into them.
#include "errors.h"

#include <Python.h>

namespace kestro_py {

namespace {

// Builds the module's exception classes and turns a thrown Raised into one of them. The Throw
// functions only pack a kind, message, code and path, with no Python object. When such an
// exception reaches pybind11, the translator set up by RegisterErrors passes it to SetRaised,
// which picks the class and fills in the attributes. RegisterErrors must run before that, since
// SetRaised reads the classes it stores.
struct Classes {
  PyObject* error = nullptr;
  PyObject* keyResult = nullptr;
  PyObject* failure = nullptr;
  PyObject* input = nullptr;
  PyObject* schema = nullptr;
  PyObject* readOnly = nullptr;
};

Classes classes;  // created once with the module, kept for its life

// A class kestro.NAME with the given bases; its str() is the message as given (a KeyError
// would otherwise show it quoted).
PyObject* NewClass(py::module_& m, const char* name, py::tuple bases, const char* doc) {
  py::dict members;
  members["__str__"] = py::module_::import("builtins").attr("Exception").attr("__str__");
  const std::string qualified = std::string("kestro.") + name;
  // Python takes the module name from the part before the dot, so the qualified name is required.
  PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases.ptr(), members.ptr());
  if (cls == nullptr) throw py::error_already_set();
  // The module attribute takes its own reference; the one returned here stays with classes, which
  // keeps the class alive even if the attribute is deleted.
  m.attr(name) = py::handle(cls);
  return cls;
}

// Sets all five attributes on each call, so a handler can read them without testing whether they
// exist. An empty path becomes None.
void SetAttributes(py::object& exc, py::object code, py::object name, py::object errorClass,
                   py::object text, const std::string& path) {
  exc.attr("code") = std::move(code);
  exc.attr("name") = std::move(name);
  exc.attr("error_class") = std::move(errorClass);
  exc.attr("text") = std::move(text);
  exc.attr("path") = path.empty() ? py::object(py::none()) : py::object(py::str(path));
}

}  // namespace

// Needs the GIL and leaves the Python error set instead of throwing it. Kinds that break out of
// the switch share the ending below it, where code, name and error_class are None.
void SetRaised(const Raised& e) {
  PyObject* cls = nullptr;
  switch (e.kind()) {
    case Raised::Kind::Os: {
      py::object exc = py::module_::import("builtins")
                           .attr("OSError")(e.error_number(), e.what(), py::str(e.path()));
      // Calling OSError with an errno may return a subclass, FileNotFoundError for ENOENT for
      // instance, so the type is taken from the object made.
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
      return;
    }
    case Raised::Kind::Type:
      PyErr_SetString(PyExc_TypeError, e.what());
      return;
    case Raised::Kind::Library: {
      // Raised carries only the number, so the status is rebuilt from it to get its name, text and
      // class. A key result becomes a KeyResult, which callers can catch as a KeyError; other
      // codes become a Failure.
      const kestro::Status status = kestro::Status::failure(e.code());
      cls = status.is_key_result() ? classes.keyResult : classes.failure;
      py::object exc = py::reinterpret_borrow<py::object>(cls)(py::str(e.what()));
      SetAttributes(exc, py::int_(e.code()), py::str(std::string(status.name())),
                    py::int_(status.error_class()), py::str(std::string(status.text())), e.path());
      PyErr_SetObject(cls, exc.ptr());
      return;
    }
    case Raised::Kind::Input:
      cls = classes.input;
      if (e.code() != 0) {  // a value the library refused: a duplicate in a unique key
        const kestro::Status status = kestro::Status::failure(e.code());
        py::object exc = py::reinterpret_borrow<py::object>(cls)(py::str(e.what()));
        SetAttributes(exc, py::int_(e.code()), py::str(std::string(status.name())),
                      py::int_(status.error_class()), py::str(std::string(status.text())),
                      e.path());
        PyErr_SetObject(cls, exc.ptr());
        return;
      }
      break;
    case Raised::Kind::Missing:
      cls = classes.keyResult;
      break;
    case Raised::Kind::Schema:
      cls = classes.schema;
      break;
    case Raised::Kind::ReadOnly:
      cls = classes.readOnly;
      break;
  }
  py::object exc = py::reinterpret_borrow<py::object>(cls)(py::str(e.what()));
  SetAttributes(exc, py::none(), py::none(), py::none(), py::str(e.what()), e.path());
  PyErr_SetObject(cls, exc.ptr());
}

std::string Describe(const kestro::Status& status) {
  return std::string(status.name()) + " (" + std::to_string(status.code()) +
         "): " + std::string(status.text());
}

// Composes the whole message now, while the status is at hand; only its code travels on, for
// SetRaised to look up again.
void ThrowStatus(const kestro::Status& status, const std::string& where, const std::string& path) {
  throw Raised(Raised::Kind::Library, where + ": " + Describe(status), status.code(), path);
}

void ThrowInput(const std::string& message, const std::string& path) {
  // Code 0 marks a check of the module's own, which SetRaised reports without a library code.
  throw Raised(Raised::Kind::Input, message, 0, path);
}

void ThrowType(const std::string& message) { throw Raised(Raised::Kind::Type, message); }

void RegisterErrors(py::module_& m) {
  py::object exception = py::module_::import("builtins").attr("Exception");
  py::object keyError = py::module_::import("builtins").attr("KeyError");
  py::object valueError = py::module_::import("builtins").attr("ValueError");
  py::object permissionError = py::module_::import("builtins").attr("PermissionError");
  // Error comes first because the other classes take it as a base. Their second base lets ordinary
  // Python handlers such as "except KeyError" or "except ValueError" catch them.
  classes.error = NewClass(
      m, "Error", py::make_tuple(exception),
      "Everything the kestro module raises of its own. Attributes: code (the library's or the\n"
      "C++ layer's error code, None for the module's own checks), name (\"ErrKeyNotFound\"),\n"
      "error_class (1: an answer such as \"no such key\", 4: a failure), text (the code's\n"
      "description) and path (the file block, when known).");
  py::handle error(classes.error);
  classes.keyResult = NewClass(
      m, "KeyResult", py::make_tuple(error, keyError),
      "A class-1 answer raised where Python expects an exception: idx[key] of an absent key.\n"
      "It is a KeyError.");
  classes.failure = NewClass(m, "Failure", py::make_tuple(error),
                             "A class-4 code: the library or the C++ layer refused or failed.");
  classes.input = NewClass(
      m, "InputError", py::make_tuple(error, valueError),
      "A value that does not fit: too long for its field, out of range, an unknown field or\n"
      "index, a key the index cannot hold, a refused row. It is a ValueError.");
  classes.schema = NewClass(m, "SchemaError", py::make_tuple(error, valueError),
                            "A schema that is not valid, or that does not fit the files.");
  classes.readOnly = NewClass(m, "ReadOnlyError", py::make_tuple(error, permissionError),
                              "A change asked of a file block opened with mode \"r\".");
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const Raised& e) {
      SetRaised(e);
    }
  });
}

}  // namespace kestro_py
