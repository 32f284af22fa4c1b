#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>

#include "app/testing/modem_test_support.h"
#include "app/testing/test_support.h"
#include "base/testutil/command.h"
#include "base/testutil/temp_dir.h"
#include "campaign/campaign.h"

namespace orbalt::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

struct Submitted {
  std::string number, text;
};

// The recipients and texts of SMS-SUBMIT PDUs as python-gammu, an implementation of its own,
// reads them.
std::vector<Submitted> submitted(const std::vector<std::string>& pdus) {
  std::string cmd = "/usr/bin/python3 '" + (testutil::SourceDir() / "src/modem/gammu_sms.py").string() + "' submit";
  for (const auto& p : pdus) cmd += " " + p;
  std::vector<Submitted> out;
  std::istringstream in(testutil::RunCommand(cmd));
  for (std::string l; std::getline(in, l);) {
    if (l.empty()) continue;
    const auto j = nlohmann::json::parse(l);
    out.push_back({j["number"], j["text"]});
  }
  return out;
}

// The manager is built at start over the data folder's "campaigns", and Close saves what the
// saver has not written yet.
TEST_F(AppTest, CampaignsAreKeptInTheDataFolderAndSavedByClose) {
  Prepare();
  Start();
  campaign::SMSCampaign c;
  c.Name = "Акция";
  c.Template = "Текст";
  c.Items = {campaign::SMSItem{.Number = "+37491000001"}};
  auto made = app->camp().CreateSMS(c);
  ASSERT_TRUE(made) << made.error().Message();
  const auto file = dir / "campaigns" / ("sms_" + made->ID + ".json");
  ASSERT_TRUE(std::filesystem::exists(file));
  ASSERT_TRUE(app->camp().SMSControl(made->ID, "pause"));
  app->Close();
  campaign::SMSCampaign stored;
  ASSERT_TRUE(base::json::Decode(vault::ReadFile(file).value(), stored));
  EXPECT_EQ(stored.State, "paused");
}

// A campaign of 20 numbers with reports over two simulated modems, through the real pool: what
// the modems took, the items' statuses from the network's reports (which the simulator sends at
// once, often before the worker has recorded the send), a refused send, and the lines' pauses.
// The numbers are written as the lines send them, so that the modems' recipients are the items'.
TEST_F(PoolTest, SMSCampaignOverTwoModems) {
  const std::string imeis[] = {"861234567890123", "861234567890124"};
  const std::string names[] = {"Офис", "Склад"};
  modemsim::Modem* sims[2];
  store::Config cfg = SavableConfig();
  for (int i = 0; i < 2; ++i) {
    modemsim::Modem::Options o;
    o.id.IMEI = imeis[i];
    sims[i] = &Add(o);
    cfg.modems.push_back(Line(imeis[i], names[i]));
  }
  // The third send of the first modem is refused by the network.
  sims[0]->RefuseSend(3, "+CMS ERROR: 500");

  // Delivered, still trying, failed for good, in turn; the last two final, so that each
  // modem's last report is one the test can wait for.
  const std::uint8_t kinds[] = {0x00, 0x30, 0x41};
  campaign::SMSCampaign c;
  c.Name = "Акция";
  c.Template = "Здравствуйте, {имя}! Заказ {заказ} готов.";
  c.Columns = {"имя", "заказ"};
  c.DelayMin = c.DelayMax = 2;
  c.Report = true;
  std::map<std::string, std::uint8_t> status;
  for (int i = 0; i < 20; ++i) {
    campaign::SMSItem item;
    item.Number = "+37491" + std::to_string(100000 + i);
    item.Vars = {"Клиент " + std::to_string(i), std::to_string(5000 + i)};
    c.Items.push_back(item);
    const std::uint8_t st = i == 18 ? 0x00 : i == 19 ? 0x41 : kinds[i % 3];
    status[item.Number] = st;
    for (auto* sim : sims) sim->SetReport(item.Number, modemsim::Report{.status = st});
  }

  // The worker is a task of the application's own, busy sending before it first waits on the
  // clock: counted as woken from its first line on, so that the clock moves only while it waits.
  // Else the clock can pass the lines' pauses while it sends, and it then finds a free line every
  // time and never waits on the clock again.
  auto working = std::make_shared<std::promise<void>>();
  auto once = std::make_shared<std::once_flag>();
  logged = [this, working, once](std::string_view text) {
    if (text != "✉ Рассылка запущена") return;
    std::call_once(*once, [&] {
      clock.MarkBusy();
      working->set_value();
    });
  };
  StartPool(cfg);
  // Both lines open, their start-up over.
  ASSERT_TRUE(testutil::Eventually([&] { return pool().smsModems().size() == 2; }, 30s));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(sims[i]->WaitCommand("AT+CMGL=4"));
    ASSERT_TRUE(pool().get(imeis[i])->m->Ping());
  }
  auto made = app->camp().CreateSMS(c);
  ASSERT_TRUE(made);
  const std::string id = made->ID;
  ASSERT_TRUE(app->camp().SMSControl(id, "start"));
  ASSERT_EQ(working->get_future().wait_for(30s), std::future_status::ready);
  // Its first pair sent, it waits for the lines' pauses.
  ASSERT_TRUE(clock.AwaitSettled());
  auto state = [&] { return app->camp().SMSGet(id)->State; };
  // Two lines, a pause of 2 s: the tenth pair goes out at 18 s.
  for (int i = 0; i < 18 && state() != "done"; ++i) Advance(1s);
  ASSERT_EQ(state(), "done");

  // Every final report reaches its item; "still trying" leaves it "sent".
  auto want = [&](const campaign::SMSItem& item) -> std::string {
    if (item.Status == "error") return "error";
    const std::uint8_t st = status[item.Number];
    return st < 0x20 ? "delivered" : st >= 0x40 ? "failed" : "sent";
  };
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        const campaign::SMSCampaign now = *app->camp().SMSGet(id);
        for (const auto& item : now.Items) {
          if (item.Status != want(item)) return false;
        }
        return true;
      },
      30s));

  const campaign::SMSCampaign got = *app->camp().SMSGet(id);
  int errors = 0;
  std::map<std::string, std::vector<const campaign::SMSItem*>> byLine;
  for (const auto& item : got.Items) {
    SCOPED_TRACE(item.Number);
    byLine[item.Modem].push_back(&item);
    if (item.Status == "error") {
      ++errors;
      EXPECT_EQ(item.Modem, names[0]);
      EXPECT_THAT(item.Error, HasSubstr("+CMS ERROR: 500"));
      EXPECT_TRUE(WaitLogged("⚠ Рассылка «Акция»: " + item.Number + ": "));
    }
  }
  EXPECT_EQ(errors, 1);

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(names[i]);
    const auto& items = byLine[names[i]];
    // What the modem took, read by python-gammu, in order: each item's text filled in, to its
    // number.
    std::vector<std::pair<std::string, std::string>> want, took;
    for (const auto* item : items) {
      want.emplace_back(item->Number, "Здравствуйте, " + item->Vars[0] + "! Заказ " + item->Vars[1] + " готов.");
    }
    for (const auto& sub : submitted(sims[i]->PDUs())) took.emplace_back(sub.number, sub.text);
    EXPECT_THAT(took, ElementsAreArray(want));
    // Each line sends once its pause is over, after a refused message too.
    ASSERT_EQ(items.size(), 10u);
    for (std::size_t k = 0; k < items.size(); ++k) {
      EXPECT_EQ(items[k]->Time.RFC3339(), kWall.Add(2s * static_cast<int>(k)).RFC3339()) << items[k]->Number;
    }
  }

  // The SMS log says the same.
  const auto records = app->sms().Query(kWall, kWall.Add(1h), nullptr, 0);
  ASSERT_EQ(records.size(), 20u);
  for (const auto& rec : records) {
    const auto item = std::find_if(got.Items.begin(), got.Items.end(),
                                   [&](const campaign::SMSItem& i) { return i.SMSID == rec.id; });
    ASSERT_NE(item, got.Items.end());
    EXPECT_EQ(rec.status, item->Status) << rec.number;
    EXPECT_EQ(rec.campaign, id);
  }
}

}  // namespace
}  // namespace orbalt::app
