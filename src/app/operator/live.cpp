// The operator's live snapshot and event stream: what the workplace shows of the exchange now,
// and the events of the hub that concern this operator.
#include <algorithm>

#include "app/app.h"
#include "app/crm/chat.h"
#include "app/panel/web.h"

namespace orbalt::app {
namespace {

// The part of a chat event the stream needs to recognise one; whom it is for travels beside it.
struct chatShape {
  std::string type;
  std::string chat;
  static constexpr auto kJsonFields =
      base::json::Fields(base::json::Field("type", &chatShape::type), base::json::Field("chat", &chatShape::chat));
};

constexpr const char* kAccessEnded = "доступ отключён администратором";

}  // namespace

base::List<colleague> colleaguesOf(const std::vector<pbx::ExtStatus>& exts) {
  base::List<colleague> out = base::List<colleague>::Empty();
  out.reserve(exts.size());
  for (const auto& e : exts) out.push_back(colleague{e.number, e.name, e.state, e.dnd, e.paused, e.app, e.phone});
  return out;
}

opSnapshot buildOpState(const store::Extension& e, const store::Config& cfg, opRows rows, const contactLookup& lookup) {
  const store::Perms& perms = e.web.perms;
  opSnapshot s;
  for (const auto& x : rows.exts) {
    if (x.number == e.number) {
      s.me = x;
      break;
    }
  }
  s.calls = base::List<callView>::Empty();
  s.calls.reserve(rows.calls.size());
  for (auto& c : rows.calls) {
    callView v{std::move(c), {}};
    if (perms.contacts && lookup) {
      if (auto found = lookup(v.number)) {
        v.contact = found->id;
        if (v.name.empty()) v.name = found->name;
      }
    }
    s.calls.push_back(std::move(v));
  }
  for (const auto& q : cfg.queues) {
    if (std::find(q.members.begin(), q.members.end(), e.number) == q.members.end()) continue;
    if (const auto it = rows.waiting.find(q.id); it != rows.waiting.end()) s.queue_waiting += it->second;
  }
  s.open = rows.open;
  s.time = rows.time;
  s.chat_unread = rows.chatUnread;
  if (rows.parties) s.parties = base::List<pbx::Party>(rows.parties->begin(), rows.parties->end());
  if (perms.sms_read) s.unread = rows.unread;
  if (perms.colleagues) s.colleagues = colleaguesOf(rows.exts);
  return s;
}

opSnapshot App::opState(const store::Extension& e, const store::Config& cfg) {
  const store::Perms& perms = e.web.perms;
  opRows rows;
  rows.time = now();
  rows.exts = pbx_->Extensions();
  rows.calls = pbx_->ExtCalls(e.number);
  rows.waiting = pbx_->QueueWaiting();
  rows.parties = pbx_->Parties(e.number);
  rows.open = pbx_->IsOpen(rows.time);
  rows.chatUnread = chats_->UnreadTotal(e.number);
  // The month files' counts are kept between calls: a second's tick reads only what was added.
  if (perms.sms_read) rows.unread = unreadSMS(calendarBack(rows.time, 0, 30));
  return buildOpState(e, cfg, std::move(rows), [this](std::string_view n) { return contacts_->Lookup(n); });
}

void App::opEvents(http::Response& w, http::Request& r, const opUser& u) {
  if (r.Head()) return sseHead(w);
  const bool admin = opIsAdmin(r);
  const std::string me = u.ext.number;

  // The configuration and the operator's extension as of its last change: a stream reads them
  // at every tick and event, and copies them again only when the store has moved.
  std::optional<std::uint64_t> gen;
  store::Config cfg;
  std::optional<store::Extension> ext;
  const auto renew = [&] {
    const std::uint64_t g = store_->Generation();
    if (gen == g) return;
    gen = g;
    cfg = store_->Get();
    ext.reset();
    const store::Extension* e = cfg.Ext(me);
    if (e == nullptr) return;
    if (!admin) {
      ext = *e;
      return;
    }
    // The administrator's workplace: only while it is the administrator's extension, with
    // every right.
    if (e->number != cfg.admin.ext) return;
    ext = *e;
    ext->web.enabled = true;
    ext->web.perms = store::FullPerms();
  };

  const auto tick = [&]() -> sseTick {
    renew();
    if (!ext || !ext->web.enabled) {
      return {"logout", base::json::Encode(base::Map<std::string>{{"reason", kAccessEnded}}), true};
    }
    return {"state", base::json::Encode(opState(*ext, cfg)), false};
  };

  const auto pass = [&](const sseMsg& m, std::string& data) {
    renew();
    const store::Perms& perms = ext ? ext->web.perms : u.ext.web.perms;
    if (m.name == "cdr") {
      store::CDR c;
      if (!base::json::Decode(m.data, c)) return false;
      return perms.journal_all || c.ext == me || (c.dir == "internal" && c.number == me);
    }
    if (m.name == "sms") return perms.sms_read;
    if (m.name == "tickets") return perms.tickets;
    if (m.name == "chat") {
      chatShape c;
      if (!base::json::Decode(m.data, c)) return false;
      return std::find(m.receivers.begin(), m.receivers.end(), me) != m.receivers.end();
    }
    if (m.name == "notice") {
      Notice n;
      if (!base::json::Decode(m.data, n)) return false;
      return n.ext == me;
    }
    if (m.name == "popup") {
      base::Map<std::string> p;
      if (!base::json::Decode(m.data, p)) return false;
      const auto field = [&p](std::string_view k) {
        const auto it = p.find(k);
        return it == p.end() ? std::string() : it->second;
      };
      if (field("ext") != me) return false;
      if (!perms.contacts) {
        // The caller's name is the contacts' knowledge: withheld without the right to them.
        data = base::json::Encode(
            base::Map<std::string>{{"ext", field("ext")}, {"number", field("number")}, {"line", field("line")}});
        return true;
      }
      const auto c = contacts_->Lookup(field("number"));
      if (!c) return true;
      std::string name = field("name");
      if (name.empty()) name = c->name;
      data = base::json::Encode(base::Map<std::string>{{"ext", field("ext")},
                                                       {"number", field("number")},
                                                       {"name", name},
                                                       {"line", field("line")},
                                                       {"contact", c->id}});
      return true;
    }
    // Logs, alerts, the lines and everything else are the administrator's.
    return false;
  };

  streamEvents(w, tick, pass);
}

}  // namespace orbalt::app
