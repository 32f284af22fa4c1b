// The staff chat's API for one extension: its chats, messages, files, read marks, deletions and
// group changes; the events they publish and the notices of unread messages.
#include "app/crm/chat.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "app/app.h"
#include "app/crm/filename.h"
#include "app/panel/content.h"
#include "app/panel/serve.h"
#include "app/panel/web.h"
#include "base/files.h"
#include "base/utf8.h"
#include "store/contact_edits.h"
#include "store/password.h"
#include "vault/file.h"

namespace orbalt::app {

namespace fs = std::filesystem;

// The timer -------------------------------------------------------------------------------

void deadlineQueue::At(base::Clock::TimePoint at, std::function<void()> fn) {
  {
    std::lock_guard g(mu_);
    due_.emplace(at, std::move(fn));
    ++added_;
  }
  cv_.notify_all();
}

void deadlineQueue::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (!due_.empty() && due_.begin()->first <= clock_.Now()) {
      auto fn = std::move(due_.begin()->second);
      due_.erase(due_.begin());
      lock.unlock();
      fn();
      lock.lock();
      continue;
    }
    const auto deadline = due_.empty() ? base::Clock::TimePoint::max() : due_.begin()->first;
    const std::uint64_t seen = added_;
    clock_.WaitUntil(lock, cv_, deadline, stop, [&] { return added_ != seen; });
  }
}

namespace {

constexpr const char* kNotPerson = "чат доступен сотрудникам с программой оператора";
constexpr const char* kNoAction = "нет такого действия";
constexpr const char* kOnlyAdmin = "это может только администратор группы";

bool isPerson(const base::List<ChatPerson>& people, std::string_view ext) {
  return std::ranges::any_of(people, [&](const ChatPerson& p) { return p.ext == ext; });
}

// A reply names a message by its id; anything else would be stored in the log and in the
// chat's last message as it came, whatever its size.
std::string replyOf(std::string_view reply) {
  return store::recordIDForm(reply) ? std::string(reply) : std::string();
}

// The first `n` code points and "…" after them when the text is longer.
std::string shortened(std::string_view text, std::size_t n) {
  const std::string_view cut = base::CutRunes(text, n);
  return cut.size() == text.size() ? std::string(text) : std::string(cut) + "…";
}

// "before": a decimal signed 64-bit number, else 0; "limit": 1 to kMaxChatPage, else kChatPage.
std::int64_t beforeOf(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}
int limitOf(std::string_view s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() && v >= 1 && v <= kMaxChatPage ? v
                                                                                        : kChatPage;
}

struct groupBody {
  std::string name;
  base::List<std::string> members;
  std::string color;
  static constexpr auto kJsonFields =
      base::json::Fields(base::json::Field("name", &groupBody::name),
                         base::json::Field("members", &groupBody::members),
                         base::json::Field("color", &groupBody::color));
};
struct directBody {
  std::string ext;
  static constexpr auto kJsonFields =
      base::json::Fields(base::json::Field("ext", &directBody::ext));
};
struct sendBody {
  std::string text;
  std::string reply;
  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("text", &sendBody::text), base::json::Field("reply", &sendBody::reply));
};
struct readBody {
  std::int64_t seq = 0;
  static constexpr auto kJsonFields = base::json::Fields(base::json::Field("seq", &readBody::seq));
};
struct changeBody {
  base::List<std::string> add;
  base::List<std::string> remove;
  std::string name;
  std::string ext;
  bool on = false;
  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("add", &changeBody::add), base::json::Field("remove", &changeBody::remove),
      base::json::Field("name", &changeBody::name), base::json::Field("ext", &changeBody::ext),
      base::json::Field("on", &changeBody::on));
};

struct listAnswer {
  base::List<ChatView> chats;
  base::List<ChatPerson> people;
  std::int64_t unread = 0;
  static constexpr auto kJsonFields =
      base::json::Fields(base::json::Field("chats", &listAnswer::chats),
                         base::json::Field("people", &listAnswer::people),
                         base::json::Field("unread", &listAnswer::unread));
};
struct pageAnswer {
  ChatView chat;
  base::List<store::ChatMsg> messages;
  static constexpr auto kJsonFields =
      base::json::Fields(base::json::Field("chat", &pageAnswer::chat),
                         base::json::Field("messages", &pageAnswer::messages));
};

}  // namespace

// People, views, events and notices ----------------------------------------------------------

std::string chatName(const store::Config& cfg, std::string_view ext) {
  for (const auto& e : cfg.extensions) {
    if (e.number == ext && !e.name.empty()) return e.name;
  }
  if (!ext.empty() && ext == cfg.admin.ext) return "Администратор";
  return std::string(ext);
}

base::List<ChatPerson> App::chatPeople(const store::Config& cfg) {
  std::map<std::string, bool, std::less<>> online;
  if (pbx_) {
    for (const auto& row : pbx_->Extensions()) online[row.number] = row.app || row.phone;
  }
  base::List<ChatPerson> out = base::List<ChatPerson>::Empty();
  for (const auto& e : cfg.extensions) {
    const bool admin = !cfg.admin.ext.empty() && e.number == cfg.admin.ext;
    if (!e.web.enabled && !admin) continue;
    ChatPerson p{e.number, e.name, false};
    if (p.name.empty() && admin) p.name = "Администратор";
    if (auto it = online.find(e.number); it != online.end()) p.online = it->second;
    out.push_back(std::move(p));
  }
  return out;
}

ChatView App::chatView(const store::Config& cfg, const store::Chat& c, std::string_view viewer) {
  ChatView v;
  if (c.kind == "group") {
    v.admins = c.admins;
    if (v.admins.IsNull()) v.admins.SetEmpty();
  }
  v.color = c.color;
  v.created = c.created;
  v.created_by = c.created_by;
  v.id = c.id;
  v.kind = c.kind;
  v.last = c.last;
  v.members.SetEmpty();
  for (const auto& m : c.members) v.members.push_back(ChatMember{m, chatName(cfg, m)});
  v.name = c.name;
  if (c.kind == "direct") {
    for (const auto& m : c.members) {
      if (m != viewer) v.name = fmt::format("{} ({})", chatName(cfg, m), m);
    }
  }
  v.read = c.read;
  v.seq = c.seq;
  if (auto it = c.unread.find(viewer); it != c.unread.end()) v.unread = it->second;
  return v;
}

void App::chatNotify(std::string_view type, const store::Chat& chat, const store::ChatMsg* msg,
                     std::string_view from) {
  chatEvent e;
  e.type = std::string(type);
  e.chat = chat.id;
  e.members.assign(chat.members.begin(), chat.members.end());
  if (msg != nullptr) e.msg = *msg;
  e.from = std::string(from);
  if (type == "msg" && msg != nullptr) {
    const store::Config cfg = store_->Get();
    e.name = chatName(cfg, msg->from);
    if (chat.kind == "group") e.title = chat.name;
  }
  std::vector<std::string> receivers = std::move(e.members);
  notify("chat", e, std::move(receivers));
}

base::Result<store::ChatMsg> App::chatSend(std::string_view id, store::ChatMsg m) {
  auto added = chats_->Add(id, std::move(m));
  if (!added) return base::Fail(added.error());
  chatNotify("msg", added->chat, &added->msg, added->msg.from);
  if (added->msg.system.empty()) {
    std::call_once(chatTimerOnce_,
                   [this] { tasks_.Go([this](std::stop_token stop) { chatTimer_.Run(stop); }); });
    chatTimer_.At(clock().Now() + kChatAnnounceDelay,
                  [this, chat = std::string(id), msg = added->msg] { chatAnnounce(chat, msg); });
  }
  return added->msg;
}

base::Result<store::ChatMsg> App::chatSystem(std::string_view id, std::string_view from,
                                             std::string_view text) {
  store::ChatMsg m;
  m.from = std::string(from);
  m.system = std::string(text);
  return chatSend(id, std::move(m));
}

void App::chatAnnounce(std::string_view id, const store::ChatMsg& m) {
  struct done {
    App* app;
    std::string_view id, msg;
    ~done() {
      if (app->opts_.chatAnnounced) app->opts_.chatAnnounced(id, msg);
    }
  } announced{this, id, m.id};

  const auto chat = chats_->Get(id);
  if (!chat) return;
  const store::Config cfg = store_->Get();
  std::string sender = chatName(cfg, m.from);
  if (chat->kind == "group") sender += " · " + chat->name;
  std::string text = m.text;
  if (text.empty() && m.file) text = "📎 " + m.file->name;
  text = shortened(text, kChatNoticeText);

  for (const auto& member : chat->members) {
    if (member == m.from) continue;
    auto mark = chat->read.find(member);
    if (mark != chat->read.end() && mark->second >= m.seq) continue;
    const auto now = clock().Now();
    {
      std::lock_guard g(chatNotices_.mu);
      const std::string key = member + "|" + chat->id;
      auto it = chatNotices_.last.find(key);
      if (it != chatNotices_.last.end() && now - it->second < kChatNoticeGap) continue;
      chatNotices_.last[key] = now;
    }
    pushNotice(Notice{.time = {}, .ext = member, .kind = "chat", .title = "💬 " + sender, .text = text,
                      .ticket = {}, .contact = {}, .org = {}, .chat = chat->id});
  }
}

// The routes ------------------------------------------------------------------------------

void App::apiChat(http::Response& w, http::Request& r, const std::vector<std::string>& seg,
                  const std::string& ext) {
  const store::Config cfg = store_->Get();
  const base::List<ChatPerson> people = chatPeople(cfg);
  if (!isPerson(people, ext)) return fail(w, 403, kNotPerson);
  const std::string& method = r.Method();

  if (seg.empty()) {
    listAnswer a;
    a.chats.SetEmpty();
    for (const auto& c : chats_->List(ext)) {
      a.chats.push_back(chatView(cfg, c, ext));
      a.unread += a.chats.back().unread;
    }
    a.people = people;
    return writeJSON(w, a);
  }

  if (seg[0] == "direct") {
    if (method != "POST") return failMethod(w);
    directBody b;
    if (auto d = readJSON(r, b); !d) return fail(w, 400, d.error().Message());
    if (!isPerson(people, b.ext)) return fail(w, 400, "у этого номера нет программы оператора");
    auto c = chats_->Direct(ext, b.ext);
    if (!c) return fail(w, 400, c.error().Message());
    return writeJSON(w, chatView(cfg, *c, ext));
  }

  if (seg[0] == "group") {
    if (method != "POST") return failMethod(w);
    groupBody b;
    if (auto d = readJSON(r, b); !d) return fail(w, 400, d.error().Message());
    std::vector<std::string> members;
    for (const auto& m : b.members) {
      if (isPerson(people, m)) members.push_back(m);
    }
    auto c = chats_->CreateGroup(ext, b.name, members, b.color);
    if (!c) return fail(w, 400, c.error().Message());
    (void)chatSystem(c->id, ext,
                     fmt::format("{} создал(а) группу «{}»", chatName(cfg, ext), c->name));
    auto now = chats_->Get(c->id);
    return writeJSON(w, chatView(cfg, now ? *now : *c, ext));
  }

  const std::string& id = seg[0];
  auto chat = chats_->Get(id);
  if (!chat || !chat->IsMember(ext)) return fail(w, 404, store::kChatNotFound);

  if (seg.size() == 1) {
    if (method != "GET") return fail(w, 404, kNoAction);
    pageAnswer a;
    a.chat = chatView(cfg, *chat, ext);
    a.messages = chats_->Messages(id, beforeOf(r.Query("before")), limitOf(r.Query("limit")));
    return writeJSON(w, a);
  }

  const std::string& action = seg[1];
  if (action == "file") {
    if (method == "POST") return chatUpload(w, r, *chat, ext);
    if (seg.size() == 3) return chatDownload(w, r, id, seg[2]);
    return fail(w, 404, kNoAction);
  }
  if (action == "msg") {
    if (method != "DELETE" || seg.size() != 3) return fail(w, 404, kNoAction);
    auto m = chats_->Message(id, seg[2]);
    if (!m || !m->system.empty()) return fail(w, 404, store::kChatMsgNotFound);
    if (m->from != ext && !(chat->kind == "group" && chat->IsAdmin(ext))) {
      return fail(w, 403, "удалить можно только своё сообщение");
    }
    auto d = chats_->Delete(id, m->id);
    if (!d) return fail(w, 400, d.error().Message());
    store::ChatMsg gone;
    gone.id = m->id;
    gone.seq = m->seq;
    chatNotify("delete", *d, &gone, ext);
    return writeOK(w);
  }
  if (seg.size() != 2) return fail(w, 404, kNoAction);

  if (action == "send") {
    if (method != "POST") return failMethod(w);
    sendBody b;
    if (auto d = readJSON(r, b); !d) return fail(w, 400, d.error().Message());
    const std::string valid = base::ToValidUTF8(b.text, "");
    const std::string_view text = base::TrimSpace(valid);
    if (text.empty()) return fail(w, 400, "пустое сообщение");
    store::ChatMsg m;
    m.from = ext;
    m.text = std::string(base::CutRunes(text, kMaxChatText));
    m.reply = replyOf(b.reply);
    auto sent = chatSend(id, std::move(m));
    if (!sent) return fail(w, 500, sent.error().Message());
    return writeJSON(w, *sent);
  }
  if (action == "read") {
    if (method != "POST") return failMethod(w);
    readBody b;
    if (!readJSON(r, b)) b.seq = 0;
    auto [c, changed] = chats_->MarkRead(id, ext, b.seq);
    if (changed && c) chatNotify("read", *c, nullptr, ext);
    return writeOK(w);
  }
  if (action == "members" || action == "leave" || action == "rename" || action == "admin") {
    if (method != "POST") return failMethod(w);
    return chatChange(w, r, cfg, people, *chat, action, ext);
  }
  fail(w, 404, kNoAction);
}

void App::chatChange(http::Response& w, http::Request& r, const store::Config& cfg,
                     const base::List<ChatPerson>& people, const store::Chat& chat,
                     std::string_view action, const std::string& ext) {
  if (chat.kind != "group") return fail(w, 400, "это не группа");
  changeBody b;
  if (!readJSON(r, b)) b = changeBody{};
  const std::string me = chatName(cfg, ext);
  std::vector<std::string> texts;
  base::List<std::string> before;
  auto changed = chats_->Update(chat.id, [&](store::Chat& c) -> base::Result<> {
    before = c.members;
    if (action == "leave") {
      std::erase(c.members, ext);
      std::erase(c.admins, ext);
      texts.push_back(me + " вышел(а) из группы");
      return {};
    }
    if (!c.IsAdmin(ext)) return base::Fail(kOnlyAdmin);
    if (action == "rename") {
      const std::string_view name = base::TrimSpace(b.name);
      if (name.empty()) return base::Fail("укажите название");
      c.name = std::string(base::CutRunes(name, store::kMaxGroupName));
      texts.push_back(fmt::format("{} переименовал(а) группу: «{}»", me, c.name));
      return {};
    }
    if (action == "members") {
      for (const auto& n : b.add) {
        if (!isPerson(people, n) || c.IsMember(n)) continue;
        c.members.push_back(n);
        texts.push_back(fmt::format("{} добавил(а) {}", me, chatName(cfg, n)));
      }
      for (const auto& n : b.remove) {
        if (n == ext || !c.IsMember(n)) continue;
        std::erase(c.members, n);
        std::erase(c.admins, n);
        texts.push_back(fmt::format("{} удалил(а) {}", me, chatName(cfg, n)));
      }
      return {};
    }
    // "admin"
    if (!c.IsMember(b.ext)) return base::Fail("нет такого участника");
    if (b.on) {
      if (!c.IsAdmin(b.ext)) c.admins.push_back(b.ext);
    } else {
      std::erase(c.admins, b.ext);
    }
    return {};
  });
  if (!changed) return fail(w, 400, changed.error().Message());
  if (!changed->members.empty()) {
    for (const auto& text : texts) (void)chatSystem(chat.id, ext, text);
  }
  store::Chat receivers = *changed;
  receivers.members = before;
  receivers.members.insert(receivers.members.end(), changed->members.begin(),
                           changed->members.end());
  chatNotify("update", receivers, nullptr, ext);
  writeOK(w);
}

// Files -----------------------------------------------------------------------------------

void App::chatUpload(http::Response& w, http::Request& r, const store::Chat& chat,
                     const std::string& ext) {
  const std::string name = cleanFileName(r.Query("name"));
  const fs::path dir = chats_->FilesDir(chat.id);
  if (auto d = base::MakeDirs(dir); !d) return fail(w, 500, d.error().Message());
  store::ChatMsg m;
  m.id = store::NewID();
  const auto dot = name.rfind('.');
  const std::string stored =
      m.id + (dot == std::string::npos ? std::string() : base::ToLower(name.substr(dot)));
  const fs::path path = dir / stored;
  const fs::path part = dir / (stored + ".part");
  auto out = vault::Create(part);
  if (!out) return fail(w, 500, out.error().Message());
  auto size = receiveBody(r, **out);
  std::error_code ec;
  if (size) {
    fs::rename(part, path, ec);
    if (ec) size = base::Fail(base::SysError("rename " + part.string(), ec.value()));
  }
  if (!size) {
    fs::remove(part, ec);
    return fail(w, 400, size.error().Message());
  }
  base::SyncDir(path);

  m.from = ext;
  m.text = std::string(base::TrimSpace(r.Query("text")));
  m.reply = replyOf(r.Query("reply"));
  m.file = store::ChatFile{name, *size, mediaTypeOf(stored), stored};
  auto sent = chatSend(chat.id, std::move(m));
  if (!sent) {
    // The message never reached the log: without it nobody could reach the file.
    fs::remove(path, ec);
    return fail(w, 500, sent.error().Message());
  }
  writeJSON(w, *sent);
}

void App::chatDownload(http::Response& w, http::Request& r, const std::string& id,
                       const std::string& msgID) {
  auto m = chats_->Message(id, msgID);
  if (!m || !m->file || m->deleted || m->file->stored.find('/') != std::string::npos) {
    return fail(w, 404, "файл не найден");
  }
  auto path = base::SafeJoin(chats_->FilesDir(id), m->file->stored);
  if (!path) return fail(w, 404, "файл не найден");
  const std::string type = m->file->type.empty() ? "application/octet-stream" : m->file->type;
  const bool inlined = r.Query("download") != "1" && safeInline(type);
  w.Header().Set("Content-Type", type);
  w.Header().Set("Content-Disposition", std::string(inlined ? "inline" : "attachment") +
                                            "; filename*=UTF-8''" + urlPathEscape(m->file->name));
  w.Header().Set("Content-Security-Policy", "sandbox");
  w.Header().Set("Cache-Control", "private, max-age=86400");
  serveFile(w, r, *path);
}

}  // namespace orbalt::app
