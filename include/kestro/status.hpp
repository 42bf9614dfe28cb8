// kestro/status.hpp: the outcome of a call (Status), the record number type and this layer's own
// codes. Part of the C++ layer; include "kestro.hpp".
#ifndef KESTRO_STATUS_HPP
#define KESTRO_STATUS_HPP

#include <cstdint>
#include <string>
#include <string_view>
#include "kestro.h"

namespace kestro {
inline namespace v1 {

using RecordNumber = int32_t;

// Codes of this layer's own refusals, beside the library's (9900..10320); class 4, failures.
inline constexpr int16_t ErrNoObject = 11000;    // moved from, disposed of, or its Task is gone
inline constexpr int16_t ErrNotOpen = 11001;     // the file block is not open
inline constexpr int16_t ErrKeyTooLong = 11002;  // longer than the index's key length
inline constexpr int16_t ErrRecordSize = 11003;  // buffer size is not the record length
inline constexpr int16_t ErrBadName = 11004;     // name or data path too long, or holds a NUL
inline constexpr int16_t ErrBadCount = 11005;    // a negative record count
inline constexpr int16_t ErrNoTaskMemory = 11006;
inline constexpr int16_t ErrFileExists = 11007;  // create() found the files there already

namespace detail {

struct LayerError {
  int16_t code;
  const char* name;
  const char* text;
};

inline constexpr LayerError kLayerErrors[] = {
    {ErrNoObject, "ErrNoObject",
     "the object is empty: moved from, disposed of, or its task was disposed of"},
    {ErrNotOpen, "ErrNotOpen", "the file block is not open"},
    {ErrKeyTooLong, "ErrKeyTooLong", "the key is longer than the index's key length"},
    {ErrRecordSize, "ErrRecordSize", "the buffer's size does not match the record length"},
    {ErrBadName, "ErrBadName", "the name or data path is too long or holds a NUL byte"},
    {ErrBadCount, "ErrBadCount", "a record count below 0"},
    {ErrNoTaskMemory, "ErrNoTaskMemory", "no memory for the task record"},
    {ErrFileExists, "ErrFileExists",
     "the file block's files exist already; create them with IfExists::Replace to empty them"},
};

inline const LayerError* FindLayerError(int16_t code) {
  for (const LayerError& e : kLayerErrors) {
    if (e.code == code) return &e;
  }
  return nullptr;
}

}  // namespace detail

// The outcome of one call: the library's status pair as it stood right after the operation.
class Status {
 public:
  constexpr Status() noexcept = default;  // success
  constexpr Status(bool ok, int16_t code) noexcept : ok_(ok), code_(code) {}
  static constexpr Status failure(int16_t code) noexcept { return Status(false, code); }

  constexpr bool ok() const noexcept { return ok_; }
  constexpr explicit operator bool() const noexcept { return ok_; }
  constexpr int16_t code() const noexcept { return code_; }
  // ErrorClassNone (0), ErrorClassKeyResult (1: a normal answer such as "no such key"), or
  // ErrorClassFailure (4).
  constexpr int16_t error_class() const noexcept {
    if (code_ == 0) return ErrorClassNone;
    if (code_ >= 10200 && code_ <= 10299) return ErrorClassKeyResult;
    return ErrorClassFailure;
  }
  constexpr bool is_key_result() const noexcept { return error_class() == ErrorClassKeyResult; }
  // The code's constant name ("ErrKeyNotFound") and a short description; "" for code 0.
  std::string_view name() const noexcept {
    if (const auto* e = detail::FindLayerError(code_)) return e->name;
    return KestroErrorName(code_);
  }
  std::string_view text() const noexcept {
    if (const auto* e = detail::FindLayerError(code_)) return e->text;
    return KestroErrorText(code_);
  }
  friend constexpr bool operator==(const Status&, const Status&) = default;

 private:
  bool ok_ = true;
  int16_t code_ = 0;
};

// The status for people: "ErrKeyNotFound (10200): <its description>"; a code without a name
// begins "error (N)".
inline std::string to_string(const Status& s) {
  std::string out = s.name().empty() ? std::string("error") : std::string(s.name());
  out += " (" + std::to_string(s.code()) + ")";
  if (!s.text().empty()) out += ": " + std::string(s.text());
  return out;
}

}  // namespace v1
}  // namespace kestro

#endif  // KESTRO_STATUS_HPP
