// Result<T>: a value or one human-readable error message, built where the
// failure happens. Each layer that passes an error up names its own step
// in front of the cause ("写入设置失败: " + cause).
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace zarn {

/// The failure side of a Result: one message in the system's language.
struct Error {
  std::string message;
};

/// Makes an Error; `return fail("...")` converts into any Result<T>.
inline Error fail(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  /// The value; only valid when ok().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  /// The message; only valid when !ok().
  const std::string& error() const { return std::get<1>(v_).message; }

  /// The value, or `fallback` on failure.
  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : ok_(false), error_(std::move(error.message)) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const std::string& error() const { return error_; }

 private:
  bool ok_ = true;
  std::string error_;
};

/// Prefixes a failure with the step that was running: "{step}失败: {cause}".
inline Error step_failed(std::string_view step, const std::string& cause) {
  return Error{std::string(step) + "失败: " + cause};
}

}  // namespace zarn
