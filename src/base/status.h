// SPDX-License-Identifier: Apache-2.0
// The one failure type of tarvok-mcp.
//
// An operation that can fail returns a Status (ok, or a code and a message),
// or a StatusOr<T> when it has a value to give. The message is the one line
// written for whoever reads it: the agent for a tool or console failure, the
// operator for a setting or a listener. The code tells callers apart only
// where they act differently; most callers pass the message on whatever the
// code. Failures travel as values: no exception crosses a module border, and
// a module that wraps a library that throws catches there and returns a
// Status (docs/architecture.md lists those borders).
//
// Both types are [[nodiscard]]: a failure is handled, passed on or dropped
// in the open, with a (void) and a line that says why. Reading the value of
// a failed StatusOr is a fault of the program, never undefined behaviour: it
// ends the process with the failure's message, in every build.
#ifndef TARVOK_STATUS_H_
#define TARVOK_STATUS_H_

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace tarvok {

enum class StatusCode {
  kOk,
  kInvalidArgument,  // the input cannot be used: a tool argument, a setting, a body's framing
  kTooLarge,         // over a size limit
  kTimedOut,         // a deadline passed before the work was done
  kReset,            // the peer went away in the middle
  kRefused,          // the other side answered, and said no
  kUnreachable,      // the other side could not be reached
  kInternal,         // a fault of this program or its host (a renderer that threw, no memory)
};

class [[nodiscard]] Status {
 public:
  Status() = default;  // ok

  static Status invalidArgument(std::string m) {
    return {StatusCode::kInvalidArgument, std::move(m)};
  }
  static Status tooLarge(std::string m) { return {StatusCode::kTooLarge, std::move(m)}; }
  static Status timedOut(std::string m) { return {StatusCode::kTimedOut, std::move(m)}; }
  static Status reset(std::string m) { return {StatusCode::kReset, std::move(m)}; }
  static Status refused(std::string m) { return {StatusCode::kRefused, std::move(m)}; }
  static Status unreachable(std::string m) { return {StatusCode::kUnreachable, std::move(m)}; }
  static Status internal(std::string m) { return {StatusCode::kInternal, std::move(m)}; }

  bool ok() const { return code_ == StatusCode::kOk; }
  StatusCode code() const { return code_; }
  // Empty for ok.
  const std::string& message() const { return message_; }

 private:
  Status(StatusCode c, std::string m) : code_(c), message_(std::move(m)) {}

  StatusCode code_ = StatusCode::kOk;
  std::string message_;
};

namespace detail {

// The end of a program that read the value of a failure.
[[noreturn, gnu::cold, gnu::noinline]] inline void valueOfFailure(const Status& failure) {
  std::fprintf(stderr, "tarvok-mcp: the value of a failure was read: %s\n",
               failure.message().c_str());
  std::abort();
}

}  // namespace detail

// A value, or the failure that stands in its place. Built from a T (ok) or
// from a Status that is not ok; read the value only when ok(). Every way of
// reading it checks.
template <class T>
class [[nodiscard]] StatusOr {
 public:
  StatusOr(T value) : value_(std::move(value)) {}
  StatusOr(Status failure) : status_(std::move(failure)) {
    // An ok Status carries no value; it must not read as one.
    if (status_.ok()) status_ = Status::internal("internal error: no value");
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Status& status() const { return status_; }
  // The failure's message; empty when ok.
  const std::string& message() const { return status_.message(); }

  const T& value() const& { return checked(); }
  T& value() & { return checked(); }
  T&& value() && { return std::move(checked()); }
  const T& operator*() const& { return checked(); }
  T& operator*() & { return checked(); }
  T&& operator*() && { return std::move(checked()); }
  const T* operator->() const { return &checked(); }
  T* operator->() { return &checked(); }

 private:
  const T& checked() const {
    if (!value_) detail::valueOfFailure(status_);
    return *value_;
  }
  T& checked() {
    if (!value_) detail::valueOfFailure(status_);
    return *value_;
  }

  Status status_;
  std::optional<T> value_;
};

}  // namespace tarvok

#endif  // TARVOK_STATUS_H_
