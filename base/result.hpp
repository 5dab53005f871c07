// Errors as values: every command and most shell operations answer either a value or one error text.
#pragma once
#include <string>
#include <utility>
#include <variant>

namespace quorvane {

struct Error {
  std::string message;
};

inline Error fail(std::string message) { return Error{std::move(message)}; }

// Holds exactly one of a value (index 0) or an Error (index 1); reading the side that is not held
// makes std::get throw std::bad_variant_access.
template <class T>
class [[nodiscard]] Result {
 public:
  // Both constructors are implicit, so a function returning Result<T> can return a T, or the Error
  // from fail, directly.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  // On an rvalue Result the value is moved out, which is how QV_TRY takes it.
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // Valid only on a failed Result.
  const std::string& error() const { return std::get<1>(v_).message; }
  Error take_error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

// The void form carries no value: default construction means success, and an Error marks failure
// and keeps its text.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error.message)), failed_(true) {}
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }
  Error take_error() && { return Error{std::move(error_)}; }

 private:
  std::string error_;
  bool failed_ = false;
};

// Propagates a failed Result out of the enclosing function that also returns a Result.
#define QV_TRY(decl, expr)                                   \
  auto decl##_result_ = (expr);                              \
  if (!decl##_result_) return std::move(decl##_result_).take_error(); \
  auto decl = std::move(decl##_result_).value()

// Like QV_TRY, but for expressions whose value is not needed, such as Result<void>; the
// do-while(0) makes it a single statement after an if.
#define QV_CHECK(expr)                                       \
  do {                                                       \
    auto qv_check_result_ = (expr);                          \
    if (!qv_check_result_) return std::move(qv_check_result_).take_error(); \
  } while (0)

}  // namespace quorvane
