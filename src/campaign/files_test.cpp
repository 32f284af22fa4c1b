#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <thread>

#include "base/files.h"
#include "campaign/testing/test_support.h"
#include "vault/file.h"
#include "vault/key.h"
#include "vault/testing.h"

namespace orbalt::campaign {
namespace {

using namespace std::chrono_literals;

class FilesTest : public ManagerTest {
 protected:
  // The manager's saver still writes with the data key: it stops before the key goes.
  void TearDown() override {
    if (m) m->Close();
    vault::ClearActiveKeyForTesting();
  }

  std::filesystem::path File(const std::string& id) const { return dir / "campaigns" / ("sms_" + id + ".json"); }
  // The campaign as its file holds it now.
  SMSCampaign Stored(const std::string& id) const {
    SMSCampaign c;
    auto data = vault::ReadFile(File(id));
    EXPECT_TRUE(data) << File(id);
    if (data) {
      EXPECT_TRUE(base::json::Decode(*data, c));
    }
    return c;
  }
};

TEST_F(FilesTest, AChangeIsSavedWithinATickAndCloseSavesTheLast) {
  auto a = AddLine("a", "A", Limits(0, 0));
  Start();
  const std::string id = m->CreateSMS(Campaign({"100001", "100002"}, 61))->ID;
  ASSERT_TRUE(m->SMSControl(id, "start"));
  ASSERT_TRUE(AwaitWaiting(2));
  ASSERT_TRUE(clock.AwaitSettled());
  ASSERT_EQ(a->took().size(), 1u);
  EXPECT_EQ(Stored(id).State, "draft");  // written at creation only, so far
  clock.Advance(2s);
  ASSERT_TRUE(clock.AwaitSettled());
  EXPECT_EQ(Stored(id).State, "running");
  EXPECT_EQ(Stored(id).Items[0].Status, "sent");

  // The saver runs at 60 s (the ticks between were missed), the line's pause ends at 61 s.
  clock.Advance(58s);
  ASSERT_TRUE(clock.AwaitSettled());
  clock.Advance(1s);
  ASSERT_TRUE(clock.AwaitSettled());
  ASSERT_EQ(a->took().size(), 2u);
  // Finished just now: the saver has not run since; Close writes it, with its state.
  EXPECT_EQ(Stored(id).Items[1].Status, "pending");
  m->Close();
  EXPECT_EQ(Stored(id).Items[1].Status, "sent");
  EXPECT_EQ(Stored(id).State, "done");
}

TEST_F(FilesTest, CloseFinishesASendAndKeepsTheCampaignRunning) {
  auto [a, id] = StartHeld({"100001", "100002"});
  std::thread closer([&] { m->Close(); });
  ASSERT_TRUE(testutil::Eventually([&] { return !clock.Waiters(); }));  // the saver has stopped
  a->Unhold();
  closer.join();
  const SMSCampaign stored = Stored(id);
  EXPECT_EQ(stored.State, "running");
  EXPECT_EQ(stored.Items[0].Status, "sent");
  EXPECT_EQ(stored.Items[1].Status, "pending");
  EXPECT_EQ(a->took().size(), 1u);

  // The next start resumes it.
  m.reset();
  Start();
  ASSERT_TRUE(StepUntil([&] { return State(id) == "done"; }));
  EXPECT_EQ(a->took().size(), 2u);
  EXPECT_EQ(a->took()[1].number, "100002");
}

TEST_F(FilesTest, EncryptedFilesLoadOnlyWithTheKey) {
  vault::SetActive(vault::RandomKey());
  AddLine("a", "A", Limits(0, 0))->ready = false;
  Start();
  auto made = m->CreateSMS(Campaign({"100001"}));
  ASSERT_TRUE(made);
  ASSERT_TRUE(vault::IsEncrypted(File(made->ID)));
  Restart();
  ASSERT_TRUE(m->SMSGet(made->ID));
  EXPECT_EQ(*m->SMSGet(made->ID), *made);

  m->Close();
  m.reset();
  vault::ClearActiveKeyForTesting();
  const std::string before = base::ReadWholeFile(File(made->ID)).value();
  Start();
  EXPECT_FALSE(m->SMSGet(made->ID));
  m->Close();
  EXPECT_EQ(base::ReadWholeFile(File(made->ID)).value(), before);
}

TEST_F(FilesTest, OnlyFilesNamedByTheirOwnIDAreLoaded) {
  const auto folder = dir / "campaigns";
  auto campaign = [](const std::string& id) {
    return R"({"id":")" + id + R"(","name":"x","created":"2026-12-01T10:00:00Z","template":"t","state":"paused",)"
           R"("items":[{"number":"100001","status":"sent","sms_id":"aaaaaaaaaa"}]})";
  };
  const std::map<std::string, std::string> files = {
      {"sms_0123456789.json", campaign("../../escape")},
      {"sms_ABCDEF0123.json", campaign("ABCDEF0123")},
      {"sms_abcdef01234.json", campaign("abcdef01234")},
      {"sms_abcdef0123.json.bak", campaign("abcdef0123")},
      {"other.json", campaign("0000000000")},
      {"sms_bbbbbbbbbb.json", "{not json"},
      {"sms_cccccccccc.json", campaign("dddddddddd")},
  };
  ASSERT_TRUE(base::MakeDirs(folder));
  for (const auto& [name, content] : files) ASSERT_TRUE(vault::WriteFileAtomic(folder / name, content));
  ASSERT_TRUE(vault::WriteFileAtomic(folder / "sms_0a0a0a0a0a.json", campaign("0a0a0a0a0a")));
  ASSERT_TRUE(vault::WriteFileAtomic(
      folder / "dial_1b1b1b1b1b.json",
      R"({"id":"1b1b1b1b1b","name":"d","state":"paused","items":[{"number":"1","status":"calling","attempts":2}]})"));
  AddLine("a", "A", Limits(0, 0));
  Start();
  // A call cut off by the exit is made again; its attempt counts.
  auto dial = ManagerTestPeer::dial(*m, "1b1b1b1b1b");
  ASSERT_TRUE(dial);
  EXPECT_EQ(dial->Items[0].Status, "pending");
  EXPECT_EQ(dial->Items[0].Attempts, 2);
  const auto list = m->SMSList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, "0a0a0a0a0a");
  // A sent item's report is matched again, whether or not the campaign asked for reports.
  m->Delivered("aaaaaaaaaa", true);
  EXPECT_EQ(m->SMSGet("0a0a0a0a0a")->Items[0].Status, "delivered");
  // Everything else is left as it was, even by a purge of all.
  EXPECT_EQ(m->Purge({}, {}, false), 2);
  m->Close();
  for (const auto& [name, content] : files) EXPECT_EQ(base::ReadWholeFile(folder / name).value_or(""), content) << name;
  EXPECT_FALSE(std::filesystem::exists(folder / "sms_0a0a0a0a0a.json"));
  EXPECT_FALSE(std::filesystem::exists(folder / "dial_1b1b1b1b1b.json"));
  EXPECT_FALSE(std::filesystem::exists(dir.Path().parent_path() / "escape"));
}

TEST_F(FilesTest, DeletionsRacingTheSaverLeaveNoFile) {
  AddLine("a", "A", Limits(0, 0))->ready = false;
  Start();
  std::atomic<bool> done{false};
  std::thread saver([&] {
    while (!done) m->flush();
  });
  for (int i = 0; i < 100; ++i) {
    const std::string id = m->CreateSMS(Campaign({"100001"}))->ID;
    ASSERT_TRUE(m->SMSControl(id, "pause"));
    ASSERT_TRUE(m->SMSControl(id, i % 2 == 0 ? "stop" : "pause"));
    if (i % 3 == 0) {
      ASSERT_EQ(m->Purge({}, {}, false), 1);
    } else {
      ASSERT_TRUE(m->SMSControl(id, "delete"));
    }
  }
  done = true;
  saver.join();
  m->Close();
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir / "campaigns")) left.push_back(e.path().filename());
  EXPECT_THAT(left, ::testing::IsEmpty());
}

TEST_F(FilesTest, ARestartKeepsReportsAndLimits) {
  auto a = AddLine("a", "A", Limits(0, 2));
  Start();
  const std::string id = m->CreateSMS(Campaign({"100001"}))->ID;  // reports off
  ASSERT_TRUE(m->SMSControl(id, "start"));
  ASSERT_TRUE(StepUntil([&] { return State(id) == "done"; }));
  clock.Advance(1s);  // the campaign's pause on the line
  ASSERT_TRUE(m->SendOne("", "100002", "t", false, "admin"));
  EXPECT_FALSE(m->SendOne("", "100003", "t", false, "admin"));
  const std::string smsID = m->SMSGet(id)->Items[0].SMSID;

  // A new process: a new SMS log, whose table of waiting parts is empty.
  m->Close();
  m.reset();
  sms = store::NewSMSLog(dir / "sms");
  Start();
  EXPECT_EQ(sms->Report("a", 1, true, false), "");
  m->Delivered(smsID, true);
  EXPECT_EQ(m->SMSGet(id)->Items[0].Status, "delivered");
  // The line stays at its daily limit until its first message is a day old.
  EXPECT_FALSE(m->SendOne("", "100003", "t", false, "admin"));
  clock.Advance(24h - 1s);
  EXPECT_FALSE(m->SendOne("", "100003", "t", false, "admin"));
  clock.Advance(1s);
  EXPECT_TRUE(m->SendOne("", "100003", "t", false, "admin"));
}

}  // namespace
}  // namespace orbalt::campaign
