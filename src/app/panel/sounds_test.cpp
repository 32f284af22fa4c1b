// Where the configuration plays a sound.
#include "app/panel/sounds.h"

#include <gmock/gmock.h>

namespace orbalt::app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A destination that plays the given sound, the one type soundUsage counts.
store::Dest Play(const char* id) { return {"play", id}; }

TEST(SoundUsage, EveryPlaceInOrder) {
  store::Config cfg;
  store::IVR menu;
  menu.name = "Главное";
  menu.greeting = "s1";
  // Option 2 has the right id but the type "ext", so it adds nothing: the greeting, options 1 and
  // 3 and the invalid choice make the four menu labels.
  menu.options = {{"1", Play("s1")}, {"2", {"ext", "s1"}}, {"3", Play("s1")}};
  menu.invalid = Play("s1");
  menu.no_input = Play("s2");
  cfg.ivrs = {menu};
  store::Queue q;
  q.name = "Продажи";
  q.moh = "s1";
  // The same sound as the music gives one label for both; the timeout adds the other.
  q.announce = "s1";
  q.timeout = Play("s1");
  cfg.queues = {q};
  store::RingGroup g;
  g.name = "Все";
  g.fail = Play("s1");
  cfg.groups = {g};
  store::Modem m;
  m.inbound = Play("s1");
  // The same line twice gives two equal labels, so repeats are not merged.
  cfg.modems = {m, m};
  cfg.hours.after_sound = "s1";
  cfg.lists.black_sound = "s1";
  cfg.lists.black = {{"+1", "", Play("s1")}};  // a black-list entry's own sound is not looked at
  cfg.lists.vip = {{"+2", "", Play("s1")}};

  EXPECT_THAT(soundUsage(cfg, "s1"),
              ElementsAre("меню «Главное»", "меню «Главное»", "меню «Главное»", "меню «Главное»", "очередь «Продажи»",
                          "очередь «Продажи»", "группа «Все»", "входящий маршрут модема", "входящий маршрут модема",
                          "нерабочее время", "чёрный список", "VIP-список"));
  // Found only through the menu's no-input destination, which "s1" does not use.
  EXPECT_THAT(soundUsage(cfg, "s2"), ElementsAre("меню «Главное»"));
  EXPECT_THAT(soundUsage(cfg, "s3"), IsEmpty());
}

// Fields that hold a bare id count without any "play" destination.
TEST(SoundUsage, GreetingAndOutOfHours) {
  store::Config cfg;
  store::IVR menu;
  menu.name = "Приветствие";
  menu.greeting = "abc";
  cfg.ivrs = {menu};
  cfg.hours.after_sound = "abc";
  EXPECT_THAT(soundUsage(cfg, "abc"), ElementsAre("меню «Приветствие»", "нерабочее время"));
}

}  // namespace
}  // namespace orbalt::app
