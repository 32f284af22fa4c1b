#include "store/notes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/testutil/temp_dir.h"
#include "vault/file.h"
#include "vault/key.h"
#include "vault/testing.h"
#include "vault/testing/test_support.h"

namespace orbalt::store {
namespace {

namespace fs = std::filesystem;
using base::Time;

Sticky Note(std::string text) {
  Sticky n;
  n.text = std::move(text);
  n.color = "#A0b0C0";
  n.x = 10;
  n.y = 20;
  n.w = 200;
  n.h = 150;
  n.z = 3;
  return n;
}

TEST(ClampNote, HoldsEveryFieldToItsLimits) {
  struct Case {
    const char* name;
    Sticky in;
    Sticky want;
  };
  auto with = [](auto change) {
    Sticky n = Note("t");
    change(n);
    return n;
  };
  const std::string maxText = std::string(kMaxNoteRunes - 1, 'a') + "я";
  const Case cases[] = {
      {"within limits", Note("t"), Note("t")},
      {"invalid UTF-8 removed", with([](Sticky& n) { n.text = "a\xff" "b\xc3" "c\xe2\x82"; }),
       with([](Sticky& n) { n.text = "abc"; })},
      {"cut to 20000 code points", with([&](Sticky& n) { n.text = maxText + "ё"; }),
       with([&](Sticky& n) { n.text = maxText; })},
      {"cut after removing invalid bytes",
       with([&](Sticky& n) { n.text = "\xff\xfe" + maxText; }), with([&](Sticky& n) { n.text = maxText; })},
      {"colour without #", with([](Sticky& n) { n.color = "fff3a3"; }),
       with([](Sticky& n) { n.color = "#fff3a3"; })},
      {"colour with a bad digit", with([](Sticky& n) { n.color = "#12345g"; }),
       with([](Sticky& n) { n.color = "#fff3a3"; })},
      {"colour too long", with([](Sticky& n) { n.color = "#1234567"; }),
       with([](Sticky& n) { n.color = "#fff3a3"; })},
      {"low size and position", with([](Sticky& n) { n.w = 50; n.h = -1; n.x = -10; n.y = 0; n.z = -5; }),
       with([](Sticky& n) { n.w = 140; n.h = 100; n.x = 0; n.y = 0; n.z = 0; })},
      {"high size and position",
       with([](Sticky& n) { n.w = 1601; n.h = 5000; n.x = 6001; n.y = 1 << 20; n.z = (std::int64_t{1} << 30) + 1; }),
       with([](Sticky& n) { n.w = 1600; n.h = 1600; n.x = 6000; n.y = 6000; n.z = std::int64_t{1} << 30; })},
  };
  for (const auto& c : cases) {
    Sticky got = c.in;
    clampNote(got);
    EXPECT_TRUE(got == c.want) << c.name;
  }
}

TEST(Stickies, OwnersAreCheckedBeforeAnyFileIsTouched) {
  testutil::TempDir tmp;
  auto store = OpenStickies(tmp.Path());
  EXPECT_TRUE(fs::is_directory(tmp / "notes"));
  tmp.Write("secret.json", "[]");
  for (const std::string& owner : std::vector<std::string>{
           "", std::string(33, '1'), "../secret", "a/b", "..", "10 1", "Аня", "1.json"}) {
    auto l = store->List(owner);
    ASSERT_FALSE(l) << owner;
    EXPECT_EQ(l.error().Message(), "неверный номер");
    EXPECT_EQ(store->Save(owner, Note("x")).error().Message(), "неверный номер");
    EXPECT_EQ(store->Delete(owner, "x").error().Message(), "неверный номер");
  }
  EXPECT_EQ(fs::directory_iterator(tmp / "notes"), fs::directory_iterator()) << "nothing written";
  EXPECT_TRUE(store->List(std::string(32, 'z')));
  EXPECT_TRUE(store->List("Op_1-a"));
}

TEST(Stickies, ListIsNeverNull) {
  testutil::TempDir tmp;
  auto store = OpenStickies(tmp.Path());
  tmp.Write("notes/101.json", "null");
  tmp.Write("notes/102.json", " \n");
  for (const char* owner : {"100", "101", "102"}) {
    auto l = store->List(owner);
    ASSERT_TRUE(l) << owner;
    EXPECT_TRUE(l->empty());
    EXPECT_EQ(base::json::Encode(*l), "[]") << owner;
  }
  auto bad = tmp.Write("notes/103.json", R"({"id":"x"})");
  auto r = store->List("103");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with(bad.string() + ": ")) << r.error().Message();
}

TEST(Stickies, SaveAddsAndUpdates) {
  testutil::TempDir tmp;
  auto store = OpenStickies(tmp.Path());
  const Time before = Time::Now();
  auto first = store->Save("101", Note("первая"));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->id.size(), 10u);
  EXPECT_EQ(first->created, first->updated);
  EXPECT_FALSE(first->created.Before(before));
  auto second = store->Save("101", Note("вторая"));
  ASSERT_TRUE(second);
  EXPECT_NE(second->id, first->id);

  Sticky change = *first;
  change.text = "изменена";
  change.w = 9999;
  change.created = Time::Date(2000, 1, 1);  // a browser cannot move the creation time
  auto updated = store->Save("101", change);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->created, first->created);
  EXPECT_FALSE(updated->updated.Before(first->updated));
  EXPECT_EQ(updated->w, 1600);

  auto list = store->List("101");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], *updated);
  EXPECT_EQ((*list)[1], *second);

  // Compact JSON, keys in order, owner-only.
  auto raw = base::ReadWholeFile(tmp / "notes/101.json").value();
  EXPECT_TRUE(raw.starts_with(R"([{"id":")" + updated->id +
                              R"(","text":"изменена","color":"#A0b0C0","x":10,"y":20,"w":1600,"h":150,"z":3,"created":")"))
      << raw;
  struct stat st{};
  ASSERT_EQ(::stat((tmp / "notes/101.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, base::kFileMode);

  EXPECT_TRUE(store->List("102")->empty()) << "owners are apart";
}

TEST(Stickies, UnknownIdIsRefusedAndNothingWritten) {
  testutil::TempDir tmp;
  auto store = OpenStickies(tmp.Path());
  ASSERT_TRUE(store->Save("101", Note("a")));
  const auto before = base::ReadWholeFile(tmp / "notes/101.json").value();
  Sticky n = Note("b");
  n.id = "0000000000";
  auto r = store->Save("101", n);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "заметка не найдена");
  EXPECT_EQ(base::ReadWholeFile(tmp / "notes/101.json").value(), before);
  EXPECT_FALSE(fs::exists(tmp / "notes/102.json"));
  EXPECT_FALSE(store->Save("102", n));
}

TEST(Stickies, AtMost300Notes) {
  testutil::TempDir tmp;
  auto store = OpenStickies(tmp.Path());
  {
    auto lock = store->Lock();
    base::List<Sticky> many;
    for (std::size_t i = 0; i < kMaxNotes; ++i) {
      Sticky n = Note("n" + std::to_string(i));
      n.id = "id" + std::to_string(i);
      many.push_back(n);
    }
    ASSERT_TRUE(store->saveLocked("101", many));
  }
  auto r = store->Save("101", Note("one too many"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "слишком много заметок");

  Sticky existing = Note("still fine");
  existing.id = "id299";
  ASSERT_TRUE(store->Save("101", existing));
  ASSERT_TRUE(store->Delete("101", "id0"));
  EXPECT_TRUE(store->Save("101", Note("room again")));
  EXPECT_EQ(store->List("101")->size(), kMaxNotes);
}

TEST(Stickies, DeleteRewritesWithoutTheNote) {
  testutil::TempDir tmp;
  auto store = OpenStickies(tmp.Path());
  auto a = store->Save("101", Note("a")).value();
  auto b = store->Save("101", Note("b")).value();
  ASSERT_TRUE(store->Delete("101", a.id));
  EXPECT_EQ(store->List("101").value(), base::List<Sticky>{b});
  const auto before = base::ReadWholeFile(tmp / "notes/101.json").value();
  ASSERT_TRUE(store->Delete("101", "unknown"));
  EXPECT_EQ(base::ReadWholeFile(tmp / "notes/101.json").value(), before);
  ASSERT_TRUE(store->Delete("102", "unknown"));  // an owner without notes
  EXPECT_TRUE(store->List("102")->empty());
}

TEST(Stickies, ReadAndWriteErrorsAreReturned) {
  testutil::TempDir tmp;
  auto store = OpenStickies(tmp.Path());
  fs::create_directory(tmp / "notes/101.json");  // a folder where the file should be
  EXPECT_FALSE(store->List("101"));
  EXPECT_FALSE(store->Save("101", Note("a")));
  EXPECT_FALSE(store->Delete("101", "a"));

  auto gone = Stickies(tmp / "missing");
  EXPECT_TRUE(gone.List("101")->empty());
  EXPECT_FALSE(gone.Save("101", Note("a")));
}

TEST(Stickies, ConcurrentSavesAreNotLost) {
  testutil::TempDir tmp;
  auto store = OpenStickies(tmp.Path());
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) EXPECT_TRUE(store->Save("101", Note("n")));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(store->List("101")->size(), 40u);
}

using StickiesWithKey = vault::test::WithActiveKey;

TEST_F(StickiesWithKey, FilesAreEncrypted) {
  testutil::TempDir tmp;
  auto store = OpenStickies(tmp.Path());
  ASSERT_TRUE(store->Save("101", Note("секрет")));
  EXPECT_TRUE(vault::IsEncrypted(tmp / "notes/101.json"));
  auto list = store->List("101");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].text, "секрет");
}

}  // namespace
}  // namespace orbalt::store
