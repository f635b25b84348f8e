// Expected failures travel as values: a Result holds either a value or an
// error (the plain Error, or a package's error type that adds a kind).
#pragma once
#include <string>
#include <utility>
#include <variant>

namespace juv {

// A kind of expected failure that callers decide on, so none has to match an
// error by its text. A package declares its kinds as inline constants; an
// error points at one, so kinds of different packages never collide, and a
// text wrapped with detail keeps its kind.
struct ErrorKind {
  const char* name;
};

struct Error {
  std::string msg;
  const ErrorKind* code = nullptr;  // none: a failure no caller tells apart
  const std::string& message() const { return msg; }
  bool is(const ErrorKind& k) const { return code == &k; }
};

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  Result(E e) : v_(std::in_place_index<1>, std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  const E& error() const { return std::get<1>(v_); }
  T value_or(T alt) const { return ok() ? value() : std::move(alt); }

 private:
  std::variant<T, E> v_;
};

// Status is a Result without a value.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error e) : err_(std::move(e)), failed_(true) {}
  static Status Ok() { return {}; }
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }

 private:
  Error err_;
  bool failed_ = false;
};

inline Error Err(std::string msg) { return Error{std::move(msg)}; }
inline Error Err(const ErrorKind& kind, std::string msg) { return Error{std::move(msg), &kind}; }

}  // namespace juv
