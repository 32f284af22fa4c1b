#include "store/chats.h"

#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/utf8.h"
#include "store/jsonfile.h"
#include "store/password.h"
#include "store/purge.h"

namespace orbalt::store {

namespace fs = std::filesystem;

namespace {

bool hasStr(const base::List<std::string>& list, std::string_view s) {
  return std::ranges::find(list, s) != list.end();
}

// "#" and six hexadecimal digits: the colours the pages offer. Anything else would land in the
// style of every member's page.
bool colorForm(std::string_view c) {
  return c.size() == 7 && c[0] == '#' && std::all_of(c.begin() + 1, c.end(), [](char ch) {
           return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
         });
}

// When the chat was last active: its last message, else its creation.
const base::Time& chatTime(const Chat& c) {
  return c.last ? c.last->time : c.created;
}

std::int64_t valueOr0(const base::Map<std::int64_t>& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

// The chat as a message just added leaves it: its newest, and unless it is a system message,
// unread for every other member and read for its author.
void applyChatMsg(Chat& c, const ChatMsg& m) {
  c.seq = m.seq;
  c.last = m;
  if (!m.system.empty()) return;
  for (const std::string& member : c.members) {
    if (member != m.from) ++c.unread[member];
  }
  c.read[m.from] = m.seq;
  c.unread[m.from] = 0;
}

}  // namespace

bool Chat::IsMember(std::string_view ext) const {
  return hasStr(members, ext);
}
bool Chat::IsAdmin(std::string_view ext) const {
  return hasStr(admins, ext);
}

std::string DirectID(std::string_view a, std::string_view b) {
  if (b < a) std::swap(a, b);
  std::string id = "d-";
  id.append(a).append("-").append(b);
  return id;
}

Chats::Chats(fs::path dataDir, Clock now)
    : dir_(dataDir / "chat"),
      now_(now ? std::move(now) : Clock([] { return base::Time::Now(); })),
      file_(dataDir / "chats.json", SnapshotFile::Form::Compact) {}

base::Result<std::shared_ptr<Chats>> OpenChats(const fs::path& dataDir, Chats::Clock now) {
  std::shared_ptr<Chats> c(new Chats(dataDir, std::move(now)));
  if (auto r = base::MakeDirs(c->dir_); !r) return base::Fail(r.error());
  if (auto r = readJSONFile(c->file_.Path(), c->chats_); !r) return base::Fail(r.error());
  if (c->chats_.IsNull()) c->chats_.SetEmpty();
  for (Chat& ch : c->chats_) {
    if (ch.read.IsNull()) ch.read.SetEmpty();
    if (ch.unread.IsNull()) ch.unread.SetEmpty();
  }
  // Lookups search by id; a file written by hand may be out of order or name a chat twice (the
  // first counts).
  std::ranges::stable_sort(c->chats_, {}, &Chat::id);
  auto dup = std::ranges::unique(c->chats_, {}, &Chat::id);
  c->chats_.erase(dup.begin(), dup.end());
  // Nobody else holds the store yet: its lock is not needed.
  bool behind = false;
  for (Chat& ch : c->chats_) behind = c->catchUpLocked(ch) || behind;
  // A write that fails here is left to the next change, which writes the index whole; until
  // then the logs hold what the file lacks, and another open takes it from them again.
  if (behind) (void)c->saveLocked();
  return c;
}

bool Chats::catchUpLocked(Chat& c) {
  std::int64_t newest = 0;
  readJSONLBackward(logPath(c.id), [&newest](std::string_view line) {
    ChatMsg m;
    if (line.starts_with(kChatDeletePrefix) || !base::json::Decode(line, m)) return true;
    newest = m.seq;
    return false;
  });
  if (newest <= c.seq) return false;
  withPages(c.id, [&c](const chatPages& p) {
    const std::int64_t known = c.seq;
    for (std::size_t i = 0; i < p.msgs.size(); ++i) {
      if (p.msgs[i].seq > known) applyChatMsg(c, shown(p, i));
    }
  });
  return true;
}

Chat* Chats::findLocked(std::string_view id) {
  auto it = std::ranges::lower_bound(chats_, id, {}, &Chat::id);
  return it != chats_.end() && it->id == id ? &*it : nullptr;
}

const Chat* Chats::findLocked(std::string_view id) const {
  auto it = std::ranges::lower_bound(chats_, id, {}, &Chat::id);
  return it != chats_.end() && it->id == id ? &*it : nullptr;
}

base::Result<> Chats::saveAfter(std::unique_lock<std::shared_mutex>& lock) {
  SnapshotFile::Snapshot s = file_.Take(chats_);
  lock.unlock();
  return SnapshotFile::Write(std::move(s));
}

base::Result<> Chats::saveLocked() {
  return SnapshotFile::Write(file_.Take(chats_));
}

fs::path Chats::logPath(std::string_view id) const {
  return dir_ / (std::string(id) + ".jsonl");
}

fs::path Chats::FilesDir(std::string_view id) const {
  return dir_.parent_path() / "chatfiles" / std::string(id);
}

base::Result<> Chats::removeFilesLocked(std::string_view id) {
  dropPagesLocked(id);
  std::error_code ec;
  if (!fs::remove(logPath(id), ec) && ec) {
    return base::Fail(fmt::format("{}: {}", logPath(id).string(), ec.message()));
  }
  if (fs::remove_all(FilesDir(id), ec) == static_cast<std::uintmax_t>(-1) || ec) {
    return base::Fail(fmt::format("{}: {}", FilesDir(id).string(), ec.message()));
  }
  return {};
}

void Chats::removeStored(std::string_view id, std::string_view stored) const {
  // The stored name comes from the log: only a plain name inside the chat's folder is removed.
  if (stored.empty() || stored.find_first_of("/\\") != std::string_view::npos) return;
  if (auto path = base::SafeJoin(FilesDir(id), stored)) {
    std::error_code ec;
    fs::remove(*path, ec);
  }
}

// The index --------------------------------------------------------------------------------

base::List<Chat> Chats::List(std::string_view ext) const {
  base::List<Chat> out = base::List<Chat>::Empty();
  {
    std::shared_lock lock(mu_);
    for (const Chat& c : chats_) {
      if (c.IsMember(ext)) out.push_back(c);
    }
  }
  std::ranges::stable_sort(
      out, [](const Chat& a, const Chat& b) { return chatTime(a).After(chatTime(b)); });
  return out;
}

std::optional<Chat> Chats::Get(std::string_view id) const {
  std::shared_lock lock(mu_);
  const Chat* c = findLocked(id);
  if (c == nullptr) return std::nullopt;
  return *c;
}

std::int64_t Chats::UnreadTotal(std::string_view ext) const {
  std::int64_t n = 0;
  std::shared_lock lock(mu_);
  for (const Chat& c : chats_) {
    if (c.IsMember(ext)) n += valueOr0(c.unread, ext);
  }
  return n;
}

base::Result<Chat> Chats::Direct(std::string_view own, std::string_view other) {
  if (own == other) return base::Fail("нельзя написать самому себе");
  const std::string id = DirectID(own, other);
  std::unique_lock lock(mu_);
  if (const Chat* c = findLocked(id)) return *c;
  Chat c;
  c.id = id;
  c.kind = "direct";
  c.members = {std::string(own), std::string(other)};
  c.created_by = std::string(own);
  c.created = now_();
  c.read.SetEmpty();
  c.unread.SetEmpty();
  chats_.insert(std::ranges::lower_bound(chats_, id, {}, &Chat::id), c);
  if (auto r = saveAfter(lock); !r) return base::Fail(r.error());
  return c;
}

base::Result<Chat> Chats::CreateGroup(std::string_view creator, std::string_view name,
                                      const std::vector<std::string>& members,
                                      std::string_view color) {
  const std::string_view trimmed = base::TrimSpace(name);
  if (trimmed.empty()) return base::Fail("укажите название группы");
  Chat c;
  c.kind = "group";
  c.name = std::string(base::CutRunes(trimmed, kMaxGroupName));
  c.members = {std::string(creator)};
  for (const std::string& m : members) {
    if (!m.empty() && !c.IsMember(m)) c.members.push_back(m);
  }
  c.admins = {std::string(creator)};
  c.created_by = std::string(creator);
  c.created = now_();
  c.read.SetEmpty();
  c.unread.SetEmpty();
  if (colorForm(color)) c.color = std::string(color);

  std::unique_lock lock(mu_);
  do {
    c.id = "g-" + NewID();
  } while (findLocked(c.id) != nullptr);
  chats_.insert(std::ranges::lower_bound(chats_, c.id, {}, &Chat::id), c);
  if (auto r = saveAfter(lock); !r) return base::Fail(r.error());
  return c;
}

base::Result<Chat> Chats::Update(std::string_view id, const Change& change) {
  std::unique_lock lock(mu_);
  Chat* c = findLocked(id);
  if (c == nullptr) return base::Fail(kChatNotFound);
  Chat before = *c;
  if (auto r = change(*c); !r) {
    *c = std::move(before);
    return base::Fail(r.error());
  }
  if (!c->members.empty()) {
    if (c->kind == "group" && c->admins.empty()) c->admins = {c->members.front()};
    Chat out = *c;
    if (auto r = saveAfter(lock); !r) return base::Fail(r.error());
    return out;
  }
  // Nobody is left to read it: the chat goes with everything it holds.
  Chat out = *c;
  chats_.erase(chats_.begin() + (c - chats_.data()));
  (void)removeFilesLocked(out.id);
  if (auto r = saveAfter(lock); !r) return base::Fail(r.error());
  return out;
}

// Messages ---------------------------------------------------------------------------------

base::Result<Chats::Added> Chats::Add(std::string_view id, ChatMsg m) {
  std::unique_lock lock(mu_);
  Chat* c = findLocked(id);
  if (c == nullptr) return base::Fail(kChatNotFound);
  m.seq = c->seq + 1;
  if (m.id.empty()) m.id = NewID();
  if (m.time.IsZero()) m.time = now_();
  if (auto r = appendLocked(id, m); !r) return base::Fail(r.error());
  applyChatMsg(*c, m);
  Added out{m, *c};
  // The line in the log is the message: it is sent. An index that cannot be written now is
  // written whole with the next change, and an open takes what it lacks from the log.
  (void)saveAfter(lock);
  return out;
}

base::Result<Chat> Chats::Delete(std::string_view id, std::string_view msgID) {
  auto m = Message(id, msgID);
  if (!m || m->deleted) return base::Fail(kChatMsgNotFound);
  std::unique_lock lock(mu_);
  Chat* c = findLocked(id);
  if (c == nullptr) return base::Fail(kChatNotFound);
  if (auto r = appendLocked(id, chatDelete{std::string(msgID)}); !r) return base::Fail(r.error());
  if (m->file) removeStored(id, m->file->stored);
  if (c->last && c->last->id == msgID) {
    c->last->deleted = true;
    c->last->text.clear();
    c->last->file.reset();
  }
  Chat out = *c;
  if (auto r = saveAfter(lock); !r) return base::Fail(r.error());
  return out;
}

std::pair<std::optional<Chat>, bool> Chats::MarkRead(std::string_view id, std::string_view ext,
                                                     std::int64_t seq) {
  std::unique_lock lock(mu_);
  Chat* c = findLocked(id);
  if (c == nullptr || !c->IsMember(ext)) return {std::nullopt, false};
  const std::int64_t target = seq <= 0 || seq > c->seq ? c->seq : seq;
  const std::int64_t mark = valueOr0(c->read, ext);
  if (mark >= target && valueOr0(c->unread, ext) == 0) return {*c, false};
  if (mark < target) c->read[std::string(ext)] = target;
  std::int64_t unread = 0;
  if (target < c->seq) {
    // Counted again from the target, also below a higher mark: deleted messages count too.
    withPages(id, [&](const chatPages& p) {
      for (const ChatMsg& m : p.msgs) {
        if (m.seq > target && m.from != ext && m.system.empty()) ++unread;
      }
    });
  }
  c->unread[std::string(ext)] = unread;
  Chat out = *c;
  (void)saveAfter(lock);
  return {std::move(out), true};
}

// Page reads -------------------------------------------------------------------------------

void Chats::withPages(std::string_view id, const std::function<void(const chatPages&)>& fn) const {
  std::shared_ptr<chatPages> p;
  {
    std::lock_guard g(pagesMu_);
    auto it = pages_.find(id);
    if (it == pages_.end())
      it = pages_.emplace(std::string(id), std::make_shared<chatPages>()).first;
    p = it->second;
    p->used = ++pageReads_;
  }
  std::size_t bytes = 0;
  {
    std::lock_guard g(p->mu);
    auto reset = [&p] {
      p->msgs.clear();
      p->deleted.clear();
      p->latest.clear();
      p->bytes = 0;
    };
    // Lines that did not open without the key open with it, and the other way round.
    const std::shared_ptr<const vault::Key> key = vault::Active();
    if (p->key != key) {
      reset();
      p->mark = LinesMark{};
      p->key = key;
    }
    // A last line without its line feed can only be one torn by a crash: it is left until the
    // next append mends it.
    readJSONLSince(logPath(id), p->mark, reset, [&p](std::string_view line) {
      if (line.starts_with(kChatDeletePrefix)) {
        chatDelete d;
        if (!base::json::Decode(line, d)) return;
        if (auto it = p->latest.find(d.del); it != p->latest.end()) p->deleted[it->second] = true;
        return;
      }
      ChatMsg m;
      if (!base::json::Decode(line, m)) return;
      p->latest[m.id] = p->msgs.size();
      p->msgs.push_back(std::move(m));
      p->deleted.push_back(false);
      p->bytes += line.size() + sizeof(ChatMsg);
    });
    fn(*p);
    bytes = p->bytes;
  }

  std::lock_guard g(pagesMu_);
  if (p->dropped) return;
  pagesBytes_ = pagesBytes_ - p->counted + bytes;
  p->counted = bytes;
  // The chats read longest ago go first; the one just read goes last, when it alone is over.
  while (pagesBytes_ > pageBudget_ && !pages_.empty()) {
    auto oldest = pages_.begin();
    for (auto it = pages_.begin(); it != pages_.end(); ++it) {
      if (it->second->used < oldest->second->used) oldest = it;
    }
    pagesBytes_ -= oldest->second->counted;
    oldest->second->counted = 0;
    oldest->second->dropped = true;
    pages_.erase(oldest);
  }
}

void Chats::dropPagesLocked(std::string_view id) {
  std::lock_guard g(pagesMu_);
  auto it = pages_.find(id);
  if (it == pages_.end()) return;
  pagesBytes_ -= it->second->counted;
  it->second->counted = 0;
  it->second->dropped = true;
  pages_.erase(it);
}

void Chats::setPageBudgetForTesting(std::size_t bytes) {
  std::lock_guard g(pagesMu_);
  pageBudget_ = bytes;
}

std::size_t Chats::keptPagesForTesting() const {
  std::lock_guard g(pagesMu_);
  return pages_.size();
}

ChatMsg Chats::shown(const chatPages& p, std::size_t i) {
  ChatMsg m = p.msgs[i];
  if (p.deleted[i]) {
    m.deleted = true;
    m.text.clear();
    m.file.reset();
  }
  return m;
}

base::List<ChatMsg> Chats::Messages(std::string_view id, std::int64_t before, int limit) const {
  base::List<ChatMsg> out = base::List<ChatMsg>::Empty();
  std::shared_lock lock(mu_);
  withPages(id, [&](const chatPages& p) {
    std::size_t end = p.msgs.size();
    if (before > 0) {
      end = static_cast<std::size_t>(std::ranges::lower_bound(p.msgs, before, {}, &ChatMsg::seq) -
                                     p.msgs.begin());
    }
    std::size_t from = 0;
    if (limit > 0 && end > static_cast<std::size_t>(limit))
      from = end - static_cast<std::size_t>(limit);
    out.reserve(end - from);
    for (std::size_t i = from; i < end; ++i) out.push_back(shown(p, i));
  });
  return out;
}

std::optional<ChatMsg> Chats::Message(std::string_view id, std::string_view msgID) const {
  std::optional<ChatMsg> out;
  std::shared_lock lock(mu_);
  withPages(id, [&](const chatPages& p) {
    for (std::size_t i = 0; i < p.msgs.size(); ++i) {
      if (p.msgs[i].id == msgID) {
        out = shown(p, i);
        return;
      }
    }
  });
  return out;
}

std::vector<ChatMsg> Chats::messagesAfterLocked(std::string_view id, std::int64_t seq) {
  std::vector<ChatMsg> out;
  withPages(id, [&](const chatPages& p) {
    for (const ChatMsg& m : p.msgs) {
      if (m.seq > seq) out.push_back(m);
    }
  });
  return out;
}

// Purges -----------------------------------------------------------------------------------

namespace {

// What a purge needs of any line of a chat's log to know whose it is.
struct chatLineOwner {
  std::string id;
  std::string del;
  static constexpr auto kJsonFields = base::json::Fields(base::json::Field("id", &chatLineOwner::id),
                                                         base::json::Field("delete", &chatLineOwner::del));
};

}  // namespace

base::Result<> Chats::Purge(const PurgeWhat& what, Purged& out) {
  auto lock = Lock();
  // Whatever went before a failure is written to the index too: it must not name chats whose
  // logs are gone, nor last messages that no longer exist.
  bool changed = false;
  auto finish = [&](base::Result<> r) -> base::Result<> {
    if (!changed) return r;
    auto saved = saveLocked();
    return r ? saved : r;
  };
  for (std::size_t i = 0; i < chats_.size(); ++i) {
    Chat& c = chats_[i];
    if ((!what.ids.empty() && std::ranges::find(what.ids, c.id) == what.ids.end()) ||
        (!what.member.empty() && !c.IsMember(what.member)) || (!what.kind.empty() && c.kind != what.kind)) {
      continue;
    }
    const fs::path log = logPath(c.id);

    if (what.whole) {
      if (!inPeriod(chatTime(c), what.from, what.to)) continue;
      std::int64_t n = 0;
      auto read = readSealed(log, [&n](std::string_view line) { n += line.starts_with(kChatDeletePrefix) ? 0 : 1; });
      if (!read) return finish(read);
      if (!what.dry) {
        const std::string id = c.id;
        auto removed = removeFilesLocked(id);
        // A log that could not be removed keeps its chat; one that was removed takes it along,
        // whatever became of its files.
        if (!removed && fs::exists(log)) return finish(removed);
        chats_.erase(chats_.begin() + static_cast<std::ptrdiff_t>(i--));
        changed = true;
        out.messages += n;
        ++out.chats;
        if (!removed) return finish(removed);
        continue;
      }
      out.messages += n;
      ++out.chats;
      continue;
    }

    std::vector<ChatMsg> msgs;
    std::set<std::string, std::less<>> marked;
    auto read = readSealed(log, [&](std::string_view line) {
      if (line.starts_with(kChatDeletePrefix)) {
        chatDelete d;
        if (base::json::Decode(line, d)) marked.insert(std::move(d.del));
        return;
      }
      ChatMsg m;
      if (base::json::Decode(line, m) && !m.id.empty()) msgs.push_back(std::move(m));
    });
    if (!read) return finish(read);
    std::set<std::string, std::less<>> selected;
    std::vector<std::string> files;
    for (const ChatMsg& m : msgs) {
      const bool gone = marked.contains(m.id);
      if (!m.system.empty() || !inPeriod(m.time, what.from, what.to) ||
          (!what.author.empty() && m.from != what.author) || (what.filesOnly && (!m.file || gone))) {
        continue;
      }
      selected.insert(m.id);
      if (m.file && !gone) files.push_back(m.file->stored);
    }
    if (selected.empty()) continue;
    if (what.dry) {
      out.messages += static_cast<std::int64_t>(selected.size());
      continue;
    }
    auto done = RewriteLines(log, [&selected](std::string_view line) -> std::optional<std::string> {
      chatLineOwner o;
      if (base::json::Decode(line, o) && (selected.contains(o.id) || selected.contains(o.del))) return std::nullopt;
      return std::string(line);
    });
    // Counted only once gone: the summary of a failed run tells what was really deleted.
    if (!done) return finish(done);
    dropPagesLocked(c.id);
    changed = true;
    out.messages += static_cast<std::int64_t>(selected.size());
    for (const auto& stored : files) removeStored(c.id, stored);

    c.last.reset();
    for (auto m = msgs.rbegin(); m != msgs.rend(); ++m) {
      if (selected.contains(m->id)) continue;
      c.last = *m;
      if (marked.contains(m->id)) {
        c.last->deleted = true;
        c.last->text.clear();
        c.last->file.reset();
      }
      break;
    }
    for (const std::string& member : c.members) {
      const std::int64_t mark = valueOr0(c.read, member);
      c.unread[member] = std::ranges::count_if(msgs, [&](const ChatMsg& m) {
        return !selected.contains(m.id) && !marked.contains(m.id) && m.system.empty() && m.from != member &&
               m.seq > mark;
      });
    }
  }
  return finish({});
}

}  // namespace orbalt::store
