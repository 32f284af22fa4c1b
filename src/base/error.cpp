#include "base/error.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace orbalt::base {

Error Error::Sentinel(std::string message) {
  static std::atomic<std::uint64_t> next{1};
  return Error(std::move(message), {next.fetch_add(1, std::memory_order_relaxed)});
}

Error Error::Wrap(std::string_view context) const {
  std::string m;
  m.reserve(context.size() + 2 + message_.size());
  m.append(context).append(": ").append(message_);
  return WithMessage(std::move(m));
}

Error Error::WithMessage(std::string message) const {
  // A wrapper has no identity of its own; the cause's identities come along.
  return Error(std::move(message), ids_);
}

Error Error::As(const Error& kind) const {
  std::vector<std::uint64_t> ids = kind.ids_;
  ids.insert(ids.end(), ids_.begin(), ids_.end());
  return Error(message_, std::move(ids));
}

bool Error::Is(const Error& target) const {
  if (target.ids_.empty()) return message_ == target.message_;
  return std::ranges::find(ids_, target.ids_.front()) != ids_.end();
}

Error SysError(std::string_view context, int err) {
  std::string m(context);
  m.append(": ").append(std::strerror(err));
  Error e(std::move(m));
  return err == ENOENT ? e.As(ErrNotExist) : e;
}

Error SysError(std::string_view context) { return SysError(context, errno); }

}  // namespace orbalt::base
