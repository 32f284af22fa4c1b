// The program as a user runs it: started on a data folder, it opens the data key (made on a fresh
// folder, under a machine secret of the test's own), starts the exchange and serves its panel,
// and a SIGTERM ends it cleanly with both lines in its event log; encrypted data without their
// key file stop it. A second run of it passes a management command to the running one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>

#include "base/files.h"
#include "desktop/loopback.h"
#include "desktop/service.h"
#include "i18n/i18n.h"
#include "base/utf8.h"
#include "base/json.h"
#include "base/testutil/command.h"
#include "base/testutil/process.h"
#include "base/testutil/temp_dir.h"
#include "store/config.h"
#include "platform/data_protection.h"
#include "vault/file.h"
#include "vault/key.h"
#include "vault/keyfile.h"
#include "vault/line.h"
#include "vault/testing.h"
// Last: Xlib defines macros (Bool, None) that other headers use as names.
#include "desktop/testing/session.h"
#include "http/testing/loopback.h"

namespace orbalt {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

std::string Read(const std::filesystem::path& p) { return base::ReadWholeFile(p).value_or(""); }

// Every file and folder below `data` with its size, time, mode and contents, but for the paths
// (relative to `data`) in `leftOut` and everything below them.
std::string Listing(const std::filesystem::path& data,
                    const std::vector<std::string>& leftOut = {}) {
  std::string prune;
  for (const auto& p : leftOut) prune += " -path './" + p + "' -prune -o";
  return testutil::RunCommand("cd '" + data.string() + "' && find . -mindepth 1" + prune +
                              " -printf '%p %s %T@ %m\\n' | sort && find ." + prune +
                              " -type f -exec md5sum {} + | sort");
}
// What a refused start may leave in the folder: the data key it made, and its logs.
const std::vector<std::string> kMadeByARefusedStart = {"key.dat", "key.dat.bak", "logs"};

// A file of sealed lines with each line opened.
std::string ReadSealed(const std::filesystem::path& p) {
  std::string out;
  const std::string text = Read(p);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const auto opened = vault::OpenLine(rest.substr(0, nl));
    EXPECT_TRUE(opened) << rest.substr(0, nl);
    out += opened.value_or("") + "\n";
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

// A configuration of its own in `data`, so that the run takes ports nobody else uses; `slot`
// keeps the RTP ranges of this program's tests apart.
std::optional<store::Config> WriteConfig(const std::filesystem::path& data, int slot) {
  store::Config cfg = store::Default();
  cfg.network.sip_port = testutil::FreeUDPPort();
  cfg.network.ui_port = testutil::FreeTCPPort();
  const int base = testutil::ClaimPortRange(40000, 20, 100) + slot * 50;
  cfg.network.rtp_min = base;
  cfg.network.rtp_max = base + 48;
  if (!base::MakeDirs(data) || !vault::WriteFileAtomic(data / "config.json", base::json::EncodeIndent(cfg, "", "  "))) {
    return std::nullopt;
  }
  return cfg;
}

// The panel's port of a folder whose configuration the program cannot read: kept in a key made
// under the test's machine secret, where the program looks first.
int KeyWithPort(const std::filesystem::path& data, const std::filesystem::path& secret) {
  platform::SetMachineSecretPath(secret);
  if (!vault::LoadOrCreate(data)) return 0;
  const int port = testutil::FreeTCPPort();
  vault::SetUIPort(data, port);
  return port;
}

TEST(Program, StartsAndStopsOnSIGTERM) {
  testutil::TempDir dir;
  const auto data = dir / "data";
  ASSERT_TRUE(WriteConfig(data, 0));

  testutil::Process program({ORBALT_PROGRAM, "--data", data.string()}, dir.Path(), "output.txt",
                            {{"ORBALT_MACHINE_SECRET", (dir / "secret").string()}});
  // The signal is sent once the program says it has started: before that it would not yet be
  // waiting for it.
  ASSERT_TRUE(testutil::Eventually([&] { return Read(dir / "output.txt").find("Запуск Orbalt") != std::string::npos; },
                                   120s))
      << Read(dir / "output.txt");
  ASSERT_TRUE(program.Signal(SIGTERM));
  EXPECT_EQ(program.Wait(120s), 0) << Read(dir / "output.txt");

  // The key was made under the test's machine secret, and the data are encrypted with it.
  EXPECT_TRUE(std::filesystem::exists(dir / "secret"));
  EXPECT_TRUE(vault::IsEncrypted(data / "config.json"));
  platform::SetMachineSecretPath(dir / "secret");
  auto key = vault::LoadOrCreate(data);
  ASSERT_TRUE(key) << key.error().Message();
  vault::SetActive(*key);
  const std::string log = ReadSealed(data / "logs/orbalt.log");
  vault::ClearActiveKeyForTesting();
  const std::string start = "Запуск Orbalt 1.9.2, данные: " + data.string() + "\n";
  EXPECT_NE(log.find(start), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with(" Orbalt остановлен\n")) << log;
  EXPECT_NE(Read(dir / "output.txt").find("Orbalt остановлен"), std::string::npos);
}

// One request of a browser on a connection of its own; status 0 when the panel does not answer.
struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

Reply Fetch(std::uint16_t port, const std::string& method, const std::string& path, const std::string& headers = "",
            const std::string& body = "") {
  Reply r;
  const std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers +
                          "\r\n" + body;
  const int fd = http::testing::SendToLoopback(port, req, 60);
  if (fd < 0) return r;
  std::string in;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    in.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const auto end = in.find("\r\n\r\n");
  if (!in.starts_with("HTTP/1.1 ") || end == std::string::npos) return r;
  r.status = std::stoi(in.substr(9, 3));
  r.head = in.substr(0, end);
  r.body = in.substr(end + 4);
  return r;
}

// The session token that an answer's cookie carries.
std::string SessionOf(const Reply& r) {
  const auto at = r.head.find("Set-Cookie: orbalt_session=");
  if (at == std::string::npos) return {};
  const auto start = at + 27;
  return r.head.substr(start, r.head.find(';', start) - start);
}

// The maker's server replaces the panel's login and password through a second run of the
// program: the running exchange ends every session at once and takes the new password.
TEST(Program, AServerCommandReplacesThePanelsLogin) {
  testutil::TempDir dir;
  const auto data = dir / "data";
  const auto cfg = WriteConfig(data, 1);
  ASSERT_TRUE(cfg);
  const auto port = static_cast<std::uint16_t>(cfg->network.ui_port);

  // The hash as the maker's server makes it.
  const std::string hash = testutil::RunCommand(
      "/usr/bin/python3 -c 'import base64,hashlib; s=b\"0123456789abcdef\"; "
      "k=hashlib.pbkdf2_hmac(\"sha256\", b\"New-Password-9\", s, 1000); "
      "print(\"pbkdf2-sha256$1000$\" + base64.b64encode(s).decode() + \"$\" + base64.b64encode(k).decode(), end=\"\")'");
  ASSERT_TRUE(hash.starts_with("pbkdf2-sha256$1000$")) << hash;
  dir.Write("command.json", R"({"id":"42","type":"set_web_login","user":" boss ","hash":")" + hash + R"("})");
  const std::string send = std::string("'") + ORBALT_PROGRAM + "' --data '" + data.string() + "' --server-command < '" +
                           (dir / "command.json").string() + "' 2>&1; echo \"exit $?\"";

  testutil::Process program({ORBALT_PROGRAM, "--data", data.string()}, dir.Path(), "output.txt",
                            {{"ORBALT_MACHINE_SECRET", (dir / "secret").string()}});
  ASSERT_TRUE(testutil::Eventually([&] { return Fetch(port, "GET", "/api/ping").status == 200; }, 120s))
      << Read(dir / "output.txt");
  const Reply setup = Fetch(port, "POST", "/api/setup", "X-Orbalt: 1\r\n",
                            R"({"login":"admin","password":"Old-Password-1","company":"Ромашка","phone":"+374 10 123456"})");
  ASSERT_EQ(setup.status, 200) << setup.head << setup.body;
  const std::string session = SessionOf(setup);
  ASSERT_EQ(session.size(), 48u) << setup.head;
  EXPECT_EQ(Fetch(port, "GET", "/api/log", "Cookie: orbalt_session=" + session + "\r\n").status, 200);

  EXPECT_EQ(testutil::RunCommand(send), "exit 0\n");
  EXPECT_EQ(Fetch(port, "GET", "/api/log", "Cookie: orbalt_session=" + session + "\r\n").status, 401);
  EXPECT_EQ(Fetch(port, "POST", "/api/login", "X-Orbalt: 1\r\n", R"({"login":"admin","password":"Old-Password-1"})").status,
            401);
  const Reply login = Fetch(port, "POST", "/api/login", "X-Orbalt: 1\r\n", R"({"login":"BOSS","password":"New-Password-9"})");
  EXPECT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(SessionOf(login).size(), 48u);

  ASSERT_TRUE(program.Signal(SIGTERM));
  EXPECT_EQ(program.Wait(120s), 0) << Read(dir / "output.txt");
  EXPECT_NE(Read(dir / "output.txt").find("🔑 Логин и пароль администратора изменены сервером Calmora (логин boss)"),
            std::string::npos)
      << Read(dir / "output.txt");
  EXPECT_FALSE(std::filesystem::exists(data / "command.sock"));

  platform::SetMachineSecretPath(dir / "secret");
  auto key = vault::LoadOrCreate(data);
  ASSERT_TRUE(key) << key.error().Message();
  vault::SetActive(*key);
  const std::string audit = ReadSealed(data / "logs/audit.log");
  vault::ClearActiveKeyForTesting();
  EXPECT_NE(audit.find(R"("who":"сервер Calmora")"), std::string::npos) << audit;
  EXPECT_NE(audit.find("заменил логин и пароль панели (логин boss), команду дал пользователь "), std::string::npos)
      << audit;

  // Nobody runs on the folder now.
  EXPECT_EQ(testutil::RunCommand(send), "Orbalt не запущен\nexit 1\n");
}

// A configuration broken by hand, in its syntax or in a value, is refused where it breaks and
// left exactly as it was, plain, for the person to mend in an editor; mended, the next start
// encrypts it and runs. The panel's port is in the key, since the configuration cannot give it.
TEST(Program, ABrokenPlainConfigurationIsLeftToMend) {
  testutil::TempDir dir;
  const auto data = dir / "data";
  ASSERT_TRUE(WriteConfig(data, 2));
  ASSERT_NE(KeyWithPort(data, dir / "secret"), 0);
  const std::string good = Read(data / "config.json");
  // A brace left out: the key after it stands where a value's end was due.
  std::string broken = good;
  const auto brace = broken.find("\"network\": {");
  ASSERT_NE(brace, std::string::npos);
  broken.erase(brace + 11, 1);
  const auto colon = broken.find(':', broken.find("\"sip_port\"", brace));
  const auto line = 1 + std::count(broken.begin(), broken.begin() + colon, '\n');
  const auto column = colon - broken.rfind('\n', colon);
  // A port that is not a number: the text parses, the configuration does not.
  std::string wrong = good;
  const auto port = wrong.find("\"ui_port\": ");
  ASSERT_NE(port, std::string::npos);
  wrong.replace(port, wrong.find(',', port) - port, "\"ui_port\": \"abc\"");
  const struct {
    std::string text;
    std::string fault;
  } cases[] = {
      {broken, ", строка " + std::to_string(line) + ", столбец " + std::to_string(column) +
                   "): недопустимый символ ':'"},
      {wrong, "): JSON: ключ \"network.ui_port\": ожидалось целое число, получена строка"},
  };
  const testutil::Process::Env secret{{"ORBALT_MACHINE_SECRET", (dir / "secret").string()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(vault::WriteFileAtomic(data / "config.json", c.text));
    std::filesystem::remove(dir / "refused.txt");
    {
      testutil::Process program({ORBALT_PROGRAM, "--data", data.string()}, dir.Path(), "refused.txt", secret);
      EXPECT_EQ(program.Wait(120s), 1) << Read(dir / "refused.txt");
    }
    // In the server's language, Armenian until it is set.
    EXPECT_EQ(Read(dir / "refused.txt"),
              i18n::T("Не удалось запустить Orbalt:\n\nфайл данных повреждён (" + (data / "config.json").string() +
                      c.fault +
                      ". Это обычный текст, он не зашифрован: исправьте его в текстовом редакторе и запустите Orbalt "
                      "снова") +
                  "\n");
    EXPECT_EQ(Read(data / "config.json"), c.text);
  }

  ASSERT_TRUE(vault::WriteFileAtomic(data / "config.json", good));
  testutil::Process program({ORBALT_PROGRAM, "--data", data.string()}, dir.Path(), "output.txt", secret);
  ASSERT_TRUE(testutil::Eventually([&] { return Read(dir / "output.txt").find("Запуск Orbalt") != std::string::npos; },
                                   120s))
      << Read(dir / "output.txt");
  ASSERT_TRUE(program.Signal(SIGTERM));
  EXPECT_EQ(program.Wait(120s), 0) << Read(dir / "output.txt");
  EXPECT_NE(Read(dir / "output.txt").find("🔒 Зашифровано файлов с данными: 1"), std::string::npos)
      << Read(dir / "output.txt");
  EXPECT_TRUE(vault::IsEncrypted(data / "config.json"));
}

// A plain configuration that parses and decodes but breaks a rule of a saved one (a port out of
// range, an RTP range upside down) is refused before anything is sealed: the refusal names the
// rule and the file and says it stays plain to mend, and every file of the folder is as it was,
// byte for byte (a key or logs this start made may stay).
TEST(Program, APlainConfigurationThatBreaksARuleSealsNothing) {
  testutil::TempDir dir;
  const auto data = dir / "data";
  const auto cfg = WriteConfig(data, 12);
  ASSERT_TRUE(cfg);
  dir.Write("data/contacts.json", "[]");
  dir.Write("data/cdr/2026-11.jsonl", "{\"id\":\"c1\"}\n");
  dir.Write("data/campaigns/sms_1.json", "{}");
  dir.Write("data/files/a1/Договор.pdf", "%PDF");
  dir.Write("data/recordings/2026-11-01/a.wav", "RIFF");
  store::Config port = *cfg;
  port.network.sip_port = 70000;
  store::Config range = *cfg;
  range.network.rtp_min = cfg->network.rtp_max;
  range.network.rtp_max = cfg->network.rtp_min;
  const struct {
    const store::Config& config;
    std::string rule;
  } cases[] = {{port, "неверный номер порта"}, {range, "неверный диапазон RTP-портов"}};
  const testutil::Process::Env env{{"ORBALT_MACHINE_SECRET", (dir / "secret").string()},
                                   {"DISPLAY", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    ASSERT_TRUE(
        vault::WriteFileAtomic(data / "config.json", base::json::EncodeIndent(c.config, "", "  ")));
    const std::string listing = Listing(data, kMadeByARefusedStart);
    std::filesystem::remove(dir / "refused.txt");
    {
      testutil::Process program({ORBALT_PROGRAM, "--data", data.string()}, dir.Path(),
                                "refused.txt", env);
      EXPECT_EQ(program.Wait(120s), 1) << Read(dir / "refused.txt");
    }
    const std::string refused = Read(dir / "refused.txt");
    EXPECT_EQ(
        refused,
        i18n::T("Не удалось запустить Orbalt:\n\nнастройки в файле " +
                (data / "config.json").string() + " не прошли проверку: " + c.rule +
                ". Это обычный текст, он не зашифрован: исправьте его в текстовом редакторе и "
                "запустите Orbalt снова") +
            "\n");
    EXPECT_FALSE(i18n::hasCyr(refused)) << refused;
    EXPECT_EQ(Listing(data, kMadeByARefusedStart), listing);
  }
}

// The command line: help and the version on standard output with success, anything the program
// cannot follow refused on standard error with the usage and the usage-error code, in the
// program's language (Armenian, as no configuration is read), the usage whole. None of these
// touches a data folder.
TEST(Program, CommandLine) {
  struct Case {
    std::string args;
    int exit;
    std::string out;  // the whole of standard output, or its first line when `usage` is set
    std::string err;  // the first line of standard error
    bool usage;       // the usage follows
  };
  const Case cases[] = {
      {"--help", 0, "использование: orbalt [--data ПАПКА] [--background]", "", true},
      {"-h", 0, "использование: orbalt [--data ПАПКА] [--background]", "", true},
      {"--version", 0, "Orbalt 1.9.2\n", "", false},
      {"--data DATA --version", 0, "Orbalt 1.9.2\n", "", false},
      {"--verbose", 2, "", "неизвестный параметр: --verbose", true},
      {"--data DATA --help-me", 2, "", "неизвестный параметр: --help-me", true},
      {"--data", 2, "", "после --data нужна папка данных", true},
      {"foo", 2, "", "лишний аргумент: foo", true},
      {"--data DATA --background foo", 2, "", "лишний аргумент: foo", true},
      {"-- --data DATA", 2, "", "лишний аргумент: --data", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    testutil::TempDir dir;
    std::string args = c.args;
    if (const auto at = args.find("DATA"); at != std::string::npos) args.replace(at, 4, "'" + (dir / "data").string() + "'");
    const std::string run = std::string("'") + ORBALT_PROGRAM + "' " + args;
    const std::string out = testutil::RunCommand(run + " 2>/dev/null; echo \"exit $?\"");
    const std::string err = testutil::RunCommand(run + " 2>&1 >/dev/null; true");
    const std::string code = "exit " + std::to_string(c.exit) + "\n";
    ASSERT_TRUE(out.ends_with(code)) << out;
    const std::string printed = out.substr(0, out.size() - code.size());
    const std::string& usageIn = c.exit == 0 ? printed : err;
    if (c.usage) {
      EXPECT_NE(usageIn.find("\n" + i18n::T("  -h, --help         эта справка") + "\n"),
                std::string::npos)
          << usageIn;
      EXPECT_NE(usageIn.find(i18n::T(
                    "  --service          фоновый режим: Orbalt работает и до входа в систему "
                    "(запускается службой systemd)")),
                std::string::npos)
          << usageIn;
      EXPECT_NE(usageIn.find("--server-command < հրաման.json"), std::string::npos) << usageIn;
      EXPECT_FALSE(i18n::hasCyr(usageIn)) << usageIn;
    }
    if (c.exit == 0 && !c.usage) {
      EXPECT_EQ(printed, c.out);
    } else if (c.exit == 0) {
      EXPECT_TRUE(printed.starts_with(i18n::T(c.out) + "\n")) << printed;
    } else {
      EXPECT_EQ(printed, "");
    }
    if (c.err.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_TRUE(err.starts_with(i18n::T(c.err) + "\n")) << err;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "data"));
  }
}

TEST(Program, EncryptedDataWithoutTheirKeyAreRefused) {
  testutil::TempDir dir;
  const auto data = dir / "data";
  ASSERT_TRUE(WriteConfig(data, 9));
  dir.Write("data/cdr/2026-11.jsonl", "~AAAA\n");
  const testutil::Process::Env secret{{"ORBALT_MACHINE_SECRET", (dir / "secret").string()}};
  testutil::Process program({ORBALT_PROGRAM, "--data", data.string()}, dir.Path(), "output.txt", secret);
  EXPECT_EQ(program.Wait(120s), 1);
  EXPECT_NE(Read(dir / "output.txt").find("key.dat բանալու ֆայլը չկա, իսկ տվյալները գաղտնագրված են. առանց դրա դրանք հնարավոր չէ բացել"),
            std::string::npos)
      << Read(dir / "output.txt");
  EXPECT_FALSE(std::filesystem::exists(data / "key.dat"));
}

// Started without --data, the program keeps its data in the folder "data" beside itself, made
// owner-only like any data folder.
TEST(Program, TheDataFolderBesideTheProgramIsTheOwners) {
  testutil::TempDir dir;
  std::filesystem::create_directories(dir / "bin");
  std::error_code ec;
  std::filesystem::create_hard_link(ORBALT_PROGRAM, dir / "bin/orbalt", ec);
  if (ec) std::filesystem::copy_file(ORBALT_PROGRAM, dir / "bin/orbalt");
  // The command role makes the folder and ends at once: nobody runs on it.
  EXPECT_EQ(testutil::RunCommand("umask 022; '" + (dir / "bin/orbalt").string() +
                                 "' --server-command < /dev/null 2>&1; echo \"exit $?\""),
            "Orbalt не запущен\nexit 1\n");
  ASSERT_TRUE(std::filesystem::is_directory(dir / "bin/data"));
  EXPECT_EQ(std::filesystem::status(dir / "bin/data").permissions(), std::filesystem::perms::owner_all);
}

// ---- The roles between processes.

// A data folder with a configuration of its own, on ports nobody else uses.
struct Folder {
  explicit Folder(int slot) {
    if (const auto cfg = WriteConfig(data, slot)) port = cfg->network.ui_port;
  }
  testutil::TempDir dir;
  std::filesystem::path data = dir / "data";
  int port = 0;
};

// Ends a program with SIGTERM, as the system's shutdown does; it ends with 0.
void Stop(testutil::Process& program, const std::filesystem::path& output) {
  ASSERT_TRUE(program.Signal(SIGTERM));
  EXPECT_EQ(program.Wait(120s), 0) << Read(output);
}

// The core's handover token, read as the desktop program reads it.
std::string Token(const Folder& f) {
  platform::SetMachineSecretPath(f.dir / "secret");
  auto key = vault::LoadOrCreate(f.data);
  if (!key) return {};
  vault::SetActive(*key);
  std::string token = desktop::ServiceToken(f.data);
  vault::ClearActiveKeyForTesting();
  return token;
}

int Handover(int port, const std::string& token) {
  const auto a = desktop::loopbackCall(port, "POST", "/api/handover", R"({"token":")" + token + R"("})", 60s);
  return a ? a->status : 0;
}

// The core gives the exchange up only for its own token; the desktop program that has it takes
// the same folder and port over, and the core ends with 4.
TEST(Roles, DesktopTakesTheExchangeOverFromTheCore) {
  const Folder f(3);
  ASSERT_NE(f.port, 0);
  const testutil::Process::Env env{{"ORBALT_MACHINE_SECRET", (f.dir / "secret").string()}, {"DISPLAY", ""}};
  testutil::Process core({ORBALT_PROGRAM, "--core", "--data", f.data.string()}, f.dir.Path(), "core.txt", env);
  ASSERT_TRUE(testutil::Eventually([&] { return desktop::pingMode(f.port) == "service"; }, 120s)) << Read(f.dir / "core.txt");

  const std::string token = Token(f);
  ASSERT_EQ(token.size(), 48u);
  std::string changed = token;
  changed[17] = changed[17] == 'a' ? 'b' : 'a';
  for (const std::string& bad : {changed, token + "0", token.substr(0, 47), std::string()}) {
    EXPECT_EQ(Handover(f.port, bad), 403) << bad;
  }
  EXPECT_EQ(desktop::pingMode(f.port), "service");

  testutil::Process program({ORBALT_PROGRAM, "--data", f.data.string()}, f.dir.Path(), "desktop.txt", env);
  EXPECT_EQ(core.Wait(120s), 4) << Read(f.dir / "core.txt");
  ASSERT_TRUE(testutil::Eventually([&] { return desktop::pingMode(f.port) == "desktop"; }, 120s))
      << Read(f.dir / "desktop.txt");
  EXPECT_NE(Read(f.dir / "core.txt").find("Вход в систему: АТС переходит в программу на рабочем столе"), std::string::npos);
  Stop(program, f.dir / "desktop.txt");
}

// A restart from the panel is the same process started again without a window, on the same
// folder.
TEST(Roles, RestartRunsTheProgramAgainInTheSameProcess) {
  const Folder f(4);
  ASSERT_NE(f.port, 0);
  testutil::Process program({ORBALT_PROGRAM, "--data", f.data.string()}, f.dir.Path(), "output.txt",
                            {{"ORBALT_MACHINE_SECRET", (f.dir / "secret").string()}, {"DISPLAY", ""}});
  ASSERT_TRUE(testutil::Eventually([&] { return desktop::running(f.port); }, 120s)) << Read(f.dir / "output.txt");
  const Reply setup = Fetch(f.port, "POST", "/api/setup", "X-Orbalt: 1\r\n",
                            R"({"login":"admin","password":"Old-Password-1","company":"Ромашка","phone":"+374 10 123456"})");
  ASSERT_EQ(setup.status, 200) << setup.body;
  const Reply restart =
      Fetch(f.port, "POST", "/api/system/restart", "X-Orbalt: 1\r\nCookie: orbalt_session=" + SessionOf(setup) + "\r\n");
  ASSERT_EQ(restart.status, 200) << restart.body;
  const std::string want = "\0--background\0--data\0"s + f.data.string() + std::string(1, '\0');
  auto cmdline = [&] { return Read("/proc/" + std::to_string(program.Pid()) + "/cmdline"); };
  ASSERT_TRUE(testutil::Eventually([&] { return cmdline().ends_with(want); }, 120s)) << cmdline();
  ASSERT_TRUE(testutil::Eventually([&] { return Fetch(f.port, "GET", "/api/ping").status == 200; }, 120s))
      << Read(f.dir / "output.txt");
  Stop(program, f.dir / "output.txt");
}

// A key made on another computer (the machine secret "there") with a copy under the backup
// password "Backup-Pass-1", and the panel's port in it.
void KeyOfAnotherComputer(const Folder& f) {
  platform::SetMachineSecretPath(f.dir / "there");
  auto made = vault::LoadOrCreate(f.data);
  ASSERT_TRUE(made);
  ASSERT_TRUE(vault::SetRecovery(f.data, *made, vault::PBKDF2("Backup-Pass-1", "salt-of-test", 1000, 32), "salt-of-test",
                                 1000));
  vault::SetUIPort(f.data, f.port);
}

// A key made on another computer with a copy under the backup password: the program serves the
// unlock page on the panel's port, and after the right password the panel itself.
TEST(Roles, AKeyOfAnotherComputerBringsUpTheUnlockPage) {
  const Folder f(5);
  ASSERT_NE(f.port, 0);
  ASSERT_NO_FATAL_FAILURE(KeyOfAnotherComputer(f));
  testutil::Process program({ORBALT_PROGRAM, "--data", f.data.string()}, f.dir.Path(), "output.txt",
                            {{"ORBALT_MACHINE_SECRET", (f.dir / "here").string()}, {"DISPLAY", ""}});
  ASSERT_TRUE(testutil::Eventually([&] { return Fetch(f.port, "GET", "/api/ping").body.find("\"locked\":true") != std::string::npos; },
                                   120s))
      << Read(f.dir / "output.txt");
  EXPECT_EQ(Fetch(f.port, "POST", "/api/unlock", "X-Orbalt: 1\r\n", R"({"password":"wrong"})").status, 400);
  EXPECT_EQ(Fetch(f.port, "POST", "/api/unlock", "X-Orbalt: 1\r\n", R"({"password":"Backup-Pass-1"})").status, 200);
  ASSERT_TRUE(testutil::Eventually([&] { return desktop::pingMode(f.port) == "desktop"; }, 120s)) << Read(f.dir / "output.txt");
  Stop(program, f.dir / "output.txt");
}

// SIGTERM or SIGINT while the unlock page waits for the password: the program ends by itself,
// with success, its port free and the folder as it was.
TEST(Roles, AStopEndsTheUnlockPage) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    const Folder f(11);
    ASSERT_NE(f.port, 0);
    ASSERT_NO_FATAL_FAILURE(KeyOfAnotherComputer(f));
    const std::string listing = Listing(f.data);
    testutil::Process program({ORBALT_PROGRAM, "--data", f.data.string()}, f.dir.Path(), "output.txt",
                              {{"ORBALT_MACHINE_SECRET", (f.dir / "here").string()}, {"DISPLAY", ""}});
    ASSERT_TRUE(testutil::Eventually(
        [&] { return Fetch(f.port, "GET", "/api/ping").body.find("\"locked\":true") != std::string::npos; }, 120s))
        << Read(f.dir / "output.txt");
    ASSERT_TRUE(program.Signal(sig));
    EXPECT_EQ(program.Wait(120s), 0) << Read(f.dir / "output.txt");
    EXPECT_EQ(Fetch(f.port, "GET", "/api/ping").status, 0);
    EXPECT_EQ(Listing(f.data), listing);
  }
}

// Without a display a second start names the copy that runs, in the program's language: on the
// same folder it ends with success, on another folder with a failure, and leaves that folder
// untouched.
TEST(Roles, ASecondStartWithoutADisplayTellsWhereTheFirstRuns) {
  const Folder f(10);
  ASSERT_NE(f.port, 0);
  const testutil::Process::Env env{{"ORBALT_MACHINE_SECRET", (f.dir / "secret").string()}, {"DISPLAY", ""}};
  testutil::Process first({ORBALT_PROGRAM, "--data", f.data.string()}, f.dir.Path(), "first.txt", env);
  ASSERT_TRUE(testutil::Eventually([&] { return desktop::running(f.port); }, 120s)) << Read(f.dir / "first.txt");

  const std::string panel = "http://127.0.0.1:" + std::to_string(f.port) + "/";
  // The same folder, also when written otherwise.
  for (const std::string& same : {f.data.string(), f.data.string() + "/."}) {
    const std::string out = testutil::RunCommand("'" + std::string(ORBALT_PROGRAM) + "' --data '" + same +
                                                 "' 2>&1; echo \"exit $?\"");
    EXPECT_EQ(out,
              i18n::T("Orbalt уже запущен: панель " + panel + ", папка данных " + f.data.string()) +
                  "\nexit 0\n");
    EXPECT_FALSE(i18n::hasCyr(out)) << out;
  }

  // Another folder on the same port.
  const auto other = f.dir / "other";
  store::Config cfg = store::Default();
  cfg.network.ui_port = f.port;
  ASSERT_TRUE(base::MakeDirs(other));
  ASSERT_TRUE(vault::WriteFileAtomic(other / "config.json", base::json::EncodeIndent(cfg, "", "  ")));
  const std::string config = Read(other / "config.json");
  const std::string out = testutil::RunCommand("'" + std::string(ORBALT_PROGRAM) + "' --data '" + other.string() +
                                               "' 2>&1; echo \"exit $?\"");
  EXPECT_EQ(out, i18n::T("Orbalt уже запущен с другой папкой данных: панель " + panel +
                         ", папка данных " + f.data.string() + ". Папка " + other.string() +
                         " не открыта: второй установке на этом компьютере нужен свой порт панели "
                         "(network.ui_port)") +
                     "\nexit 1\n");
  EXPECT_FALSE(i18n::hasCyr(out)) << out;
  EXPECT_EQ(Read(other / "config.json"), config);
  EXPECT_FALSE(std::filesystem::exists(other / "key.dat"));
  EXPECT_TRUE(desktop::running(f.port));
  Stop(first, f.dir / "first.txt");
}

// A configuration the start would refuse is told before any copy is looked for: the panel's port
// it names may be another copy's, and that copy is not what the person has to mend. Nothing of
// the folder is touched.
TEST(Roles, ABrokenConfigurationIsToldBeforeTheCopyOnItsPort) {
  const Folder f(13);
  ASSERT_NE(f.port, 0);
  const testutil::Process::Env env{{"ORBALT_MACHINE_SECRET", (f.dir / "secret").string()},
                                   {"DISPLAY", ""}};
  testutil::Process first({ORBALT_PROGRAM, "--data", f.data.string()}, f.dir.Path(), "first.txt",
                          env);
  ASSERT_TRUE(testutil::Eventually([&] { return desktop::running(f.port); }, 120s))
      << Read(f.dir / "first.txt");

  const auto other = f.dir / "other";
  const std::string config = (other / "config.json").string();
  const std::string mend =
      ". Это обычный текст, он не зашифрован: исправьте его в текстовом редакторе и запустите "
      "Orbalt снова";
  const struct {
    std::string text;
    std::string refusal;
  } cases[] = {
      {R"({"network": {"ui_port": )" + std::to_string(f.port) + R"(, "sip_port": "5060"}})",
       "файл данных повреждён (" + config +
           "): JSON: ключ \"network.sip_port\": ожидалось целое число, получена строка" + mend},
      {R"({"network": {"ui_port": )" + std::to_string(f.port) + R"(, "sip_port": 70000}})",
       "настройки в файле " + config + " не прошли проверку: неверный номер порта" + mend},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    f.dir.Write("other/config.json", c.text);
    const std::string listing = Listing(other);
    const std::string out = testutil::RunCommand("'" + std::string(ORBALT_PROGRAM) + "' --data '" +
                                                 other.string() + "' 2>&1; echo \"exit $?\"");
    EXPECT_EQ(out, i18n::T("Не удалось запустить Orbalt:\n\n" + c.refusal) + "\nexit 1\n");
    EXPECT_EQ(Listing(other), listing);
  }
  EXPECT_TRUE(desktop::running(f.port));
  Stop(first, f.dir / "first.txt");
}

// What a start with a display of its own needs: the display, and a folder of its own for the
// lock of the first copy.
testutil::Process::Env DisplayEnv(const Folder& f, const std::string& display) {
  std::filesystem::create_directories(f.dir / "run");
  std::filesystem::permissions(f.dir / "run", std::filesystem::perms::owner_all);
  return {{"ORBALT_MACHINE_SECRET", (f.dir / "secret").string()},
          {"DISPLAY", display},
          {"GDK_BACKEND", "x11"},
          {"NO_AT_BRIDGE", "1"},
          {"XDG_RUNTIME_DIR", (f.dir / "run").string()}};
}

// SIGTERM or SIGINT while the dialog of a refused start is up: the dialog closes and the program
// ends by itself with the start's failure, the folder as it was.
TEST(Roles, AStopEndsTheErrorDialog) {
  std::string display;
  auto xvfb = desktop::testing::StartXvfb(display);
  ASSERT_FALSE(display.empty());
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    const Folder f(14);
    ASSERT_NE(f.port, 0);
    f.dir.Write("data/config.json", R"({"network": {"ui_port": )" + std::to_string(f.port) +
                                        R"(, "sip_port": "5060"}})");
    const std::string listing = Listing(f.data, kMadeByARefusedStart);
    testutil::Process program({ORBALT_PROGRAM, "--data", f.data.string()}, f.dir.Path(),
                              "output.txt", DisplayEnv(f, display));
    const std::string find =
        "DISPLAY=" + display + " xdotool search --onlyvisible --name '^Calmora Orbalt$'";
    ASSERT_TRUE(testutil::Eventually(
        [&] { return !testutil::RunCommand(find + " 2>/dev/null; true").empty(); }, 120s))
        << Read(f.dir / "output.txt");
    ASSERT_TRUE(program.Signal(sig));
    EXPECT_EQ(program.Wait(120s), 1) << Read(f.dir / "output.txt");
    EXPECT_EQ(Listing(f.data, kMadeByARefusedStart), listing);
  }
}

// SIGTERM or SIGINT while a second copy waits for the first one (which holds the lock) to answer
// on the panel's port: the program ends by itself, with success, the folder as it was. The test
// holds the lock, and its listener on the port, which accepts and says nothing, shows when the
// program has begun to wait.
TEST(Roles, AStopEndsTheWaitForTheFirstCopy) {
  std::string display;
  auto xvfb = desktop::testing::StartXvfb(display);
  ASSERT_FALSE(display.empty());
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    const Folder f(15);
    ASSERT_NE(f.port, 0);
    const auto env = DisplayEnv(f, display);
    base::Fd lock(
        ::open((f.dir / "run/CalmoraOrbalt.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(lock.Valid());
    ASSERT_EQ(::flock(lock.Get(), LOCK_EX | LOCK_NB), 0);
    base::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<std::uint16_t>(f.port));
    ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0)
        << "another program took the port";
    ASSERT_EQ(::listen(listener.Get(), 8), 0);
    const std::string listing = Listing(f.data);

    testutil::Process program({ORBALT_PROGRAM, "--data", f.data.string()}, f.dir.Path(),
                              "output.txt", env);
    pollfd p{listener.Get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 120'000), 1) << Read(f.dir / "output.txt");
    ::close(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(program.Signal(sig));
    EXPECT_EQ(program.Wait(120s), 0) << Read(f.dir / "output.txt");
    EXPECT_EQ(Read(f.dir / "output.txt"), "");
    EXPECT_EQ(Listing(f.data), listing);
  }
}

// The process ids of `pid`'s children.
std::vector<pid_t> Children(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream in(Read(t.path() / "children"));
    for (pid_t c; in >> c;) out.push_back(c);
  }
  return out;
}

// The supervisor starts a core once the port has been quiet, and takes it down with itself.
TEST(Roles, SupervisorRunsACoreAndEndsItWithItself) {
  const Folder f(6);
  ASSERT_NE(f.port, 0);
  testutil::Process supervisor({ORBALT_PROGRAM, "--service", "--data", f.data.string()}, f.dir.Path(), "output.txt",
                               {{"ORBALT_MACHINE_SECRET", (f.dir / "secret").string()}, {"DISPLAY", ""}});
  ASSERT_TRUE(testutil::Eventually([&] { return desktop::pingMode(f.port) == "service"; }, 180s)) << Read(f.dir / "output.txt");
  const auto cores = Children(supervisor.Pid());
  ASSERT_EQ(cores.size(), 1u);
  const std::string cmd = Read("/proc/" + std::to_string(cores[0]) + "/cmdline");
  EXPECT_NE(cmd.find("\0--core\0--data\0"s + f.data.string()), std::string::npos);
  Stop(supervisor, f.dir / "output.txt");
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(cores[0])));
  EXPECT_FALSE(desktop::running(f.port));
  EXPECT_NE(Read(f.dir / "output.txt").find("Orbalt остановлен"), std::string::npos) << Read(f.dir / "output.txt");
}

// Under a display: a second start of the desktop program has the first show its window and
// ends without touching the data.
TEST(Roles, ASecondDesktopStartShowsTheFirst) {
  const Folder f(7);
  ASSERT_NE(f.port, 0);
  std::string display;
  auto xvfb = desktop::testing::StartXvfb(display);
  ASSERT_FALSE(display.empty());
  std::filesystem::create_directories(f.dir / "run");
  std::filesystem::permissions(f.dir / "run", std::filesystem::perms::owner_all);
  f.dir.Write("bin/microsoft-edge", "#!/bin/sh\necho \"$@\" >> '" + (f.dir / "launches").string() + "'\n");
  std::filesystem::permissions(f.dir / "bin/microsoft-edge", std::filesystem::perms::owner_all);
  const testutil::Process::Env env{{"ORBALT_MACHINE_SECRET", (f.dir / "secret").string()},
                                   {"DISPLAY", display},
                                   {"GDK_BACKEND", "x11"},
                                   {"NO_AT_BRIDGE", "1"},
                                   {"XDG_RUNTIME_DIR", (f.dir / "run").string()},
                                   {"PATH", (f.dir / "bin").string() + ":" + std::getenv("PATH")}};
  testutil::Process first({ORBALT_PROGRAM, "--background", "--data", f.data.string()}, f.dir.Path(), "first.txt", env);
  ASSERT_TRUE(testutil::Eventually([&] { return desktop::running(f.port); }, 120s)) << Read(f.dir / "first.txt");
  const auto key = Read(f.data / "key.dat");
  const auto config = Read(f.data / "config.json");
  {
    testutil::Process second({ORBALT_PROGRAM, "--data", f.data.string()}, f.dir.Path(), "second.txt", env);
    EXPECT_EQ(second.Wait(120s), 0) << Read(f.dir / "second.txt");
  }
  ASSERT_TRUE(testutil::Eventually([&] { return !Read(f.dir / "launches").empty(); }, 120s));
  EXPECT_EQ(Read(f.dir / "second.txt"), "");
  EXPECT_EQ(Read(f.data / "key.dat"), key);
  EXPECT_EQ(Read(f.data / "config.json"), config);
  Stop(first, f.dir / "first.txt");
  const std::string launches = Read(f.dir / "launches");
  EXPECT_EQ(std::count(launches.begin(), launches.end(), '\n'), 1) << launches;
  EXPECT_NE(launches.find("http://127.0.0.1:" + std::to_string(f.port) + "/"), std::string::npos) << launches;
}

// Two users of the service's group on one data folder: the core runs as one, the desktop
// program of the other takes it over and opens the same key and files.
TEST(Roles, TwoUsersOfTheServiceGroupShareTheFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const Folder f(8);
  ASSERT_NE(f.port, 0);
  const std::string n = std::to_string(::getpid());
  const std::string group = "orbg" + n, core = "orbc" + n, desk = "orbd" + n;
  struct Accounts {
    std::string cmd;
    ~Accounts() { testutil::RunCommand(cmd); }
  } accounts{"userdel " + core + " 2>/dev/null; userdel " + desk + " 2>/dev/null; groupdel " + group +
             " 2>/dev/null; true"};
  const auto data = f.data.string();
  const auto secret = f.dir / "machine/secret";
  platform::SetMachineSecretPath(secret);
  ASSERT_TRUE(platform::EnsureMachineSecret());
  EXPECT_EQ(testutil::RunCommand("groupadd " + group + " && useradd -M -N -g " + group + " " + core + " && useradd -M -N -g " +
                                 group + " " + desk + " && chmod 0755 '" + f.dir.Path().string() + "' && chgrp -R " +
                                 group + " '" + data + "' '" + secret.parent_path().string() + "' && chmod 2770 '" + data +
                                 "' && chmod 0660 '" + data + "/config.json' && chmod 0750 '" +
                                 secret.parent_path().string() + "' && chmod 0640 '" + secret.string() + "' && echo ok"),
            "ok\n");
  const testutil::Process::Env env{{"ORBALT_MACHINE_SECRET", secret.string()},
                                   {"DISPLAY", ""},
                                   {"ORBALT_SERVICE_ROOT", (f.dir / "root").string()},
                                   {"ORBALT_SERVICE_ACCOUNT", group}};
  auto as = [&](const std::string& user, std::vector<std::string> args) {
    std::vector<std::string> argv = {"setpriv", "--reuid=" + user, "--regid=" + group, "--init-groups", "--",
                                     ORBALT_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  };
  testutil::Process coreRun(as(core, {"--core", "--data", data}), f.dir.Path(), "core.txt", env);
  ASSERT_TRUE(testutil::Eventually([&] { return desktop::pingMode(f.port) == "service"; }, 120s))
      << Read(f.dir / "core.txt");
  testutil::Process deskRun(as(desk, {"--data", data}), f.dir.Path(), "desktop.txt", env);
  EXPECT_EQ(coreRun.Wait(120s), 4) << Read(f.dir / "core.txt");
  ASSERT_TRUE(testutil::Eventually([&] { return desktop::pingMode(f.port) == "desktop"; }, 120s))
      << Read(f.dir / "desktop.txt");
  Stop(deskRun, f.dir / "desktop.txt");
  // What either wrote stays the group's.
  EXPECT_EQ(testutil::RunCommand("find '" + data + "' -type f ! -perm 0660 -print; find '" + data +
                                 "' -type d ! -perm 2770 -print; find '" + data + "' ! -group " + group + " -print"),
            "");
}

}  // namespace
}  // namespace orbalt
