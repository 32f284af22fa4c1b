#include "desktop/instance.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/testutil/temp_dir.h"

namespace orbalt::desktop {
namespace {

// Sets an environment variable (or removes it) for the test's duration.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Another process that asks for the instance and holds what it got until told to end.
class OtherCopy {
 public:
  explicit OtherCopy(const std::string& name) {
    int answer[2], hold[2];
    EXPECT_EQ(::pipe(answer), 0);
    EXPECT_EQ(::pipe(hold), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(answer[0]);
      ::close(hold[1]);
      // A new copy of the program knows nothing of the lock this one holds; its own open is
      // what is refused.
      ReleaseInstance();
      const char got = FirstInstance(name) ? '1' : '0';
      (void)!::write(answer[1], &got, 1);
      char c;
      (void)!::read(hold[0], &c, 1);  // until the test closes its end
      ::_exit(0);
    }
    ::close(answer[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    char c = 0;
    EXPECT_EQ(::read(answer[0], &c, 1), 1);
    ::close(answer[0]);
    first_ = c == '1';
  }
  ~OtherCopy() { End(); }

  bool First() const { return first_; }
  void End() {
    if (pid_ <= 0) return;
    ::close(hold_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool first_ = false;
};

class FirstInstanceTest : public ::testing::Test {
 protected:
  void TearDown() override { ReleaseInstance(); }
  testutil::TempDir tmp;
  const std::string name = "orbalt-test-" + std::to_string(::getpid());
};

TEST_F(FirstInstanceTest, SecondCopyIsRefusedUntilTheFirstEnds) {
  EnvVar run("XDG_RUNTIME_DIR", tmp.Path().string());
  OtherCopy first(name);
  ASSERT_TRUE(first.First());
  EXPECT_TRUE(std::filesystem::exists(tmp / (name + ".lock")));
  EXPECT_FALSE(FirstInstance(name));
  first.End();
  EXPECT_TRUE(FirstInstance(name));
  // Now this process is the first: another copy is refused, and released it is first again.
  OtherCopy second(name);
  EXPECT_FALSE(second.First());
  second.End();
  ReleaseInstance();
  OtherCopy third(name);
  EXPECT_TRUE(third.First());
}

TEST_F(FirstInstanceTest, WithoutRuntimeFolderTheLockIsPerUserInTheTemporaryFolder) {
  EnvVar run("XDG_RUNTIME_DIR", std::nullopt);
  EnvVar temp("TMPDIR", tmp.Path().string());
  OtherCopy first(name);
  ASSERT_TRUE(first.First());
  EXPECT_TRUE(std::filesystem::exists(tmp / (name + "-" + std::to_string(::getuid()) + ".lock")));
  EXPECT_FALSE(FirstInstance(name));
  first.End();
  EXPECT_TRUE(FirstInstance(name));
}

TEST_F(FirstInstanceTest, PlantedLinkIsNotFollowed) {
  EnvVar run("XDG_RUNTIME_DIR", std::nullopt);
  EnvVar temp("TMPDIR", tmp.Path().string());
  const auto target = tmp / "elsewhere";
  std::filesystem::create_symlink(target, tmp / (name + "-" + std::to_string(::getuid()) + ".lock"));
  // The program still starts, and nothing is made where the link points.
  EXPECT_TRUE(FirstInstance(name));
  EXPECT_FALSE(std::filesystem::exists(target));
}

}  // namespace
}  // namespace orbalt::desktop
