// The module's exceptions: kestro.Error and its subclasses, raised from a library status or from
// the module's own checks, each message naming the file (or field, or key) and the cause.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "kestro.hpp"

namespace kestro_py {

namespace py = pybind11;

// What C++ code throws; it holds no Python object, so it may be thrown with the GIL released.
// The translator turns it into the Python class its kind names once the GIL is back.
class Raised : public std::exception {
 public:
  enum class Kind {
    Library,   // a status of the library or of the C++ layer: KeyResult (class 1) or Failure
    Input,     // a value, row or argument that does not fit: InputError (a ValueError)
    Schema,    // a schema that is not valid or does not fit the files: SchemaError
    ReadOnly,  // a change asked of a file block opened for reading: ReadOnlyError
    Os,        // a path that cannot be used: OSError with errno
    Type,      // a value of the wrong Python type: TypeError
    Missing,   // no record of that number: KeyResult without a code
  };
  Raised(Kind kind, std::string message, int16_t code = 0, std::string path = {}, int err = 0)
      : kind_(kind),
        message_(std::move(message)),
        code_(code),
        path_(std::move(path)),
        errno_(err) {}
  const char* what() const noexcept override { return message_.c_str(); }
  Kind kind() const noexcept { return kind_; }
  int16_t code() const noexcept { return code_; }
  const std::string& path() const noexcept { return path_; }
  int error_number() const noexcept { return errno_; }

 private:
  Kind kind_;
  std::string message_;
  int16_t code_;
  std::string path_;
  int errno_;
};

// "WHERE: ErrKeyTooLong (11002): the key is longer than the index's key length"
std::string Describe(const kestro::Status& status);
[[noreturn]] void ThrowStatus(const kestro::Status& status, const std::string& where,
                              const std::string& path = {});
[[noreturn]] void ThrowInput(const std::string& message, const std::string& path = {});
[[noreturn]] void ThrowType(const std::string& message);

inline void Check(const kestro::Status& status, const std::string& where,
                  const std::string& path = {}) {
  if (!status) ThrowStatus(status, where, path);
}

// The placeholder of a result that a call below will set.
inline kestro::unexpected<kestro::Status> NotYet() {
  return kestro::unexpected(kestro::Status::failure(0));
}

template <class T>
T Value(kestro::expected<T, kestro::Status>&& result, const std::string& where,
        const std::string& path = {}) {
  if (!result) ThrowStatus(result.error(), where, path);
  return std::move(*result);
}

// Sets the Python exception that e stands for (the GIL held).
void SetRaised(const Raised& e);

// Registers Error, KeyResult, Failure, InputError, SchemaError and ReadOnlyError on the module
// and the translator that raises them.
void RegisterErrors(py::module_& m);

}  // namespace kestro_py
