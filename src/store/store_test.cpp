/*
 * Runs the settings store against real temporary folders and checks three views of the same
 * settings: what a call returns, what Get gives afterwards and what config.json holds. The opening
 * tests write a document by hand and open it, to pin down defaults, migration and errors. The
 * update tests start from a store with known contents and pass change functions to Update, so that
 * refused changes, failed saves, reentry and parallel readers can be compared with a recorded
 * state. The last tests put a vault key in place, which is shared by the whole process and
 * therefore cleared after each of them.
 */
#include "store/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/testutil/temp_dir.h"
#include "store/testing/test_support.h"
#include "vault/file.h"
#include "vault/key.h"
#include "vault/testing.h"

namespace orbalt::store {
namespace {

namespace fs = std::filesystem;

using test::Fixture;

// Reads through the vault, so the result is the document's text whether the file is plain or
// encrypted. A failed read is recorded and gives an empty text, which lets the calling test go on
// to its own comparison.
std::string OnDisk(const fs::path& dir) {
  auto text = vault::ReadFile(dir / "config.json");
  EXPECT_TRUE(text) << text.error().Message();
  return text ? *text : std::string();
}

// The exact text a save is expected to leave in config.json, so tests can compare whole files and
// not just single fields.
std::string Indented(const Config& c) { return base::json::EncodeIndent(c, "", "  "); }

// A failed open is recorded without ending the test, and the Opened returned then holds no store.
// Tests that go on to use the store at length assert on it first.
Opened MustOpen(const fs::path& dir) {
  auto r = Store::Open(dir);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? std::move(*r) : Opened{};
}

// Even a change that edits nothing goes through the check and the save, so this is the way to
// force a write or a validation of the current settings.
base::Result<> NoChange(Config&) { return {}; }

TEST(StoreOpen, CreatesTheFolderAndTheDefaults) {
  testutil::TempDir tmp;
  const fs::path dir = tmp / "data";
  // The folder "data" does not exist yet; opening has to make it as well as the document and the
  // subfolders.
  Opened first = MustOpen(dir);
  ASSERT_TRUE(first.store);
  EXPECT_TRUE(first.created);
  for (const char* sub :
       {"sounds", "recordings", "cdr", "sms", "campaigns", "backups", "tmp", "files"}) {
    EXPECT_TRUE(fs::is_directory(dir / sub)) << sub;
  }
  const Config c = first.store->Get();
  EXPECT_EQ(c.extensions.size(), 3u);
  EXPECT_EQ(c.groups.size(), 1u);

  // Without a data key the document is plain, indented by two spaces, with no final newline.
  const std::string text = *base::ReadWholeFile(dir / "config.json");
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 4,\n  \"language\": \"hy\",\n  \"admin\": {\n    "))
      << text.substr(0, 80);
  EXPECT_EQ(text, Indented(c));

  // The same folder again: the document is found this time, so `created` is false and the settings
  // come from the file.
  Opened second = MustOpen(dir);
  EXPECT_FALSE(second.created);
  EXPECT_EQ(second.store->Get(), c);
  EXPECT_EQ(second.store->Dir(), dir);
}

TEST(StoreOpen, KeysTheDocumentLacksKeepTheirDefaults) {
  testutil::TempDir tmp;
  // Version 4 is the current one, so no migration runs and the test sees plain decoding over the
  // defaults.
  tmp.Write("config.json", R"({"version": 4, "network": {"sip_port": 5070}})");
  const Config c = MustOpen(tmp.Path()).store->Get();

  Config want = Default();
  want.extensions.SetNull();  // a document without extensions or groups has none
  want.groups.SetNull();
  // Objects are merged key by key: the other network settings are absent from the document and
  // keep their default values.
  want.network.sip_port = 5070;
  EXPECT_EQ(c, want);
  // Nothing was migrated, so nothing was written.
  EXPECT_EQ(OnDisk(tmp.Path()), R"({"version": 4, "network": {"sip_port": 5070}})");
}

TEST(StoreOpen, ListsTheDocumentHoldsReplaceTheDefaultsWhole) {
  testutil::TempDir tmp;
  tmp.Write("config.json", R"({"version": 4,
    "extensions": [{"number": "7"}],
    "crm": {"messengers": [{"id": "own", "name": "Своя", "phone_url": "a:b"}],
            "due_hours": {"high": 5}}})");
  // Unlike objects, lists and maps are not merged. If decoding reused the default elements in
  // place, fields missing from the document would show the default element's values.
  const Config c = MustOpen(tmp.Path()).store->Get();
  ASSERT_EQ(c.extensions.size(), 1u);
  EXPECT_EQ(c.extensions[0].password, "");  // not the default extension's
  EXPECT_FALSE(c.extensions[0].record);
  ASSERT_EQ(c.crm.messengers.size(), 1u);
  EXPECT_FALSE(c.crm.messengers[0].builtin);  // not the built-in it stands in place of
  EXPECT_EQ(c.crm.messengers[0].short_, "");
  // The map holds the one key that was written; no default priority is added beside it.
  EXPECT_EQ(c.crm.due_hours, (base::Map<std::int64_t>{{"high", 5}}));
}

TEST(StoreOpen, DocumentWithoutCRMGetsTheDefaultSection) {
  testutil::TempDir tmp;
  tmp.Write("config.json", R"({"version": 4})");
  EXPECT_EQ(MustOpen(tmp.Path()).store->Get().crm, DefaultCRM());  // manager_first true
}

TEST(StoreOpen, EmptiedDeadlinesStayEmptyAcrossRestarts) {
  testutil::TempDir tmp;
  // An empty map that is written out is a decision to have no deadlines, while an absent key means
  // the defaults.
  tmp.Write("config.json", R"({"version": 4, "crm": {"due_hours": {}}})");
  {
    auto s = MustOpen(tmp.Path()).store;
    EXPECT_TRUE(s->Get().crm.due_hours.empty());
    // Saving must write the empty map as {}. If the key were dropped, the next open would take it
    // for absent and bring the default deadlines back.
    ASSERT_TRUE(s->Update(NoChange));
  }
  EXPECT_NE(OnDisk(tmp.Path()).find("\"due_hours\": {}"), std::string::npos);
  const Config c = MustOpen(tmp.Path()).store->Get();
  EXPECT_TRUE(c.crm.due_hours.empty());
  EXPECT_FALSE(c.crm.due_hours.IsNull());
}

TEST(StoreOpen, OlderDocumentIsMigratedAndSavedAtOnce) {
  testutil::TempDir tmp;
  tmp.Write("config.json", Fixture("config_v2.json"));
  // No Update follows: opening alone must leave the migrated document in the file.
  auto s = MustOpen(tmp.Path()).store;
  EXPECT_EQ(s->Get().version, 4);
  EXPECT_EQ(OnDisk(tmp.Path()), Fixture("config_v2_migrated.json"));
}

TEST(StoreOpen, DocumentWithoutVersionIsNotMigrated) {
  testutil::TempDir tmp;
  // The text is kept to prove at the end that the file was left as it was, byte for byte.
  const std::string text = Fixture("config_noversion.json");
  tmp.Write("config.json", text);
  const Config c = MustOpen(tmp.Path()).store->Get();
  // An absent version keeps its default like any other absent key. The document therefore counts
  // as current, and the migration steps that would grant permissions or replace values do not run.
  EXPECT_EQ(c.version, 4);
  ASSERT_EQ(c.extensions.size(), 1u);
  EXPECT_EQ(c.extensions[0].web.perms, Perms{});  // no permissions granted
  EXPECT_EQ(c.extensions[0].web.login, "");
  EXPECT_EQ(c.alerts.sms_to, "+37491000000");  // not replaced
  EXPECT_FALSE(c.alerts.tray);
  EXPECT_EQ(OnDisk(tmp.Path()), text);
}

TEST(StoreOpen, LoadedDocumentIsNotValidated) {
  testutil::TempDir tmp;
  tmp.Write("config.json", R"({"version": 4, "network": {"sip_port": 0}})");
  auto s = MustOpen(tmp.Path()).store;
  EXPECT_EQ(s->Get().network.sip_port, 0);
  // Opening let port 0 through, but Update checks the whole configuration and not just what
  // changed, so even an empty change is refused until the port is corrected.
  auto r = s->Update(NoChange);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "неверный номер порта");
}

TEST(StoreOpen, Failures) {
  testutil::TempDir tmp;
  // The JSON breaks off after the comma. The message has to name the file, followed by the cause.
  const fs::path path = tmp.Write("config.json", R"({"version": 4,)");
  auto r = Store::Open(tmp.Path());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("файл настроек повреждён (" + path.string() + "): "))
      << r.error().Message();

  // Well-formed JSON with a value of the wrong type, a text for the version, counts as a damaged
  // document too.
  tmp.Write("config.json", R"({"version": "4"})");
  r = Store::Open(tmp.Path());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("файл настроек повреждён (")) << r.error().Message();

  // A read error other than a missing file comes back as it is, and nothing is created.
  fs::remove(path);
  // A folder in the place of the document makes the read fail although the path exists.
  fs::create_directory(path);
  r = Store::Open(tmp.Path());
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Message().starts_with("файл настроек повреждён")) << r.error().Message();
  EXPECT_TRUE(fs::is_directory(path));

  // A data folder that cannot be made.
  const fs::path file = tmp.Write("plain-file", "x");
  // The parent is a regular file, so no folder can be made below it.
  r = Store::Open(file / "data");
  EXPECT_FALSE(r);
}

// Gives each test a freshly created store together with its settings and file text as they were
// before the test began. Tests for refused changes compare against both.
class StoreUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    auto o = MustOpen(tmp_.Path());
    ASSERT_TRUE(o.store);
    s_ = o.store;
    // Known passwords, so that the document holds nothing random.
    auto r = s_->Update([](Config& c) {
      for (Extension& e : c.extensions) e.password = "secret-" + e.number;
      return base::Result<>{};
    });
    ASSERT_TRUE(r) << r.error().Message();
    // Recorded after the update above, so the baseline already contains the fixed passwords, such
    // as "secret-101" for extension 101.
    before_ = s_->Get();
    disk_ = OnDisk(tmp_.Path());
  }

  // The failure of `change`, after checking that it left no trace anywhere.
  std::string Refused(const Change& change) {
    // The comparison is with the state recorded in SetUp, so this fits only while no later change
    // has altered the contents; a saved NoChange does no harm. Should the change succeed by
    // mistake, the empty text returned also fails the caller's comparison with the expected
    // message.
    auto r = s_->Update(change);
    EXPECT_FALSE(r);
    EXPECT_EQ(s_->Get(), before_);
    EXPECT_EQ(OnDisk(tmp_.Path()), disk_);
    return r ? std::string() : r.error().Message();
  }

  testutil::TempDir tmp_;
  std::shared_ptr<Store> s_;
  Config before_;
  std::string disk_;
};

TEST_F(StoreUpdate, SavesAndReturnsTheNewConfiguration) {
  auto r = s_->Update([](Config& c) {
    c.owner.company = "ООО Ромашка";
    return base::Result<>{};
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->owner.company, "ООО Ромашка");
  // The returned configuration, the one in memory and the one in the file must be the same.
  EXPECT_EQ(*r, s_->Get());
  EXPECT_EQ(OnDisk(tmp_.Path()), Indented(*r));
}

TEST_F(StoreUpdate, ChangeErrorLeavesNoTrace) {
  EXPECT_EQ(Refused([](Config& c) -> base::Result<> {
              // Both edits are made before the error is returned, so the test would notice if the
              // function were working directly on the live settings.
              c.owner.company = "half-done";
              c.extensions.clear();
              return base::Fail("отменено");
            }),
            "отменено");
}

TEST_F(StoreUpdate, ValidationFailureLeavesNoTrace) {
  EXPECT_EQ(Refused([](Config& c) {
              c.owner.company = "x";
              // The function itself succeeds here; the refusal comes from the check that Update
              // makes after it, and the edit to the company has to disappear as well.
              c.network.rtp_min = 1;
              return base::Result<>{};
            }),
            "неверный диапазон RTP-портов");
}

TEST_F(StoreUpdate, OperatorPasswordsBecomeDigests) {
  EXPECT_EQ(Refused([](Config& c) {
              c.extensions[1].web.enabled = true;
              // Three characters, one below the minimum; the second attempt uses four and is just
              // long enough.
              c.extensions[1].web.new_password = "abc";
              return base::Result<>{};
            }),
            "номер 102: пароль программы оператора короче 4 символов");

  // Validation needs the digest, so it is made before the check.
  auto r = s_->Update([](Config& c) {
    c.extensions[1].web.enabled = true;
    // The blanks around the login are removed on the way in, leaving "Anna".
    c.extensions[1].web.login = "  Anna\t";
    c.extensions[1].web.new_password = "abcd";
    return base::Result<>{};
  });
  ASSERT_TRUE(r) << r.error().Message();
  const WebAccess& w = r->extensions[1].web;
  // The plain password is only a means of passing it in: after the update the field is empty, and
  // CheckWeb compares with the digest and salt instead.
  EXPECT_EQ(w.new_password, "");
  EXPECT_EQ(w.salt.size(), 32u);
  EXPECT_TRUE(w.CheckWeb("abcd"));
  EXPECT_EQ(w.login, "Anna");
  // Neither the field's name nor the password itself may reach the file.
  EXPECT_EQ(OnDisk(tmp_.Path()).find("new_password"), std::string::npos);
  EXPECT_EQ(OnDisk(tmp_.Path()).find("abcd"), std::string::npos);
}

TEST_F(StoreUpdate, ExtensionsAreSortedByNumber) {
  auto r = s_->Update([](Config& c) {
    c.extensions.clear();
    // Sorted as text these would come out as 1000, 109, 110, 20, 3; the expected order follows the
    // numeric value.
    for (const char* n : {"110", "20", "3", "1000", "109"}) {
      Extension e;
      e.number = n;
      e.password = "secret";
      c.extensions.push_back(e);
    }
    c.groups.clear();
    return base::Result<>{};
  });
  ASSERT_TRUE(r) << r.error().Message();
  std::vector<std::string> order;
  for (const Extension& e : s_->Get().extensions) order.push_back(e.number);
  EXPECT_EQ(order, (std::vector<std::string>{"3", "20", "109", "110", "1000"}));
}

TEST_F(StoreUpdate, CompletionIsSaved) {
  auto r = s_->Update([](Config& c) {
    // Update fills in what a change left out: the removed built-in messenger comes back at the end
    // of the list, and a ring time of 0 becomes 20.
    c.crm.messengers.pop_back();  // the built-in Skype
    c.crm.manager_ring = 0;
    return base::Result<>{};
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->crm.messengers.back().id, "skype");
  EXPECT_EQ(r->crm.manager_ring, 20);
  // The filled-in values must be in the file too, not just in the returned copy.
  EXPECT_EQ(OnDisk(tmp_.Path()), Indented(*r));
}

TEST_F(StoreUpdate, FailedSaveKeepsTheOldConfiguration) {
  const fs::path path = tmp_ / "config.json";
  fs::remove(path);
  fs::create_directory(path);  // the new file cannot take its place
  auto r = s_->Update([](Config& c) {
    c.owner.company = "не сохранено";
    return base::Result<>{};
  });
  EXPECT_FALSE(r);
  // Settings that could not be saved must not take effect in memory, or a restart would silently
  // undo them.
  EXPECT_EQ(s_->Get(), before_);
  EXPECT_TRUE(fs::is_directory(path));
  // The failed attempt must clean up after itself and leave no temporary file behind.
  for (const auto& entry : fs::directory_iterator(tmp_.Path())) {
    EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
  }

  // Once the file can be written again, the next change is saved over the old configuration,
  // without the one that failed.
  fs::remove(path);
  ASSERT_TRUE(s_->Update([](Config& c) {
    c.owner.phone = "+374 10 000000";
    return base::Result<>{};
  }));
  // Opening the folder anew shows what was really written, independent of the first store's
  // memory.
  const Config reread = MustOpen(tmp_.Path()).store->Get();
  EXPECT_EQ(reread.owner.company, "");
  EXPECT_EQ(reread.owner.phone, "+374 10 000000");
}

TEST_F(StoreUpdate, GenerationRisesOnlyForASavedChange) {
  // SetUp has already saved a change, so the test counts from the current value and assumes no
  // fixed one.
  const std::uint64_t g = s_->Generation();
  // What counts is the save, not a difference in content: an empty change raises the number by
  // one.
  ASSERT_TRUE(s_->Update(NoChange));
  EXPECT_EQ(s_->Generation(), g + 1);

  Refused([](Config&) -> base::Result<> { return base::Fail("отменено"); });
  Refused([](Config& c) {
    c.network.rtp_min = 1;
    return base::Result<>{};
  });
  EXPECT_EQ(s_->Generation(), g + 1) << "a refused change";

  const fs::path path = tmp_ / "config.json";
  fs::remove(path);
  fs::create_directory(path);
  EXPECT_FALSE(s_->Update(NoChange));
  EXPECT_EQ(s_->Generation(), g + 1) << "a change that could not be saved";

  fs::remove(path);
  // Two refusals and one failed save lie between, yet this is only the second saved change since
  // `g` was read, hence g + 2.
  ASSERT_TRUE(s_->Update(NoChange));
  EXPECT_EQ(s_->Generation(), g + 2);
}

TEST_F(StoreUpdate, CopiesAreTheirOwn) {
  // Editing the copy, including the lists inside it, must not reach the store's own settings.
  Config got = s_->Get();
  got.extensions[0].name = "чужое";
  got.crm.messengers.clear();
  EXPECT_EQ(s_->Get(), before_);
}

// A reader that asks while a change is being made waits for its outcome: the new configuration
// after a successful save, the old one after a failed save.
TEST_F(StoreUpdate, ReaderDuringAChangeSeesOnlyTheOutcome) {
  // The first round lets the save through; the second puts a folder in the document's place so
  // that it fails.
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    const fs::path path = tmp_ / "config.json";
    if (fail) {
      fs::remove(path);
      fs::create_directory(path);
    }
    const Config old = s_->Get();
    Config seen;
    // Declared outside the change function, because the thread has to outlive it.
    std::jthread reader;
    auto r = s_->Update([&](Config& c) {
      c.owner.company = "первое";
      // Started between the two edits, so that a read of unfinished settings would be possible if
      // Get did not wait. Joining inside the function would hang: the reader waits for the very
      // update that would be waiting for it.
      reader = std::jthread([&] { seen = s_->Get(); });
      c.owner.phone = "второе";
      return base::Result<>{};
    });
    // `seen` may be read only after the join, since the reader thread writes it.
    reader.join();
    EXPECT_EQ(r.has_value(), !fail);
    if (fail) {
      EXPECT_EQ(seen, old);
      fs::remove(path);
    } else {
      EXPECT_EQ(seen.owner.company, "первое");
      EXPECT_EQ(seen.owner.phone, "второе");
    }
  }
}

TEST_F(StoreUpdate, ConcurrentReadersNeverSeeHalfAChange) {
  std::atomic<bool> done = false;
  std::atomic<int> torn = 0;
  std::vector<std::jthread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      // Stands for the empty company before the first change; after that the readers see numbers
      // from 0 to 19.
      int last = -1;
      while (!done.load()) {
        const Config c = s_->Get();
        const int n = c.owner.company.empty() ? -1 : std::stoi(c.owner.company);
        // The writer sets both fields to the same number and counts upwards, so differing fields
        // mean half a change and a smaller number means that older settings came back.
        if (c.owner.company != c.owner.phone || n < last) ++torn;
        last = n;
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(s_->Update([i](Config& c) {
      c.owner.company = std::to_string(i);
      c.owner.phone = std::to_string(i);
      return base::Result<>{};
    }));
  }
  done = true;
  // Destroying a jthread joins it. The flag must be set before this, as the readers loop until
  // they see it, and the count is final only afterwards.
  readers.clear();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(s_->Get().owner.phone, "19");
}

using StoreUpdateDeathTest = StoreUpdate;

// The suite name ends in DeathTest because GoogleTest runs such suites before the others, ahead of
// tests that start threads.
TEST_F(StoreUpdateDeathTest, ChangeFunctionMustNotReenterTheStore) {
  // In this style the child process starts the test program afresh and does not continue from a
  // bare fork, which is the more dependable choice where threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A call back into the same store ends the process with a message, where waiting for its own
  // update could never finish. The message names the method that was called, so the two cases
  // expect different texts.
  EXPECT_DEATH((void)s_->Update([this](Config&) {
    (void)s_->Get();
    return base::Result<>{};
  }),
               "Get хранилища настроек вызван из функции изменения Update");
  EXPECT_DEATH((void)s_->Update([this](Config&) {
    (void)s_->Update(NoChange);
    return base::Result<>{};
  }),
               "Update хранилища настроек вызван из функции изменения Update");
}

TEST_F(StoreUpdate, ChangeFunctionMayReadAnotherStore) {
  testutil::TempDir other_dir;
  auto other = MustOpen(other_dir.Path()).store;
  auto r = s_->Update([&](Config& c) {
    // The ban on reentry applies to the store being changed, not to the thread as a whole; reading
    // a second store inside the function must work.
    c.owner.company = other->Get().extensions[0].number;
    return base::Result<>{};
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->owner.company, "101");
}

TEST(StorePath, JoinsBelowTheDataFolder) {
  testutil::TempDir tmp;
  auto s = MustOpen(tmp.Path()).store;
  EXPECT_EQ(s->Path("bans.json"), tmp / "bans.json");
  EXPECT_EQ(s->Path("cdr", std::string("2024-05.jsonl")), tmp.Path() / "cdr" / "2024-05.jsonl");
  // Appending an absolute path with the filesystem library's own operator would discard the folder
  // on the left. Path keeps the result below the data folder.
  EXPECT_EQ(s->Path("/etc/passwd"), tmp.Path() / "etc" / "passwd");
}

class StoreEncrypted : public ::testing::Test {
 protected:
  // Runs even when an assertion ends the test early, so a key set here cannot leak into later
  // tests that expect plain files.
  void TearDown() override { vault::ClearActiveKeyForTesting(); }
};

TEST_F(StoreEncrypted, WithAKeyTheDocumentIsAStream) {
  testutil::TempDir tmp;
  // The key has to be active before the store is opened, because opening already writes the
  // default document.
  vault::SetActive(vault::RandomKey());
  auto s = MustOpen(tmp.Path()).store;
  const fs::path path = tmp / "config.json";
  EXPECT_TRUE(vault::IsEncrypted(path));
  auto r = s->Update([](Config& c) {
    c.owner.company = "Тайная компания";
    return base::Result<>{};
  });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(vault::IsEncrypted(path));
  // Reads the raw bytes without the vault, so text that had been stored in the clear would be
  // found.
  EXPECT_EQ(base::ReadWholeFile(path)->find("Тайная"), std::string::npos);

  Opened again = MustOpen(tmp.Path());
  EXPECT_FALSE(again.created);
  EXPECT_EQ(again.store->Get(), *r);
  // Encryption wraps the document without changing it: decrypted, it is the same indented JSON as
  // without a key.
  EXPECT_EQ(OnDisk(tmp.Path()), Indented(*r));

  // Without the key the encrypted document is refused, not taken for a missing one.
  vault::ClearActiveKeyForTesting();
  auto refused = Store::Open(tmp.Path());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(vault::ErrNoKey)) << refused.error().Message();
}

TEST_F(StoreEncrypted, PlainDocumentIsReadAndThenSavedEncrypted) {
  testutil::TempDir tmp;
  // Written before a key is active, as a plain file from an installation without encryption would
  // be.
  tmp.Write("config.json", Fixture("config_v3.json"));
  vault::SetActive(vault::RandomKey());
  auto s = MustOpen(tmp.Path()).store;  // migrated, so saved at once
  EXPECT_TRUE(vault::IsEncrypted(tmp / "config.json"));
  EXPECT_EQ(OnDisk(tmp.Path()), Fixture("config_v3_migrated.json"));
}

}  // namespace
}  // namespace orbalt::store
