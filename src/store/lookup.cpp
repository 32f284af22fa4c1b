// Look-ups and password checks over a configuration copy: pure functions of the record.
#include <set>

#include "base/utf8.h"
#include "store/config.h"
#include "store/password.h"

namespace orbalt::store {

namespace {

template <class List, class Key>
auto FindBy(List& list, Key key, std::string_view value) -> decltype(&*list.begin()) {
  for (auto& item : list) {
    if (item.*key == value) return &item;
  }
  return nullptr;
}

constexpr std::string_view kPBKDF2Form = "pbkdf2-sha256$";
constexpr std::string_view kGroupRef = "group:";

}  // namespace

Perms FullPerms() {
  return Perms{.call_out = true,
               .sms_read = true,
               .sms_send = true,
               .contacts = true,
               .contacts_edit = true,
               .files = true,
               .journal_all = true,
               .recordings = true,
               .colleagues = true,
               .tickets = true,
               .tickets_all = true,
               .choose_line = true,
               .supervise = true};
}

bool WebAccess::CheckWeb(std::string_view password) const {
  return !password_hash.empty() && SecretEqual(hashWith(salt, password), password_hash);
}

const Extension* Config::Ext(std::string_view n) const { return FindBy(extensions, &Extension::number, n); }
Extension* Config::Ext(std::string_view n) { return FindBy(extensions, &Extension::number, n); }
const Modem* Config::ModemCfg(std::string_view id) const { return FindBy(modems, &Modem::imei, id); }
Modem* Config::ModemCfg(std::string_view id) { return FindBy(modems, &Modem::imei, id); }
const store::ModemGroup* Config::ModemGroup(std::string_view id) const {
  return FindBy(modem_groups, &store::ModemGroup::id, id);
}
store::ModemGroup* Config::ModemGroup(std::string_view id) {
  return FindBy(modem_groups, &store::ModemGroup::id, id);
}
const RingGroup* Config::Group(std::string_view id) const { return FindBy(groups, &RingGroup::id, id); }
RingGroup* Config::Group(std::string_view id) { return FindBy(groups, &RingGroup::id, id); }
const Queue* Config::QueueByID(std::string_view id) const { return FindBy(queues, &Queue::id, id); }
Queue* Config::QueueByID(std::string_view id) { return FindBy(queues, &Queue::id, id); }
const IVR* Config::IVRByID(std::string_view id) const { return FindBy(ivrs, &IVR::id, id); }
IVR* Config::IVRByID(std::string_view id) { return FindBy(ivrs, &IVR::id, id); }
const Sound* Config::SoundByID(std::string_view id) const { return FindBy(sounds, &Sound::id, id); }
Sound* Config::SoundByID(std::string_view id) { return FindBy(sounds, &Sound::id, id); }

const Extension* Config::ExtByLogin(std::string_view login) const {
  const std::string key = base::ToLower(base::TrimSpace(login));
  if (key.empty()) return nullptr;
  for (const Extension& e : extensions) {
    if (e.web.enabled && base::ToLower(e.web.login) == key) return &e;
  }
  return nullptr;
}

bool Config::CheckPassword(std::string_view password) const {
  const std::string& stored = admin.password_hash;
  if (stored.empty()) return false;
  if (stored.starts_with(kPBKDF2Form)) return CheckPBKDF2(stored, password);
  return SecretEqual(hashWith(admin.salt, password), stored);
}

bool Config::CheckAdmin(std::string_view login, std::string_view password) const {
  return CheckPassword(password) && base::EqualFold(base::TrimSpace(login), admin.login);
}

std::vector<Modem> Config::LinesFor(std::string_view number) const {
  std::vector<std::string_view> ids;
  if (const Extension* e = Ext(number)) {
    for (const std::string& entry : e->modems) {
      if (!std::string_view(entry).starts_with(kGroupRef)) {
        ids.push_back(entry);
        continue;
      }
      if (const store::ModemGroup* g = ModemGroup(std::string_view(entry).substr(kGroupRef.size()))) {
        ids.insert(ids.end(), g->modems.begin(), g->modems.end());
      }
    }
  }
  std::vector<Modem> out;
  std::set<std::string_view> kept;
  auto keep = [&](const Modem& m) {
    if (m.enabled && m.allow_out && kept.insert(m.imei).second) out.push_back(m);
  };
  if (!ids.empty()) {
    for (std::string_view id : ids) {
      if (const Modem* m = ModemCfg(id)) keep(*m);
    }
    return out;
  }
  for (const Modem& m : modems) keep(m);
  return out;
}

std::pair<std::string, std::string> Config::FeatureNumber(std::string_view number) const {
  if (!number.empty()) {
    for (const RingGroup& g : groups) {
      if (g.number == number) return {"group", g.id};
    }
    for (const Queue& q : queues) {
      if (q.number == number) return {"queue", q.id};
    }
  }
  return {};
}

Perms Config::ExtPerms(std::string_view number) const {
  if (!number.empty() && number == admin.ext) return FullPerms();
  if (const Extension* e = Ext(number)) return e->web.perms;
  return Perms{};
}

}  // namespace orbalt::store
