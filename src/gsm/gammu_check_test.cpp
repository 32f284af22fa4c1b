// Our PDUs checked against python-gammu, an independent implementation: it must read every part
// we send as we meant it, and we must read the deliver PDUs and status reports it makes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/testutil/command.h"
#include "base/testutil/temp_dir.h"
#include "gsm/assembler.h"
#include "gsm/pdu.h"

namespace orbalt::gsm {
namespace {

std::string Repeated(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(GammuCheck, BothWays) {
  struct Case {
    std::string number, want;  // as passed, as gammu must read it
    std::string text;
    bool ucs2;
  } cases[] = {
      {"+79161234567", "+79161234567", "", false},
      {"89161234567", "89161234567", "Привет", true},
      {"+7 916 123-45-67", "+79161234567", "Braces {}, brackets [], \\ ^ ~ | € and a form feed \f.", false},
      {"0079161234567", "+79161234567", Repeated("x", 161), false},
      {"+79161234567", "+79161234567", Repeated("Здравствуйте. ", 10), true},
      {"+79161234567", "+79161234567", Repeated("Ж", 66) + "😀" + Repeated("ы", 80), true},
      {"+79161234567", "+79161234567", Repeated("0123456789", 153), false},
      {"+79161234567", "+79161234567", Repeated("Ж", 670), true},
      {"+79161234567", "+79161234567", "Only GSM letters, sent as UCS-2", true},
  };
  testutil::TempDir tmp;
  nlohmann::json ours = nlohmann::json::array();
  std::uint8_t ref = 200;
  for (const auto& c : cases) {
    const bool forced = c.ucs2 && Parts(c.text).second == false;
    auto parts = EncodeSubmit(c.number, c.text, false, ref, forced);
    ASSERT_TRUE(parts) << parts.error().Message();
    nlohmann::json hex = nlohmann::json::array();
    for (const auto& p : *parts) hex.push_back(p.Hex);
    ours.push_back({{"number", c.want}, {"text", c.text}, {"ucs2", c.ucs2}, {"ref", ref}, {"parts", hex}});
    ++ref;
  }
  tmp.Write("ours.json", ours.dump());

  const auto script = testutil::SourceDir() / "src/gsm/gammu_check.py";
  ASSERT_EQ(testutil::RunCommand("/usr/bin/python3 '" + script.string() + "' '" + tmp.Path().string() + "' 2>&1"),
            "ok\n");

  std::ifstream in(tmp / "theirs.json");
  const auto theirs = nlohmann::json::parse(in);
  std::mt19937 shuffle(7);
  Assembler assembler;
  ASSERT_EQ(theirs["deliver"].size(), 6u);
  for (const auto& msg : theirs["deliver"]) {
    const std::string text = msg["text"];
    SCOPED_TRACE(text.substr(0, 20) + " " + msg["bits"].dump());
    std::vector<Message> parts;
    for (const auto& p : msg["parts"]) {
      auto m = Decode(p["hex"].get<std::string>(), true);
      ASSERT_TRUE(m) << m.error().Message();
      EXPECT_EQ(m->Kind, KindDeliver);
      EXPECT_EQ(m->From, msg["number"].get<std::string>());
      EXPECT_EQ(m->Text, p["text"].get<std::string>());
      EXPECT_EQ(m->Ref, p["ref"]);
      EXPECT_EQ(m->Seq, p["seq"]);
      EXPECT_EQ(m->Total, p["total"]);
      parts.push_back(*m);
    }
    ASSERT_GT(parts.size(), 1u);
    std::ranges::shuffle(parts, shuffle);
    std::optional<Message> whole;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      whole = assembler.Add(parts[i], base::Time::FromUnix(0));
      EXPECT_EQ(whole.has_value(), i + 1 == parts.size());
    }
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->Text, text);
    EXPECT_EQ(whole->From, msg["number"].get<std::string>());
  }

  const auto& status = theirs["status"];
  auto report = Decode(status["hex"].get<std::string>(), true);
  ASSERT_TRUE(report) << report.error().Message();
  EXPECT_EQ(report->Kind, KindStatus);
  EXPECT_EQ(report->From, status["number"].get<std::string>());
  EXPECT_EQ(report->MR, status["mr"]);
  EXPECT_EQ(report->Status, status["status"]);
}

}  // namespace
}  // namespace orbalt::gsm
