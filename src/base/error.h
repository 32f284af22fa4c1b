// Errors as values: a Russian message plus the identities of every error it wraps, so that a
// caller can still recognise ErrNoKey after "config.json: " was put in front of it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orbalt::base {

class Error {
 public:
  // An error with no identity of its own: recognised by its text only.
  explicit Error(std::string message) : message_(std::move(message)) {}

  // A sentinel: a value with an identity that callers compare against with Is. Define each once,
  // as a namespace-scope `inline const Error ErrX = Error::Sentinel("...")`.
  static Error Sentinel(std::string message);

  const std::string& Message() const { return message_; }

  // "context: message", keeping every identity, so that callers still recognise the cause.
  Error Wrap(std::string_view context) const;
  // A new message that keeps this error as its cause (its identities survive).
  Error WithMessage(std::string message) const;
  // This error, also carrying the identity of `kind` (for "this failure is an ErrTimeout").
  Error As(const Error& kind) const;

  // Whether `target`'s identity is this error's or any wrapped error's. A target without an
  // identity matches an error with the same text.
  bool Is(const Error& target) const;

 private:
  Error(std::string message, std::vector<std::uint64_t> ids)
      : message_(std::move(message)), ids_(std::move(ids)) {}

  std::string message_;
  std::vector<std::uint64_t> ids_;  // own identity first, then the causes'
};

// The result of an operation that can fail.
template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// Common identities that several packages recognise.
inline const Error ErrNotExist = Error::Sentinel("файл не существует");
inline const Error ErrEOF = Error::Sentinel("EOF");
inline const Error ErrTimeout = Error::Sentinel("время ожидания истекло");
inline const Error ErrClosed = Error::Sentinel("закрыто");

// An operating-system failure: "context: strerror(err)"; ENOENT also carries ErrNotExist.
Error SysError(std::string_view context, int err);
// The same with the current errno.
Error SysError(std::string_view context);

}  // namespace orbalt::base
