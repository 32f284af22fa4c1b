// Management commands: what they change, the socket that carries them, and who may send them.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <gmock/gmock.h>

#include "app/testing/test_support.h"
#include "vault/file.h"

namespace orbalt::app {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Starts the app without serving, so tests that need the socket call Serve() themselves.
class Commands : public AppTest {
 protected:
  void SetUp() override {
    Prepare(SavableConfig());
    Start();
  }
  std::size_t LogLines() { return app->Recent(App::kRingMax).size(); }
};

// A refused login or hash must leave both the configuration and the log as they were; an unknown
// type leaves one log line.
TEST_F(Commands, RefusedCommandsChangeAndLogNothing) {
  const store::Config before = app->store()->Get();
  // In order: a login of 65 characters, one more than the next test gets accepted; a blank login;
  // a foreign hash scheme; the right scheme without its "$"; no hash.
  const Command cases[] = {
      {"1", "set_web_login", std::string(65, 'u'), "pbkdf2-sha256$1$a$b"},
      {"2", "set_web_login", " \t ", "pbkdf2-sha256$1$a$b"},
      {"3", "set_web_login", "boss", "sha256$1$a$b"},
      {"4", "set_web_login", "boss", "pbkdf2-sha256"},
      {"5", "set_web_login", "boss", ""},
  };
  for (const auto& c : cases) {
    const std::size_t lines = LogLines();
    const auto r = app->serverCommand(c);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().Message(), "неверная команда") << c.id;
    EXPECT_EQ(LogLines(), lines) << c.id;
  }
  EXPECT_EQ(app->store()->Get(), before);

  // The type comes from outside and is quoted in the log. Its line break must vanish, or "forged
  // line" would stand as a line of its own.
  const std::size_t lines = LogLines();
  const auto unknown = app->serverCommand({"6", "reboot\nforged line", "boss", "pbkdf2-sha256$"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "неверная команда");
  const auto recent = app->Recent(App::kRingMax);
  ASSERT_EQ(recent.size(), lines + 1);
  EXPECT_EQ(recent.back().text, "Команда сервера неизвестного типа «rebootforged line» пропущена");
  EXPECT_EQ(app->store()->Get(), before);
}

TEST_F(Commands, SetWebLoginReplacesTheAccountAndEndsEverySession) {
  // Gives the administrator an extension and sets desk_off first, so that the comparison below can
  // show both being reset.
  auto desk = app->applyConfig([](store::Config& c) -> base::Result<> {
    if (c.extensions.empty()) return base::Fail("нет внутренних номеров по умолчанию");
    c.admin.ext = c.extensions.front().number;
    c.admin.desk_off = true;
    return {};
  });
  ASSERT_TRUE(desk) << desk.error().Message();
  const std::string a = app->sessions().Start(), b = app->sessions().Start();
  // With the spaces around it the login has 66 characters, so it passes only if trimming comes
  // before the length check.
  const std::string user(64, 'u');
  ASSERT_TRUE(app->serverCommand({"", "set_web_login", " " + user + " ", "pbkdf2-sha256$"}));
  const store::Admin admin = app->store()->Get().admin;
  // Compares the whole account, so a field that survived the replacement fails the test too.
  EXPECT_EQ(admin, (store::Admin{user, "pbkdf2-sha256$", "", "", false}));
  EXPECT_FALSE(app->store()->Get().CheckAdmin(user, "")) << "a bare prefix matches no password";
  EXPECT_FALSE(app->sessions().Check(a));
  EXPECT_FALSE(app->sessions().Check(b));
  EXPECT_EQ(app->Recent(1).back().text, "🔑 Логин и пароль администратора изменены сервером Calmora (логин " + user + ")");
}

TEST_F(Commands, RunCommandAuditsWhoGaveIt) {
  // Broken JSON fails in decoding, before any change. The single audit entry expected below shows
  // that it left no trace there.
  const auto junk = app->runCommand("{\"type\":", "root");
  ASSERT_FALSE(junk);
  EXPECT_THAT(junk.error().Message(), StartsWith("неверные данные: JSON: "));
  // The login is sent with spaces and audited without them. The user name "admin" is just passed
  // in here; on the socket it comes from the peer's uid.
  ASSERT_TRUE(app->runCommand(R"({"id":"7","type":"set_web_login","user":" boss ","hash":"pbkdf2-sha256$"})", "admin"));
  const auto audit = app->auditLog("", 10);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].who, "сервер Calmora");
  EXPECT_EQ(audit[0].what, "заменил логин и пароль панели (логин boss), команду дал пользователь admin");
}

TEST_F(Commands, TheSocketCarriesOneCommandAndGoesWithTheServer) {
  const auto sock = dir / kCommandSocket;
  // Before Serve() there is no socket file, so this takes the ENOENT way to the message.
  EXPECT_EQ(sendCommand(dir.Path(), "{}").error().Message(), "Orbalt не запущен");
  auto url = app->Serve();
  ASSERT_TRUE(url) << url.error().Message();
  struct stat st{};
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Only the owner may read and write, so the file's mode already keeps other ordinary users from
  // connecting.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(sendCommand(dir.Path(), R"({"id":"1","type":"set_web_login","user":"boss","hash":"pbkdf2-sha256$x"})"));
  EXPECT_EQ(app->store()->Get().admin.login, "boss");
  const auto audit = app->auditLog("", 10);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].what, "заменил логин и пароль панели (логин boss), команду дал пользователь " + userName(::getuid()));

  EXPECT_EQ(sendCommand(dir.Path(), R"({"type":"reboot"})").error().Message(), "неверная команда");
  EXPECT_THAT(sendCommand(dir.Path(), "nonsense").error().Message(), StartsWith("неверные данные: JSON: "));
  // Stopped in sendCommand before it connects, so this message is the client's own. The exchange's
  // limit needs the raw socket below.
  EXPECT_EQ(sendCommand(dir.Path(), std::string(kMaxCommand + 1, ' ')).error().Message(), "команда длиннее 4096 байт");

  // A client that sends more than a command may hold is answered so, without the command run.
  {
    base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, sock.c_str(), sizeof sa.sun_path - 1);
    // A longer path would have been cut by strncpy, so this part is skipped under a deep temporary
    // folder.
    if (sock.string().size() < sizeof sa.sun_path) {
      ASSERT_EQ(::connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
      // 4196 bytes in all: the first 4096 still fit the limit, and what follows makes
      // readAllBefore fail.
      const std::string big(kMaxCommand + 100, ' ');
      ASSERT_EQ(::send(fd.Get(), big.data(), big.size(), MSG_NOSIGNAL), static_cast<ssize_t>(big.size()));
      ::shutdown(fd.Get(), SHUT_WR);
      auto answer = readAllBefore(fd.Get(), 65536, std::chrono::steady_clock::now() + 60s);
      ASSERT_TRUE(answer) << answer.error().Message();
      // "команда: " is the prefix the exchange wraps around a read error, and the line break comes
      // from writeAnswer.
      EXPECT_EQ(*answer, "{\"error\":\"команда: длиннее 4096 байт\"}\n");
    }
  }

  // Has to wait for the listening task, since the very next check expects the file to be gone.
  app->Close();
  EXPECT_FALSE(std::filesystem::exists(sock)) << "the socket goes with the server";
  EXPECT_EQ(sendCommand(dir.Path(), "{}").error().Message(), "Orbalt не запущен");
}

TEST_F(Commands, AStaleSocketIsReplacedAnythingElseIsLeft) {
  const auto sock = dir / kCommandSocket;
  {
    auto stale = listenCommands(sock);
    ASSERT_TRUE(stale) << stale.error().Message();
  }  // closed without removing its file, as a killed run leaves it
  EXPECT_TRUE(std::filesystem::exists(sock));
  // The file exists but nobody listens, so this is the ECONNREFUSED way to the same message as for
  // a missing file.
  EXPECT_EQ(sendCommand(dir.Path(), "{}").error().Message(), "Orbalt не запущен");
  ASSERT_TRUE(app->Serve());
  // The refusal is the exchange's own answer, which proves that a live listener has replaced the
  // stale file.
  EXPECT_EQ(sendCommand(dir.Path(), R"({"type":"x"})").error().Message(), "неверная команда");
  app->Close();

  // Close() has removed the socket by now, so an ordinary file can take its name.
  ASSERT_TRUE(vault::WriteFileAtomic(sock, "not a socket"));
  auto refused = listenCommands(sock);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "command.sock: не сокет, оставлен как есть");
  // The refusal must come before unlink(), so the content is still there.
  EXPECT_EQ(base::ReadWholeFile(sock).value_or(""), "not a socket");
}

// A data folder deeper than a socket address can name is reached through its descriptor.
TEST(CommandSocket, WorksInADeepFolder) {
  // 200 characters are well beyond the 108 bytes of sun_path, so both listenCommands and
  // sendCommand have to go through the folder's descriptor.
  testutil::TempDir tmp;
  std::filesystem::path deep = tmp.Path();
  while (deep.string().size() < 200) deep /= "a-rather-long-folder-name";
  ASSERT_TRUE(base::MakeDirs(deep));
  auto fd = listenCommands(deep / kCommandSocket);
  ASSERT_TRUE(fd) << fd.error().Message();
  // Declared after fd, so the thread is joined before the listener closes.
  std::jthread server([&] {
    pollfd p{fd->Get(), POLLIN, 0};
    // The listener is non-blocking: without this wait accept4() would fail at once if the client
    // had not connected yet.
    ASSERT_EQ(::poll(&p, 1, 60'000), 1);
    base::Fd conn(::accept4(fd->Get(), nullptr, nullptr, SOCK_CLOEXEC));
    auto text = readAllBefore(conn.Get(), kMaxCommand, std::chrono::steady_clock::now() + 60s);
    // The read ends only when sendCommand shuts down its writing side, so getting "ping" also
    // checks that step.
    const std::string answer = text && *text == "ping" ? R"({"ok":true})" : R"({"error":"не то"})";
    ::send(conn.Get(), answer.data(), answer.size(), MSG_NOSIGNAL);
  });
  EXPECT_TRUE(sendCommand(deep, "ping"));
}

// Root and the user the exchange runs as may give commands; anyone else is refused by name.
TEST(CommandPeer, RootOrTheOwnerOnly) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  base::Fd a(sv[0]), b(sv[1]);
  // Both ends of a socketpair carry the credentials of the process that made it, so the peer is
  // this very user.
  const auto mine = commandPeer(a.Get(), ::getuid());
  ASSERT_TRUE(mine);
  EXPECT_EQ(*mine, ::getuid());
  if (::getuid() != 0) {
    // Shifting the expected owner by one makes the real user a stranger without needing a second
    // account.
    const auto other = commandPeer(a.Get(), ::getuid() + 1);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().Message(),
              fmt::format("команда от пользователя {} (uid {}) отклонена", userName(::getuid()), ::getuid()));
    // The rest changes the uid in a child, which takes root.
    return;
  }
  EXPECT_TRUE(commandPeer(a.Get(), 12345)) << "root always may";

  // Another user: a child that becomes "nobody" before it connects (an abstract address, which
  // no folder's rights keep it from).
  base::Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::string name = fmt::format("orbalt-command-test-{}", ::getpid());
  // The first byte of sun_path stays zero, which marks an abstract name. The pid keeps tests
  // running at the same time apart.
  std::memcpy(sa.sun_path + 1, name.data(), name.size());
  // Every byte counted here belongs to an abstract name, so no closing NUL is included, unlike for
  // a path.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&sa), len), 0);
  // Listening before the fork lets the child connect at once, its connection waiting in the queue
  // until accept4().
  ASSERT_EQ(::listen(listener.Get(), 1), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: after setuid() the child no longer has the right to change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ::_exit(::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0 ? 0 : 3);
  }
  base::Fd conn(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(conn.Valid());
  // The child has already exited, but the uid was recorded at connect() and can still be read.
  const auto refused = commandPeer(conn.Get(), 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), fmt::format("команда от пользователя {} (uid 65534) отклонена", userName(65534)));
  // The same connection passes once its uid is the expected owner, so the refusal above came from
  // the comparison alone.
  const auto owner = commandPeer(conn.Get(), 65534);
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, 65534u);
}

}  // namespace
}  // namespace orbalt::app
