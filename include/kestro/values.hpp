// kestro/values.hpp: the value types: a key declaration, read-only bytes, an index entry.
// Part of the C++ layer; include "kestro.hpp".
#ifndef KESTRO_VALUES_HPP
#define KESTRO_VALUES_HPP

#include <cstddef>
#include <cstdint>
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
