// The staff chat as the operators' pages see it: who may use it, how a chat is shown to one of
// them, the events its changes publish, and the timer that announces unread messages.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/time.h"
#include "store/chats.h"
#include "store/config.h"

namespace orbalt::app {

// The longest message text, in code points.
inline constexpr std::size_t kMaxChatText = 8000;
// A page of messages when the request names none, and the most one may ask for.
inline constexpr int kChatPage = 80;
inline constexpr int kMaxChatPage = 500;
// How long a message waits to be read before its members are told, and how long a member hears
// of one chat at most once.
inline constexpr auto kChatAnnounceDelay = std::chrono::seconds(4);
inline constexpr auto kChatNoticeGap = std::chrono::seconds(20);
// The longest text of a notice, in code points ("…" follows a longer one).
inline constexpr std::size_t kChatNoticeText = 140;

// One who may use the chat: an extension with web access, or the administrator's own.
struct ChatPerson {
  std::string ext;
  std::string name;  // the configured one; "Администратор" for the administrator's own without one
  bool online = false;

  bool operator==(const ChatPerson&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("ext", &ChatPerson::ext), base::json::Field("name", &ChatPerson::name),
      base::json::Field("online", &ChatPerson::online));
};

// The name the chat shows for an extension: the configured one, "Администратор" for the
// administrator's own extension without one, else the number itself.
std::string chatName(const store::Config& cfg, std::string_view ext);

// A member as a chat view lists it.
struct ChatMember {
  std::string ext;
  std::string name;  // the display name

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("ext", &ChatMember::ext), base::json::Field("name", &ChatMember::name));
};

// One chat as one member sees it; the keys in alphabetical order.
struct ChatView {
  base::List<std::string> admins;  // null for a direct chat
  std::string color;
  base::Time created;
  std::string created_by;
  std::string id;
  std::string kind;
  std::optional<store::ChatMsg> last;
  base::List<ChatMember> members;
  std::string name;  // a direct chat's: the other member's name and number
  base::Map<std::int64_t> read;
  std::int64_t seq = 0;
  std::int64_t unread = 0;  // the viewer's own

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("admins", &ChatView::admins), base::json::Field("color", &ChatView::color),
      base::json::Field("created", &ChatView::created),
      base::json::Field("created_by", &ChatView::created_by),
      base::json::Field("id", &ChatView::id), base::json::Field("kind", &ChatView::kind),
      base::json::Field("last", &ChatView::last), base::json::Field("members", &ChatView::members),
      base::json::Field("name", &ChatView::name), base::json::Field("read", &ChatView::read),
      base::json::Field("seq", &ChatView::seq), base::json::Field("unread", &ChatView::unread));
};

// A change of a chat, published as "chat". Its receivers travel beside it as the hub message's
// receivers, never in its JSON.
struct chatEvent {
  std::string type;  // "msg", "read", "delete", "update" or "purge"
  std::string chat;
  std::vector<std::string> members;
  std::optional<store::ChatMsg> msg;
  std::string from;
  std::string name;   // the author's display name ("msg")
  std::string title;  // the group's name ("msg" in a group)

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("type", &chatEvent::type), base::json::Field("chat", &chatEvent::chat),
      base::json::OmitEmpty("msg", &chatEvent::msg),
      base::json::OmitEmpty("from", &chatEvent::from),
      base::json::OmitEmpty("name", &chatEvent::name),
      base::json::OmitEmpty("title", &chatEvent::title));
};

// Work to run at moments of an injectable clock, all on one thread: one waiting task for any
// number of messages instead of a sleeping thread each.
class deadlineQueue {
 public:
  explicit deadlineQueue(base::Clock& clock) : clock_(clock) {}
  deadlineQueue(const deadlineQueue&) = delete;
  deadlineQueue& operator=(const deadlineQueue&) = delete;

  // Runs `fn` on the queue's thread once the clock has reached `at`; works due at the same
  // moment run in the order they were added.
  void At(base::Clock::TimePoint at, std::function<void()> fn);
  // The queue's thread: runs the works as they fall due until the stop. Works still waiting
  // then are dropped.
  void Run(std::stop_token stop);

 private:
  base::Clock& clock_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<base::Clock::TimePoint, std::function<void()>> due_;
  std::uint64_t added_ = 0;
};

}  // namespace orbalt::app
