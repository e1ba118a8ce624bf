// Errors as values: an Error carries a chain of messages (outermost first), and
// Result<T> holds either a value or such an Error. No exception crosses a module
// boundary; callers add context instead of re-formatting messages.
#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace cv {

// A failure with its chain of messages. chain[0] is the outermost message, the
// following entries are its causes, innermost last. `code` lets a producer tag a
// failure for a caller that must tell kinds apart (for example JSON syntax versus
// JSON data errors); 0 means untagged.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, int code = 0) : chain_{std::move(message)}, code_(code) {}

  // The outermost message ("" for an empty error).
  const std::string& message() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
  }
  const std::vector<std::string>& chain() const { return chain_; }
  int code() const { return code_; }

  // Wraps this error in a new outermost message; the old chain becomes its causes.
  Error context(std::string outer) const& {
    Error e = *this;
    e.chain_.insert(e.chain_.begin(), std::move(outer));
    return e;
  }
  Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }
  // Adds an innermost cause.
  Error caused_by(std::string cause) && {
    chain_.push_back(std::move(cause));
    return std::move(*this);
  }

  // All messages joined with `sep`, outermost first ("a: b: c").
  std::string joined(std::string_view sep = ": ") const;

 private:
  std::vector<std::string> chain_;
  int code_ = 0;
};

// The process's error report: "Error: outer\n", then, when there are causes, a blank
// line, "Caused by:" and one line per cause (indented by four spaces when there is
// one cause, numbered from 0 right-aligned in five columns when there are several).
std::string format_error_report(const Error& error);

// An error from errno (or the given errno value) in the system's own words.
Error errno_error(int err);
Error errno_error();

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

  // On failure, wraps the error in `outer`; a value passes through unchanged.
  Result context(std::string outer) && {
    if (ok()) return std::move(*this);
    return std::move(*this).error().context(std::move(outer));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { assert(failed_); return err_; }
  Error&& error() && { assert(failed_); return std::move(err_); }

  Result context(std::string outer) && {
    if (ok()) return std::move(*this);
    return std::move(*this).error().context(std::move(outer));
  }

 private:
  Error err_;
  bool failed_ = false;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace cv

// Propagation helpers (GNU statement expressions, supported by GCC and Clang).
// CV_TRY(expr) evaluates to the value of a Result or returns its error from the
// enclosing function; CV_CO_TRY does the same with co_return in a coroutine.
#define CV_TRY(expr)                                   \
  ({                                                   \
    auto cv_try_result_ = (expr);                      \
    if (!cv_try_result_.ok()) return std::move(cv_try_result_).error(); \
    std::move(cv_try_result_).value();                 \
  })

#define CV_TRY_STATUS(expr)                            \
  do {                                                 \
    auto cv_try_status_ = (expr);                      \
    if (!cv_try_status_.ok()) return std::move(cv_try_status_).error(); \
  } while (0)

#define CV_CO_TRY_STATUS(expr)                         \
  do {                                                 \
    auto cv_try_status_ = (expr);                      \
    if (!cv_try_status_.ok()) co_return std::move(cv_try_status_).error(); \
  } while (0)
