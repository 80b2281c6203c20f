#pragma once
// Error values with a chain of context messages, and Result<T> that holds a value or an Error.

#include <cassert>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qv {

// What went wrong, set where a failure arises, so that retry and hold policy never has to read
// the words of a message (which users and logs read, and which may quote outside text).
enum class ErrorKind : uint8_t {
  Unclassified,  // nothing said where it arose
  Transport,     // the peer could not be reached, or the connection broke
  Timeout,       // retries or polling ran out of time
  HttpStatus,    // the peer answered with a refusing status: status() and reason()
  JobFailed,     // the service ran the job, and it ended as failed
  Config,        // the machine's network or trust settings are invalid
  Refusal,       // refused for the reason the message states
  LocalIo,       // a local file or folder could not be read or written
  SignedOut,     // no sign-in or key on this machine can upload: the user must sign in again
  OtherWorkspace,  // the repository belongs to another workspace than the signed-in one
  ServiceWait,   // the service asked to be left alone for wait(); the message says why
  TooLarge,      // the service refuses one element even in a request of its own
};

// A failure: the innermost message first added, outer context messages on top of it, and the
// kind of the innermost failure, which outer context keeps.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }
  Error(ErrorKind kind, std::string message) : Error(std::move(message)) { kind_ = kind; }

  // Marks the failure as a refusing HTTP status; `reason` is the text that followed the status
  // (the service's error code or the start of its answer).
  static Error http(int status, std::string reason, std::string message) {
    Error e(ErrorKind::HttpStatus, std::move(message));
    e.status_ = status;
    e.reason_ = std::move(reason);
    return e;
  }
  // The service's request to wait before the next attempt; `message` is the text to show.
  static Error service_wait(std::chrono::seconds wait, std::string message) {
    Error e(ErrorKind::ServiceWait, std::move(message));
    e.wait_ = wait;
    return e;
  }

  ErrorKind kind() const { return kind_; }
  // The refusing HTTP status (0 when none came with the failure) and the text that followed it.
  int status() const { return status_; }
  const std::string& reason() const { return reason_; }
  // How long the service asked to be left alone; present on ServiceWait only.
  std::optional<std::chrono::seconds> wait() const { return wait_; }
  // Keeps the refusing status that came with a failure of another kind (a 401 that means the
  // sign-in has ended).
  Error&& with_status(int status, std::string reason) && {
    status_ = status;
    reason_ = std::move(reason);
    return std::move(*this);
  }

  // Adds an outer message ("read /x/y") above the existing ones.
  Error& context(std::string outer) & {
    chain_.insert(chain_.begin(), std::move(outer));
    return *this;
  }
  Error&& context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }

  // Messages outermost first.
  const std::vector<std::string>& chain() const { return chain_; }
  // The outermost message.
  const std::string& message() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
  }
  // The innermost message: the words of the failure itself, under every context added later.
  const std::string& origin() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.back();
  }
  // Every message, outermost first, joined by ": ".
  std::string to_string() const {
    std::string out;
    for (size_t i = 0; i < chain_.size(); ++i) {
      if (i) out += ": ";
      out += chain_[i];
    }
    return out;
  }

 private:
  std::vector<std::string> chain_;
  ErrorKind kind_ = ErrorKind::Unclassified;
  int status_ = 0;
  std::string reason_;
  std::optional<std::chrono::seconds> wait_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Error> &&
                                              !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  T value_or(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }

  // Adds an outer message to a failure; a value passes through.
  Result context(std::string outer) && {
    if (!ok()) std::get<1>(v_).context(std::move(outer));
    return std::move(*this);
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }
  const Error& error() const& { assert(!ok()); return *err_; }
  Error&& error() && { assert(!ok()); return std::move(*err_); }

  Result context(std::string outer) && {
    if (err_) err_->context(std::move(outer));
    return std::move(*this);
  }

 private:
  std::optional<Error> err_;
};

// Shorthand for returning a failure: `return qv::fail("bad thing");`
inline Error fail(std::string message) { return Error(std::move(message)); }
// The same with the failure's kind: `return qv::fail(qv::ErrorKind::Timeout, "gave up");`
inline Error fail(ErrorKind kind, std::string message) { return Error(kind, std::move(message)); }

}  // namespace qv

// Evaluates a Result; on failure returns its Error from the enclosing function, otherwise
// yields the value (nothing for Result<void>).
#define QV_TRY(expr)                                     \
  ({                                                     \
    auto&& qv_try_r_ = (expr);                           \
    if (!qv_try_r_.ok()) return std::move(qv_try_r_).error(); \
    std::move(qv_try_r_).value();                        \
  })

// Like QV_TRY, with an outer context message added to a failure.
#define QV_TRY_CTX(expr, ctx)                                               \
  ({                                                                        \
    auto&& qv_try_r_ = (expr);                                              \
    if (!qv_try_r_.ok()) return std::move(qv_try_r_).error().context(ctx); \
    std::move(qv_try_r_).value();                                           \
  })
