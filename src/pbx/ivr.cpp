// Voice menus: a greeting, the caller's key, an extension dialled directly, and the destination
// of the chosen option.
#include <algorithm>
#include <string>
#include <vector>

#include "media/tones.h"
#include "pbx/call.h"

namespace orbalt::pbx {
namespace {

using namespace std::chrono_literals;

constexpr auto kDefaultTimeout = 5s;
// How long direct dialling waits for the next key of an extension number.
constexpr auto kInterDigit = 2s;
// The longest key string direct dialling still extends.
constexpr std::size_t kMaxDialed = 5;
// 0.2 s of the busy tone: what an invalid key sounds like.
constexpr std::size_t kInvalidToneBytes = 3200;

const PCM& invalidTone() {
  static const PCM tone = [] {
    PCM busy = media::Busy();
    busy.resize(std::min(busy.size(), kInvalidToneBytes));
    return busy;
  }();
  return tone;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

bool Call::runIVR(int depth, const store::IVR& cfgMenu) {
  auto p = p_.lock();
  if (!p) return false;
  // A change of the configuration does not reach a caller already in the menu.
  const store::IVR menu = cfgMenu;
  std::vector<std::string> exts;
  for (const auto& e : p->config()->extensions) exts.push_back(e.number);

  addPath("Меню «" + menu.name + "»");
  if (!answerGSM()) return false;
  setState("меню «" + menu.name + "»");
  const auto greeting = p->sound(menu.greeting);
  const std::chrono::nanoseconds timeout = menu.timeout <= 0 ? kDefaultTimeout : std::chrono::seconds(menu.timeout);
  const std::int64_t rounds = std::max<std::int64_t>(menu.repeats, 0) + 1;

  const auto isExt = [&](std::string_view s) { return std::ranges::find(exts, s) != exts.end(); };
  const auto extBegins = [&](std::string_view s) {
    return std::ranges::any_of(exts, [s](const std::string& e) { return startsWith(e, s); });
  };
  const auto longerExtBegins = [&](std::string_view s) {
    return std::ranges::any_of(exts, [s](const std::string& e) { return e.size() > s.size() && startsWith(e, s); });
  };
  const auto option = [&](std::string_view s) -> const store::IVROption* {
    const auto it = std::ranges::find_if(menu.options, [s](const store::IVROption& o) { return o.digit == s; });
    return it == menu.options.end() ? nullptr : &*it;
  };

  for (std::int64_t round = 0; round < rounds; ++round) {
    if (isGone()) return false;
    drainDigits();
    char key = greeting ? playWait(*greeting, true) : 0;
    if (key == 0) key = waitDigit(timeout);
    if (isGone()) return false;
    if (key == 0) continue;

    std::string s(1, key);
    if (menu.direct_dial) {
      while (s.size() <= kMaxDialed && extBegins(s)) {
        if (isExt(s) && !longerExtBegins(s)) break;
        const char next = waitDigit(kInterDigit);
        if (next == 0) break;
        s.push_back(next);
      }
      // A single key that is also an option's digit stays a menu choice.
      if (s.size() >= 2 || (isExt(s) && !option(s))) {
        if (isExt(s)) {
          addPath("Набрал " + s);
          return goDest("ext", s, depth + 1);
        }
        s.resize(1);
      }
    }

    if (const auto* o = option(s)) {
      addPath("Нажал " + s);
      setState("");
      return goDest(o->dest.type, o->dest.id, depth + 1);
    }
    if (!menu.invalid.type.empty()) {
      addPath("Неверный выбор");
      return goDest(menu.invalid.type, menu.invalid.id, depth + 1);
    }
    playWait(invalidTone(), false);
  }

  if (menu.no_input.type.empty()) return false;
  addPath("Нет выбора");
  return goDest(menu.no_input.type, menu.no_input.id, depth + 1);
}

}  // namespace orbalt::pbx
