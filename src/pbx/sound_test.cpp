#include "audio/wav.h"
#include "pbx/testing/test_support.h"

namespace orbalt::pbx::testing {
namespace {

class SoundTest : public EngineFixture {
 protected:
  void SetUp() override {
    auto cfg = TestConfig();
    cfg.sounds.push_back({"hello", "Приветствие", "hello.wav", 0, ""});
    cfg.sounds.push_back({"gone", "Удалённый", "missing.wav", 0, ""});
    cfg.sounds.push_back({"junk", "Испорченный", "junk.wav", 0, ""});
    cfg.sounds.push_back({"escape", "Чужой", "../config.json", 0, ""});
    cfg.sounds.push_back({"nested", "Вложенный", "sub/hello.wav", 0, ""});
    cfg.sounds.push_back({"abs", "Абсолютный", "/etc/passwd", 0, ""});
    Start(cfg);
    std::filesystem::create_directories(dir / "sounds" / "sub");
  }

  void WriteWAV(const std::filesystem::path& p, std::size_t samples, std::uint8_t fill) {
    auto w = audio::CreateWAV(p);
    ASSERT_TRUE(w) << w.error().Message();
    std::vector<std::uint8_t> pcm(samples * 2, fill);
    ASSERT_FALSE((*w)->Write(pcm).err);
    ASSERT_TRUE((*w)->Close());
  }
};

TEST_F(SoundTest, ReadOnceAndAgainWhenTheFileChanges) {
  const auto file = dir / "sounds" / "hello.wav";
  WriteWAV(file, 800, 1);
  auto first = pbx->Sound("hello");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 1600u);
  EXPECT_EQ(pbx->sound("hello"), first);  // from the cache

  WriteWAV(file, 400, 2);
  std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + std::chrono::seconds(5));
  auto second = pbx->sound("hello");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size(), 800u);
  EXPECT_EQ((*second)[0], 2);
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(SoundTest, MissingUnknownAndBrokenSounds) {
  EXPECT_FALSE(pbx->sound(""));
  EXPECT_FALSE(pbx->sound("nobody"));
  EXPECT_FALSE(pbx->sound("gone"));
  EXPECT_TRUE(log.Lines().empty());  // a missing file is no event

  dir.Write("sounds/junk.wav", "not a wave");
  EXPECT_FALSE(pbx->sound("junk"));
  EXPECT_EQ(log.Count("⚠ звук «Испорченный»: "), 1);
  EXPECT_FALSE(pbx->sound("junk"));  // tried, and reported, again
  EXPECT_EQ(log.Count("⚠ звук «Испорченный»: "), 2);
}

TEST_F(SoundTest, OnlyBareFileNamesInTheSoundsFolder) {
  WriteWAV(dir / "config.json", 80, 3);
  WriteWAV(dir / "sounds" / "sub" / "hello.wav", 80, 3);
  for (const char* id : {"escape", "nested", "abs"}) EXPECT_FALSE(pbx->sound(id)) << id;
  EXPECT_EQ(log.Count("⚠ звук «Чужой»: "), 1);
  EXPECT_EQ(log.Count("⚠ звук «Вложенный»: "), 1);
  EXPECT_EQ(log.Count("⚠ звук «Абсолютный»: "), 1);
}

TEST_F(SoundTest, MusicOnHoldFallsBackToTheBuiltInMelody) {
  EXPECT_EQ(pbx->moh("nobody").get(), &media::DefaultMOH());
  EXPECT_EQ(pbx->moh("").get(), &media::DefaultMOH());
  WriteWAV(dir / "sounds" / "hello.wav", 800, 1);
  EXPECT_EQ(pbx->moh("hello")->size(), 1600u);
}

}  // namespace
}  // namespace orbalt::pbx::testing
