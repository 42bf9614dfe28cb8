// kestro/values.hpp: the value types: a key declaration, read-only bytes, an index entry.
// Part of the C++ layer; include "kestro.hpp".
#ifndef KESTRO_VALUES_HPP
#define KESTRO_VALUES_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>
#include "kestro/status.hpp"

namespace kestro {
inline namespace v1 {

// A key declaration: the longest key (1..50 bytes) and whether equal keys may stand for
// different records (they are then ordered by record number).
struct KeySpec {
  int length = 0;
  bool duplicates = false;
};

// Read-only bytes: a key or a record image.
class Bytes {
 public:
  constexpr Bytes() noexcept = default;
  Bytes(std::span<const std::byte> bytes) noexcept
      : data_(reinterpret_cast<const char*>(bytes.data())), size_(bytes.size()) {}
  template <class R>
  requires(std::is_convertible_v<const R&, std::span<const std::byte>> &&
           !std::is_convertible_v<const R&, std::string_view>) Bytes(const R& bytes)
  noexcept : Bytes(std::span<const std::byte>(bytes)) {}
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view> Bytes(const S& text)
  noexcept {
    const std::string_view view = text;
    data_ = view.data();
    size_ = view.size();
  }
  const char* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }

 private:
  const char* data_ = nullptr;
  size_t size_ = 0;
};

// The bytes of a trivially copyable object, for records kept as structs.
template <class T>
requires std::is_trivially_copyable_v<T> std::span<const std::byte> bytes_of(const T& object)
noexcept { return std::as_bytes(std::span<const T, 1>(&object, 1)); }
template <class T>
requires(std::is_trivially_copyable_v<T> &&
         !std::is_const_v<T>) std::span<std::byte> writable_bytes_of(T& object)
noexcept { return std::as_writable_bytes(std::span<T, 1>(&object, 1)); }

// The order of the entries of an index: keys by unsigned bytes, a key before the longer keys it
// begins, and (in an index with duplicates) equal keys by the wrapping difference of their record
// numbers. Negative, zero or positive as a sorts before, with or after b.
constexpr int compare_entries(std::string_view a, RecordNumber record_a, std::string_view b,
                              RecordNumber record_b, bool duplicates) noexcept {
  const int c = a.substr(0, b.size()).compare(b.substr(0, a.size()));
  if (c != 0) return c < 0 ? -1 : 1;
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  if (!duplicates) return 0;
  const auto d =
      static_cast<int32_t>(static_cast<uint32_t>(record_a) - static_cast<uint32_t>(record_b));
  return d < 0 ? -1 : (d > 0 ? 1 : 0);
}

// One entry of a key index: its key (at most 50 bytes) and the record number it stands for.
class Entry {
 public:
  constexpr Entry() noexcept = default;
  std::string_view key() const noexcept { return {bytes_, length_}; }
  RecordNumber record() const noexcept { return record_; }
  friend bool operator==(const Entry& a, const Entry& b) noexcept {
    return a.record_ == b.record_ && a.key() == b.key();
  }

 private:
  friend class Index;
  uint8_t length_ = 0;
  char bytes_[KestroMaxKeyLength] = {};
  RecordNumber record_ = 0;
};

}  // namespace v1
}  // namespace kestro

#endif  // KESTRO_VALUES_HPP
