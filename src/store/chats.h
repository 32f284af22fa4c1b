// The staff chat: direct chats of two extensions and named groups, their messages, files and
// read marks. The index of every chat lives in memory and is mirrored whole in "chats.json";
// each chat's messages are an append-only log "chat/<id>.jsonl" (one sealed line per message or
// deletion), and its files lie in "chatfiles/<id>".
//
// Lock order: this store's mu_, then pagesMu_, then one chat's page memory (its mu), then the
// index file's mutex. The store calls no other store and nothing outside the file and
// encryption layers. Reads (pages, single messages, the list, unread counts) hold mu_ shared,
// so the operators' one-second snapshots never queue behind a long page read; every change
// holds it exclusively, appends included, so that the order of the lines is the order of their
// sequence numbers. The index is encoded under mu_ and written after it is released; the
// snapshot numbering keeps an older index from landing over a newer one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "store/jsonl.h"
#include "store/snapshot_file.h"
#include "vault/key.h"

namespace orbalt::store {

inline constexpr const char* kChatNotFound = "чат не найден";
inline constexpr const char* kChatMsgNotFound = "сообщение не найдено";
// The longest group name, in code points.
inline constexpr std::size_t kMaxGroupName = 80;

// The file of a message.
struct ChatFile {
  std::string name;  // the uploaded name after cleaning
  std::int64_t size = 0;
  std::string type;    // by the name's extension; may be empty
  std::string stored;  // in the chat's file folder: the message id and the lower-cased extension

  bool operator==(const ChatFile&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("name", &ChatFile::name), base::json::Field("size", &ChatFile::size),
      base::json::Field("type", &ChatFile::type), base::json::Field("stored", &ChatFile::stored));
};

// One message: a line of a chat's log, and a chat's last message.
struct ChatMsg {
  std::string id;
  std::int64_t seq = 0;  // 1 for a chat's first message
  std::string from;      // the author; for a system message the member whose action made it
  base::Time time;
  std::string text;
  std::optional<ChatFile> file;
  std::string reply;     // the id of the message this one answers
  std::string system;    // the text of a system message, which has no text of its own
  bool deleted = false;  // only in what readers hand out: text and file are then gone

  bool operator==(const ChatMsg&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("id", &ChatMsg::id), base::json::Field("seq", &ChatMsg::seq),
      base::json::Field("from", &ChatMsg::from), base::json::Field("time", &ChatMsg::time),
      base::json::OmitEmpty("text", &ChatMsg::text), base::json::OmitEmpty("file", &ChatMsg::file),
      base::json::OmitEmpty("reply", &ChatMsg::reply),
      base::json::OmitEmpty("system", &ChatMsg::system),
      base::json::OmitEmpty("deleted", &ChatMsg::deleted));
};

// A deletion: a line of a chat's log naming the deleted message. Its line begins with
// kChatDeletePrefix, which tells it from a message line without decoding it.
struct chatDelete {
  std::string del;

  static constexpr auto kJsonFields =
      base::json::Fields(base::json::Field("delete", &chatDelete::del));
};
inline constexpr std::string_view kChatDeletePrefix = R"({"delete")";

struct Chat {
  std::string id;    // "d-" and the two numbers in byte order joined by "-"; "g-" and a NewID
  std::string kind;  // "direct" or "group"
  std::string name;  // a group's; empty for a direct chat
  base::List<std::string> members;  // the creator first
  base::List<std::string> admins;   // a group's administrators, each also a member
  std::string created_by;
  base::Time created;
  std::int64_t seq = 0;  // of the newest message; 0 before the first
  std::optional<ChatMsg> last;
  base::Map<std::int64_t> read;    // each member's highest sequence number read
  base::Map<std::int64_t> unread;  // each member's count of unread messages
  std::string color;               // a group's, "#" and six hexadecimal digits

  bool IsMember(std::string_view ext) const;
  bool IsAdmin(std::string_view ext) const;

  bool operator==(const Chat&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("id", &Chat::id), base::json::Field("kind", &Chat::kind),
      base::json::OmitEmpty("name", &Chat::name), base::json::Field("members", &Chat::members),
      base::json::OmitEmpty("admins", &Chat::admins),
      base::json::Field("created_by", &Chat::created_by),
      base::json::Field("created", &Chat::created), base::json::Field("seq", &Chat::seq),
      base::json::Field("last", &Chat::last), base::json::Field("read", &Chat::read),
      base::json::Field("unread", &Chat::unread), base::json::OmitEmpty("color", &Chat::color));
};

// The id of the direct chat of two different numbers.
std::string DirectID(std::string_view a, std::string_view b);

class Chats {
 public:
  using Clock = std::function<base::Time()>;
  // A change of one chat, run on the live record under the store's lock; it must not call the
  // store.
  using Change = std::function<base::Result<>(Chat&)>;

  Chats(const Chats&) = delete;
  Chats& operator=(const Chats&) = delete;

  // Creates the folder "chat" of `dataDir` when missing and reads "chats.json" (missing or
  // blank: no chats; a decoding error as "path: cause"). A chat whose log holds messages after
  // the index's newest takes them as Add would have and the index is written again. `now` tells
  // the store the time (Time::Now when empty).
  friend base::Result<std::shared_ptr<Chats>> OpenChats(const std::filesystem::path& dataDir,
                                                        Clock now);

  // Copies of the extension's chats, newest activity (last message, else creation) first.
  base::List<Chat> List(std::string_view ext) const;
  std::optional<Chat> Get(std::string_view id) const;
  // Finds or creates the direct chat of the two; an existing one writes nothing. "нельзя
  // написать самому себе" for the same number twice.
  base::Result<Chat> Direct(std::string_view own, std::string_view other);
  // A new group of the creator and the given members (empty and repeated numbers skipped),
  // with the creator as its administrator. The name is trimmed and cut to kMaxGroupName code
  // points ("укажите название группы" when blank); a colour other than "#rrggbb" is dropped.
  base::Result<Chat> CreateGroup(std::string_view creator, std::string_view name,
                                 const std::vector<std::string>& members, std::string_view color);
  // Runs the change; its error restores the chat as it was. A group left without
  // administrators gets its first member as one; a chat left without members is removed with
  // its log and files, and the copy returned has no members.
  base::Result<Chat> Update(std::string_view id, const Change& change);
  // The chat's file folder, "chatfiles/<id>" of the data folder; nothing is created.
  std::filesystem::path FilesDir(std::string_view id) const;

  struct Added {
    ChatMsg msg;
    Chat chat;
  };
  // Appends the message (`m` filled but for its sequence number; a new id when it has none, the
  // time now when it has none). A failed append leaves the chat as it was; once its line is in
  // the log the message is added, even when the index cannot be written after it. A message
  // that is not a system message counts as unread for every other member and read for its
  // author.
  base::Result<Added> Add(std::string_view id, ChatMsg m);
  // The `limit` newest messages (all when limit <= 0) older than `before` (from the newest when
  // before <= 0), oldest first; deleted ones in their place, marked and emptied. Never null.
  base::List<ChatMsg> Messages(std::string_view id, std::int64_t before, int limit) const;
  // The first message with that id, deleted or not.
  std::optional<ChatMsg> Message(std::string_view id, std::string_view msgID) const;
  // Deletes a message for everybody and removes its file; marks and counters stay.
  base::Result<Chat> Delete(std::string_view id, std::string_view msgID);
  // Raises the member's mark to `seq` (everything when seq <= 0 or past the newest) and counts
  // again the member's unread messages after it. The flag tells whether anything changed;
  // nothing is written when nothing did. None for an unknown chat or a non-member.
  std::pair<std::optional<Chat>, bool> MarkRead(std::string_view id, std::string_view ext,
                                                std::int64_t seq);
  // The extension's unread messages over its chats.
  std::int64_t UnreadTotal(std::string_view ext) const;

  // What a purge of the chats takes: which chats (every one when a list or text is empty),
  // and whether they go whole, by their last activity, or by their messages of the period.
  struct PurgeWhat {
    std::vector<std::string> ids;
    std::string member;
    std::string kind;
    bool whole = false;
    base::Time from, to;  // a zero bound leaves its side open
    std::string author;   // messages: only this member's
    bool filesOnly = false;
    bool dry = false;
  };
  struct Purged {
    std::int64_t messages = 0;
    std::int64_t chats = 0;  // whole chats
  };
  // Deletes, under the store's lock, the chats of `what` last active in the period with their
  // logs and files, or their messages of the period (never system messages) with the messages'
  // deletion marks and files; the chats that keep messages get their last message and unread
  // counts from what remains. A dry run counts the same and changes nothing. A failure ends the
  // run: `out` holds what went before it, and the index is saved with what did.
  base::Result<> Purge(const PurgeWhat& what, Purged& out);

  // For work over the chats under one lock (purges): holds mu_ exclusively, which the
  // operations below expect their caller to hold.
  std::unique_lock<std::shared_mutex> Lock() { return std::unique_lock(mu_); }
  // Writes the index from the chats as they are now.
  base::Result<> saveLocked();
  // Appends one record (a ChatMsg or a chatDelete) as one sealed line to the chat's log.
  template <class T>
  base::Result<> appendLocked(std::string_view id, const T& record) {
    auto text = base::json::TryEncode(record);
    if (!text) return base::Fail(text.error());
    return appendJSONL(logPath(id), *text);
  }
  // Every message line of the chat's log after `seq`, as written: deletions do not apply.
  std::vector<ChatMsg> messagesAfterLocked(std::string_view id, std::int64_t seq);
  // Forgets what page reads kept of the chat: for a log that is removed or rewritten.
  void dropPagesLocked(std::string_view id);

  // The log folder "chat", a chat's log in it, and the index file.
  const std::filesystem::path& Dir() const { return dir_; }
  std::filesystem::path logPath(std::string_view id) const;
  const std::filesystem::path& Path() const { return file_.Path(); }

  // Replaces the index writer (vault::WriteFileAtomic); only for tests.
  void setWriterForTesting(SnapshotFile::WriteFunc w) { file_.setWriterForTesting(std::move(w)); }
  // How many bytes of decoded log lines page reads may keep; only for tests.
  void setPageBudgetForTesting(std::size_t bytes);
  // How many chats page reads keep now; only for tests.
  std::size_t keptPagesForTesting() const;

 private:
  Chats(std::filesystem::path dataDir, Clock now);

  // What page reads learned of one chat's log: its message lines as written, in file order,
  // which of them deletions name, and where the reading stopped. Guarded by mu; `counted` and
  // `dropped` by the store's pagesMu_.
  struct chatPages {
    std::mutex mu;
    LinesMark mark;
    std::shared_ptr<const vault::Key> key;  // the key its sealed lines were opened with
    std::vector<ChatMsg> msgs;
    std::vector<bool> deleted;
    std::unordered_map<std::string, std::size_t> latest;  // message id to its newest line
    std::size_t bytes = 0;                                // of the lines kept
    std::size_t counted = 0;  // what the store's total holds of this chat
    std::uint64_t used = 0;   // the read that used it last
    bool dropped = false;
  };

  // Removes the chat's log and its file folder; the first failure is returned.
  base::Result<> removeFilesLocked(std::string_view id);
  // Removes one stored file of the chat: only a plain name inside the chat's folder.
  void removeStored(std::string_view id, std::string_view stored) const;

  // Takes into the chat the messages of its log after the index's newest, which an index write
  // that failed after their append left out; tells whether there were any.
  bool catchUpLocked(Chat& c);

  Chat* findLocked(std::string_view id);
  const Chat* findLocked(std::string_view id) const;
  // Encodes the index under the lock the caller holds and writes it after releasing the lock.
  base::Result<> saveAfter(std::unique_lock<std::shared_mutex>& lock);
  // Brings the chat's page memory up to the log's end and hands it to `fn` under its own mutex;
  // the caller holds mu_, shared or not. Then keeps the memory of all chats within the budget.
  void withPages(std::string_view id, const std::function<void(const chatPages&)>& fn) const;
  static ChatMsg shown(const chatPages& p, std::size_t i);

  const std::filesystem::path dir_;
  const Clock now_;
  mutable std::shared_mutex mu_;
  base::List<Chat> chats_;  // sorted by id in byte order, as in the file
  SnapshotFile file_;

  mutable std::mutex pagesMu_;
  mutable std::map<std::string, std::shared_ptr<chatPages>, std::less<>> pages_;
  mutable std::size_t pagesBytes_ = 0;
  mutable std::uint64_t pageReads_ = 0;
  std::size_t pageBudget_ = std::size_t{64} << 20;
};

base::Result<std::shared_ptr<Chats>> OpenChats(const std::filesystem::path& dataDir,
                                               Chats::Clock now = {});

}  // namespace orbalt::store
