#include "base/file_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "base/testutil/temp_dir.h"

namespace orbalt::base {
namespace {

using Mode = FileWriter::Mode;

TEST(FileWriter, TruncateEmptiesAndAppendKeeps) {
  testutil::TempDir tmp;
  auto path = tmp.Write("f.txt", "old content\n");

  auto a = FileWriter::Open(path, Mode::kAppend);
  ASSERT_TRUE(a) << a.error().Message();
  // Another writer moves the end; the appending one still writes after it.
  auto b = FileWriter::Open(path, Mode::kAppend);
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->Write("b\n"));
  ASSERT_TRUE(a->Write("a\n"));
  ASSERT_TRUE(a->Close());
  ASSERT_TRUE(b->Close());
  EXPECT_EQ(ReadWholeFile(path).value(), "old content\nb\na\n");

  auto t = FileWriter::Open(path, Mode::kTruncate);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->Write("new"));
  ASSERT_TRUE(t->Close());
  EXPECT_EQ(ReadWholeFile(path).value(), "new");
}

TEST(FileWriter, CreatesOwnerOnlyFiles) {
  testutil::TempDir tmp;
  for (auto mode : {Mode::kAppend, Mode::kTruncate}) {
    auto path = tmp / (mode == Mode::kAppend ? "a" : "t");
    auto w = FileWriter::Open(path, mode);
    ASSERT_TRUE(w);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, kFileMode);
  }
}

TEST(FileWriter, WritesEverythingThroughInterruptedWrites) {
  // A blocking pipe write that a signal interrupts returns short (or EINTR when nothing went
  // out yet); the writer has to carry on from where it stopped.
  struct sigaction sa{};
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the interrupted write() returns
  struct sigaction old{};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_GE(::fcntl(p[1], F_SETPIPE_SZ, 4096), 0);
  FileWriter w(Fd(p[1]), "pipe");
  Fd r(p[0]);
  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::string got;
  std::thread reader([&] {
    char buf[1000];
    for (ssize_t n; (n = ::read(r.Get(), buf, sizeof buf)) > 0;) {
      got.append(buf, static_cast<std::size_t>(n));
    }
  });
  std::atomic<bool> done{false};
  const pthread_t self = ::pthread_self();
  std::thread pester([&] {
    while (!done.load()) {
      ::pthread_kill(self, SIGUSR1);
      std::this_thread::yield();
    }
  });
  auto n = w.Write(data);
  done = true;
  pester.join();
  ASSERT_TRUE(w.Close());
  reader.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, data.size());
  EXPECT_TRUE(got == data);
}

TEST(FileWriter, ReportsFailures) {
  testutil::TempDir tmp;
  std::filesystem::create_directory(tmp / "dir");
  auto bad = FileWriter::Open(tmp / "dir", Mode::kAppend);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("open " + (tmp / "dir").string() + ": "));
  EXPECT_TRUE(FileWriter::Open(tmp / "missing/f", Mode::kTruncate).error().Is(ErrNotExist));

  auto full = FileWriter::Open("/dev/full", Mode::kAppend);
  ASSERT_TRUE(full);
  auto r = full->Write("x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("write /dev/full: ")) << r.error().Message();

  ASSERT_TRUE(full->Close());
  EXPECT_TRUE(full->Close());  // a second close does nothing
  EXPECT_EQ(full->Get(), -1);
  EXPECT_TRUE(full->Write("x").error().Is(ErrClosed));
}

}  // namespace
}  // namespace orbalt::base
