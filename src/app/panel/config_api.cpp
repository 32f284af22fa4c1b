// The configuration as the pages read it whole and save it one section at a time.
#include <array>
#include <map>
#include <utility>

#include "app/app.h"
#include "app/duties.h"
#include "app/panel/web.h"
#include "base/utf8.h"
#include "store/password.h"
#include "store/trunk.h"

namespace orbalt::app {
namespace {

// What a section's change leaves behind for the work after the save.
struct applied {
  bool switched = false;   // the sign-in start entry was switched...
  bool autostartWas = false;  // ...from this state
};

using applyFn = base::Result<> (*)(store::Config&, std::string_view body, applied&);

// Sections that are decoded onto their current value: keys the body leaves out keep theirs,
// list elements are merged by position.
template <auto Member>
base::Result<> decodeOver(store::Config& c, std::string_view body, applied&) {
  return base::json::Decode(body, c.*Member);
}

// The operators' digests are never sent to the pages, and "extensions" merges by position: an
// edited list comes back with its numbers in any order, so each extension gets back what is
// stored for its own number. A new password still arrives as "new_password".
base::Result<> applyExtensions(store::Config& c, std::string_view body, applied&) {
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> stored;
  for (const auto& e : c.extensions) stored.emplace(e.number, std::pair{e.web.salt, e.web.password_hash});
  if (auto d = base::json::Decode(body, c.extensions); !d) return d;
  for (auto& e : c.extensions) {
    const auto it = stored.find(e.number);
    e.web.salt = it != stored.end() ? it->second.first : std::string();
    e.web.password_hash = it != stored.end() ? it->second.second : std::string();
  }
  return {};
}

base::Result<> applyModems(store::Config& c, std::string_view body, applied&) {
  base::List<store::Modem> fresh;
  if (auto d = base::json::Decode(body, fresh); !d) return d;
  for (auto& m : fresh) {
    if (m.trunk && m.imei.empty()) m.imei = store::NewTrunkID();
    m.name = std::string(base::TrimSpace(m.name));
  }
  c.modems = std::move(fresh);
  return {};
}

base::Result<> applyTemplates(store::Config& c, std::string_view body, applied&) {
  base::List<store::SMSTemplate> fresh;
  if (auto d = base::json::Decode(body, fresh); !d) return d;
  for (auto& t : fresh) {
    if (t.id.empty()) t.id = store::NewID();
    t.name = std::string(base::TrimSpace(t.name));
    t.text = std::string(base::TrimSpace(t.text));
    if (t.name.empty() || t.text.empty()) return base::Fail("у шаблона должно быть название и текст");
  }
  c.templates = std::move(fresh);
  return {};
}

// Only the names of stored sounds: files and lengths belong to the sounds' own path.
base::Result<> applySoundNames(store::Config& c, std::string_view body, applied&) {
  base::List<store::Sound> sent;
  if (auto d = base::json::Decode(body, sent); !d) return d;
  for (const auto& s : sent) {
    const std::string_view name = base::TrimSpace(s.name);
    if (auto* stored = c.SoundByID(s.id); stored != nullptr && !name.empty()) stored->name = std::string(name);
  }
  return {};
}

struct extRange {
  std::int64_t from = 0;
  std::int64_t to = 0;
  static constexpr auto kJsonFields =
      base::json::Fields(base::json::Field("from", &extRange::from), base::json::Field("to", &extRange::to));
};

base::Result<> applyExtRange(store::Config& c, std::string_view body, applied&) {
  extRange r;
  if (auto d = base::json::Decode(body, r); !d) return d;
  c.ext_from = r.from;
  c.ext_to = r.to;
  return {};
}

struct autostartBody {
  bool on = false;
  static constexpr auto kJsonFields = base::json::Fields(base::json::Field("on", &autostartBody::on));
};

// The entry is switched inside the change, so that its failure refuses the whole change.
base::Result<> applyAutostart(store::Config& c, std::string_view body, applied& done) {
  autostartBody b;
  if (auto d = base::json::Decode(body, b); !d) return d;
  if (auto sw = setAutostart(b.on); !sw) return sw;
  done.switched = true;
  done.autostartWas = c.autostart;
  c.autostart = b.on;
  return {};
}

struct configSection {
  std::string_view key;
  std::string_view label;
  applyFn apply;
};

constexpr std::array<configSection, 20> kSections{{
    {"extensions", "внутренние номера", applyExtensions},
    {"modems", "модемы и SIP-транки", applyModems},
    {"modem_groups", "группы модемов", decodeOver<&store::Config::modem_groups>},
    {"groups", "группы", decodeOver<&store::Config::groups>},
    {"queues", "очереди", decodeOver<&store::Config::queues>},
    {"ivrs", "голосовое меню", decodeOver<&store::Config::ivrs>},
    {"hours", "часы работы", decodeOver<&store::Config::hours>},
    {"out_routes", "исходящие маршруты", decodeOver<&store::Config::out_routes>},
    {"lists", "чёрный список и VIP", decodeOver<&store::Config::lists>},
    {"recording", "запись", decodeOver<&store::Config::recording>},
    {"backup", "резервные копии", decodeOver<&store::Config::backup>},
    {"codes", "коды", decodeOver<&store::Config::codes>},
    {"alerts", "оповещения", decodeOver<&store::Config::alerts>},
    {"watch", "контроль модемов", decodeOver<&store::Config::watch>},
    {"templates", "шаблоны SMS", applyTemplates},
    {"sounds_meta", "звуки", applySoundNames},
    {"network", "сеть", decodeOver<&store::Config::network>},
    {"ext_range", "диапазон номеров", applyExtRange},
    {"autostart", "автозапуск", applyAutostart},
    {"crm", "CRM", decodeOver<&store::Config::crm>},
}};

const configSection* sectionOf(std::string_view key) {
  for (const auto& s : kSections) {
    if (s.key == key) return &s;
  }
  return nullptr;
}

// The network settings that only a restart takes into use.
bool needsRestart(const store::Network& a, const store::Network& b) {
  return a.sip_port != b.sip_port || a.rtp_min != b.rtp_min || a.rtp_max != b.rtp_max || a.ui_port != b.ui_port ||
         a.ui_remote != b.ui_remote;
}

struct writeAnswer {
  store::Config config;
  bool restart = false;
  static constexpr auto kJsonFields = base::json::Fields(base::json::Field("config", &writeAnswer::config),
                                                         base::json::Field("restart", &writeAnswer::restart));
};

constexpr std::uint64_t kMaxConfigBody = 10 * 1024 * 1024;

std::string_view sectionName(std::string_view key) {
  const configSection* s = sectionOf(key);
  return s != nullptr ? s->label : key;
}

store::Config reducedConfig(store::Config c) {
  c.admin = {};
  if (c.backup_key) {
    c.backup_key = store::BackupKey{.salt = {}, .key = {}, .changed = c.backup_key->changed,
                                    .from_admin = c.backup_key->from_admin};
  }
  for (auto& e : c.extensions) {
    e.web.salt.clear();
    e.web.new_password.clear();
    // The pages only need to know that a password is set.
    if (!e.web.password_hash.empty()) e.web.password_hash = "********";
  }
  return c;
}

}  // namespace

void App::apiConfig(http::Response& w, http::Request& r, const std::vector<std::string>& seg) {
  // Nothing here may be kept by a browser or a proxy between two reads.
  w.Header().Set("Cache-Control", "no-store");
  if (r.Method() == "GET") return writeJSON(w, reducedConfig(store_->Get()));
  if (r.Method() != "PUT") return failMethod(w);
  if (seg.size() < 2 || seg[1].empty()) return fail(w, 400, "раздел не указан");
  const std::string key = seg[1];
  auto body = r.ReadAll(kMaxConfigBody);
  if (!body) return fail(w, 400, body.error().Message());

  applied done;
  bool restart = false;
  auto saved = applyConfig([&](store::Config& c) -> base::Result<> {
    const configSection* s = sectionOf(key);
    if (s == nullptr) return base::Fail(fmt::format("неизвестный раздел {}", key));
    const store::Network before = c.network;
    if (auto ok = s->apply(c, *body, done); !ok) return ok;
    restart = needsRestart(before, c.network);
    return {};
  });
  if (!saved) {
    // The entry was switched for a change that was not saved: back to what the stored flag says.
    if (done.switched) (void)setAutostart(done.autostartWas);
    return fail(w, 400, saved.error().Message());
  }
  audit(adminActor(), "изменил настройки: {}", sectionName(key));
  if (key == "extensions") {
    for (const auto& e : saved->extensions) pbx_->SetDND(e.number, e.dnd);
  }
  writeJSON(w, writeAnswer{reducedConfig(std::move(*saved)), restart});
}

}  // namespace orbalt::app
