/*
 * Lists the places in a configuration that use a sound, scanning menus, queues, groups, modems,
 * working hours and caller lists in that order; an empty result means none of them refers to it.
 */
#include "app/sounds.h"

namespace orbalt::app {

std::vector<std::string> soundUsage(const store::Config& cfg, std::string_view id) {
  std::vector<std::string> out;
  // The type must match too, since the id of another type names something else, as in {"ext",
  // "101"}.
  auto plays = [id](const store::Dest& d) { return d.type == "play" && d.id == id; };
  for (const auto& m : cfg.ivrs) {
    const std::string label = "меню «" + m.name + "»";
    if (m.greeting == id) out.push_back(label);
    for (const auto& o : m.options) {
      // Labels repeat: a greeting and two options with this sound give three.
      if (plays(o.dest)) out.push_back(label);
    }
    if (plays(m.invalid)) out.push_back(label);
    if (plays(m.no_input)) out.push_back(label);
  }
  for (const auto& q : cfg.queues) {
    const std::string label = "очередь «" + q.name + "»";
    // Both fields matching still add one label; the timeout may add a second.
    if (q.moh == id || q.announce == id) out.push_back(label);
    if (plays(q.timeout)) out.push_back(label);
  }
  for (const auto& g : cfg.groups) {
    if (plays(g.fail)) out.push_back("группа «" + g.name + "»");
  }
  for (const auto& m : cfg.modems) {
    if (plays(m.inbound)) out.push_back("входящий маршрут модема");
  }
  if (cfg.hours.after_sound == id) out.push_back("нерабочее время");
  if (cfg.lists.black_sound == id) out.push_back("чёрный список");
  for (const auto& v : cfg.lists.vip) {
    if (plays(v.dest)) out.push_back("VIP-список");
  }
  return out;
}

}  // namespace orbalt::app
