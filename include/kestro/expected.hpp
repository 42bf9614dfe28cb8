// kestro/expected.hpp: std::expected where the standard library has it, else a small equivalent.
// Part of the C++ layer; include "kestro.hpp".
#ifndef KESTRO_EXPECTED_HPP
#define KESTRO_EXPECTED_HPP

#include <cstdlib>
#include <exception>
#include <utility>
#include <variant>
#include <version>

#if defined(__cpp_lib_expected) && __cpp_lib_expected >= 202211L
#include <expected>
#endif

#include "kestro/status.hpp"

namespace kestro {
// Gives calls one result type that holds either a value or an error. Where the library has
// std::expected, the names are the standard ones; otherwise a variant stands in, and its index
// alone tells success from failure. A function returns a plain value for success or wraps its
// error in unexpected, and the converting constructors choose the alternative. Callers test the
// result before using * or error(), while value() does its own check.
inline namespace v1 {

// std::expected where the library has it, else a small equivalent with the same member names.
#if defined(__cpp_lib_expected) && __cpp_lib_expected >= 202211L
using std::bad_expected_access;
using std::expected;
using std::unexpected;
#else
// The wrapper marks an error by type, so value and error stay distinct even when T and E are the
// same: in an expected<int, int>, 5 is a value and unexpected(5) an error.
template <class E>
class unexpected {
 public:
  constexpr explicit unexpected(E e) : error_(std::move(e)) {}
  constexpr const E& error() const& noexcept { return error_; }
  constexpr E& error() & noexcept { return error_; }
  constexpr E&& error() && noexcept { return std::move(error_); }

 private:
  E error_;
};

template <class E>
class bad_expected_access : public std::exception {
 public:
  explicit bad_expected_access(E e) : error_(std::move(e)) {}
  const char* what() const noexcept override { return "bad expected access"; }
  const E& error() const& noexcept { return error_; }

 private:
  E error_;
};

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;
  using unexpected_type = unexpected<E>;

  constexpr expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  // Without the two exclusions this template could capture copies of an expected, or an
  // unexpected, as a value. The default U = T lets a braced list build the value.
  template <class U = T>
  requires(!std::is_same_v<std::remove_cvref_t<U>, expected> &&
           !std::is_same_v<std::remove_cvref_t<U>, unexpected<E> > &&
           std::is_constructible_v<T, U&&>) constexpr expected(U&& value)
      : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class G>
  constexpr expected(const unexpected<G>& e) : v_(std::in_place_index<1>, e.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& e) : v_(std::in_place_index<1>, std::move(e).error()) {}

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }

  // Unchecked: get_if gives null when an error is held, so has_value() must be true first.
  constexpr T& operator*() & noexcept { return *std::get_if<0>(&v_); }
  constexpr const T& operator*() const& noexcept { return *std::get_if<0>(&v_); }
  constexpr T&& operator*() && noexcept { return std::move(*std::get_if<0>(&v_)); }
  constexpr T* operator->() noexcept { return std::get_if<0>(&v_); }
  constexpr const T* operator->() const noexcept { return std::get_if<0>(&v_); }

  constexpr T& value() & {
    Require();
    return **this;
  }
  constexpr const T& value() const& {
    Require();
    return **this;
  }
  constexpr T&& value() && {
    Require();
    return std::move(**this);
  }
  // The mirror case: valid only while an error is held.
  constexpr const E& error() const& noexcept { return *std::get_if<1>(&v_); }
  constexpr E& error() & noexcept { return *std::get_if<1>(&v_); }
  template <class U>
  constexpr T value_or(U&& other) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(other));
  }
  template <class U>
  constexpr T value_or(U&& other) && {
    return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(other));
  }

 private:
  // Throws a copy of the error, or ends the program when built without exceptions.
  constexpr void Require() const {
    if (has_value()) return;
#if defined(__cpp_exceptions)
    throw bad_expected_access<E>(error());
#else
    std::abort();
#endif
  }

  std::variant<T, E> v_;
};
#endif

}  // namespace v1
}  // namespace kestro

#endif  // KESTRO_EXPECTED_HPP
