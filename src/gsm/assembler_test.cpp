#include "gsm/assembler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace orbalt::gsm {
namespace {

using namespace std::chrono_literals;

const base::Time kT0 = base::Time::Date(2024, 5, 6, 7, 8, 9, 0, 3 * 3600);

Message Part(std::string from, int ref, int total, int seq, std::string text) {
  Message m;
  m.Kind = KindDeliver;
  m.From = std::move(from);
  m.Text = std::move(text);
  m.Time = kT0 + std::chrono::minutes(seq);  // tells the parts apart
  m.Ref = ref;
  m.Total = total;
  m.Seq = seq;
  return m;
}

TEST(Assembler, JoinsPartsInOrder) {
  Assembler a;
  EXPECT_FALSE(a.Add(Part("+7916", 9, 3, 3, "three"), kT0));
  EXPECT_FALSE(a.Add(Part("+7916", 9, 3, 1, "one "), kT0));
  auto whole = a.Add(Part("+7916", 9, 3, 2, "two "), kT0);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->Text, "one two three");
  EXPECT_EQ(whole->Total, 1);
  EXPECT_EQ(whole->Seq, 1);
  EXPECT_EQ(whole->Ref, 9);
  EXPECT_EQ(whole->From, "+7916");
  EXPECT_EQ(whole->Time, kT0 + 1min);  // part 1's time stamp
  EXPECT_EQ(a.Waiting(), 0u);
}

TEST(Assembler, NotAPart) {
  Assembler a;
  for (const auto& m : {Part("+7916", -1, 1, 1, "plain"), Part("+7916", 5, 1, 1, "single"),
                        Part("+7916", -1, 3, 2, "no reference")}) {
    auto out = a.Add(m, kT0);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->Text, m.Text);
    EXPECT_EQ(out->Seq, m.Seq);
  }
  EXPECT_EQ(a.Waiting(), 0u);
}

TEST(Assembler, SenderAndCountTellMessagesApart) {
  Assembler a;
  EXPECT_FALSE(a.Add(Part("+7916", 7, 2, 1, "a1"), kT0));
  EXPECT_FALSE(a.Add(Part("+7903", 7, 2, 2, "b2"), kT0));
  EXPECT_FALSE(a.Add(Part("+7916", 7, 3, 2, "c2"), kT0));
  EXPECT_EQ(a.Waiting(), 3u);
  auto b = a.Add(Part("+7903", 7, 2, 1, "b1"), kT0);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Text, "b1b2");
  auto first = a.Add(Part("+7916", 7, 2, 2, "a2"), kT0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Text, "a1a2");
  EXPECT_EQ(a.Waiting(), 1u);
}

TEST(Assembler, SecondCopyReplacesTheFirst) {
  Assembler a;
  EXPECT_FALSE(a.Add(Part("+7916", 1, 2, 1, "old"), kT0));
  EXPECT_FALSE(a.Add(Part("+7916", 1, 2, 1, "new"), kT0));
  auto whole = a.Add(Part("+7916", 1, 2, 2, "+two"), kT0);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->Text, "new+two");
}

TEST(Assembler, StrayPartNumberWaitsForTheRest) {
  Assembler a;
  EXPECT_FALSE(a.Add(Part("+7916", 1, 2, 5, "five"), kT0));
  EXPECT_FALSE(a.Add(Part("+7916", 1, 2, 1, "one"), kT0));
  auto whole = a.Add(Part("+7916", 1, 2, 2, "two"), kT0);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->Text, "onetwo");
}

TEST(Assembler, ExpireByAge) {
  Assembler a;
  EXPECT_FALSE(a.Add(Part("+7916", 3, 4, 2, "two"), kT0));
  EXPECT_FALSE(a.Add(Part("+7916", 3, 4, 3, "three"), kT0 + 50min));
  EXPECT_FALSE(a.Add(Part("+7903", 4, 2, 1, "later"), kT0 + 10min));
  EXPECT_TRUE(a.Expire(kT0 + 1h).empty());  // exactly an hour is not yet too old
  auto out = a.Expire(kT0 + 1h + 1s);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Text, "…twothree…");
  EXPECT_EQ(out[0].Time, kT0 + 2min);  // a copy of the lowest part present
  EXPECT_EQ(out[0].Total, 1);
  EXPECT_EQ(out[0].Seq, 1);
  EXPECT_EQ(out[0].From, "+7916");
  EXPECT_EQ(a.Waiting(), 1u);
  // A part of the given-up message that comes after all starts a new one.
  EXPECT_FALSE(a.Add(Part("+7916", 3, 4, 4, "four"), kT0 + 2h));
  out = a.Expire(kT0 + 2h);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Text, "later…");
  EXPECT_EQ(a.Waiting(), 1u);
}

TEST(Assembler, ExpireByCount) {
  Assembler a;
  for (int i = 0; i < 53; ++i) {
    EXPECT_FALSE(a.Add(Part("+7916", 100 - i, 3, 1, "m" + std::to_string(i)), kT0 + std::chrono::seconds(i)));
  }
  auto out = a.Expire(kT0 + 1min);
  ASSERT_EQ(out.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(out[i].Text, "m" + std::to_string(i) + "……");
    EXPECT_EQ(out[i].Ref, 100 - i);
  }
  EXPECT_EQ(a.Waiting(), Assembler::kMaxWaiting);
  EXPECT_TRUE(a.Expire(kT0 + 1min).empty());
}

TEST(Assembler, ExpireKeepsStrayParts) {
  Assembler a;
  EXPECT_FALSE(a.Add(Part("+7916", 1, 2, 4, "four"), kT0));
  EXPECT_FALSE(a.Add(Part("+7916", 1, 2, 1, "one"), kT0));
  auto out = a.Expire(kT0 + 2h);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Text, "one…four");
}

}  // namespace
}  // namespace orbalt::gsm
