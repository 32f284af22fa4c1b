/*
 * Checks the parts of a start that need no running exchange: reading the command line, choosing
 * the role, trying a data folder and finding the panel port. It also checks the text shown for an
 * incoming call. Command lines and call texts are run from tables, while the folder and port tests
 * work on real files in a temporary folder of their own.
 */
#include "desktop/roles.h"

#include <gmock/gmock.h>

#include "base/json.h"
#include "base/testutil/temp_dir.h"
#include "desktop/run.h"
#include "i18n/i18n.h"
#include "platform/data_protection.h"
#include "vault/keyfile.h"

namespace orbalt::desktop {
namespace {

using ::testing::HasSubstr;

// Runs each command line through parseFlags and, where a role results, through chooseRole. Rows
// with two role flags pin down which one wins whatever their order: "--core --remove-service" has
// to give removeService.
TEST(Flags, CommandLinesAndTheirRoles) {
  const struct {
    std::vector<std::string> args;
    int exitCode;  // -1: a role runs
    Role role;
    bool background;
    std::string data;
  } cases[] = {
      {{}, -1, Role::desktop, false, ""},
      {{"--background"}, -1, Role::desktop, true, ""},
      {{"-background=false"}, -1, Role::desktop, false, ""},
      {{"--background=true", "--data", "/srv/a b"}, -1, Role::desktop, true, "/srv/a b"},
      {{"-data=/x=y"}, -1, Role::desktop, false, "/x=y"},
      {{"--data", "--core"}, -1, Role::desktop, false, "--core"},
      {{"--core", "--data", "/d"}, -1, Role::core, false, "/d"},
      {{"--service", "--core"}, -1, Role::supervisor, false, ""},
      {{"--core", "--remove-service"}, -1, Role::removeService, false, ""},
      {{"--remove-service", "--install-service"}, -1, Role::installService, false, ""},
      {{"--install-service", "--server-command"}, -1, Role::serverCommand, false, ""},
      {{"--install-service=0", "--service=F"}, -1, Role::desktop, false, ""},
      {{"--background", "--"}, -1, Role::desktop, true, ""},
      {{"--", "--core"}, 2, Role::desktop, false, ""},
      {{"--background", "extra", "--core"}, 2, Role::desktop, false, ""},
      {{"foo"}, 2, Role::desktop, false, ""},
      {{"--data", "/d", "-"}, 2, Role::desktop, false, ""},
      {{"--help"}, 0, Role::desktop, false, ""},
      {{"-h"}, 0, Role::desktop, false, ""},
      {{"--version"}, 0, Role::desktop, false, ""},
      {{"--window"}, 2, Role::desktop, false, ""},
      {{"--core=yes"}, 2, Role::desktop, false, ""},
      {{"--data"}, 2, Role::desktop, false, ""},
      {{"---core"}, 2, Role::desktop, false, ""},
  };
  for (const auto& c : cases) {
    const Parsed p = parseFlags(c.args);
    // The arguments are added to each failure message, because the rows have no names.
    const std::string shown = ::testing::PrintToString(c.args);
    EXPECT_EQ(p.exitCode, c.exitCode) << shown;
    // A command line that ends without a role is judged by its code alone; the other columns of
    // such a row are only fillers.
    if (c.exitCode >= 0) continue;
    EXPECT_EQ(chooseRole(p.flags), c.role) << shown;
    EXPECT_EQ(p.flags.background, c.background) << shown;
    EXPECT_EQ(p.flags.data, c.data) << shown;
  }
  EXPECT_THAT(parseFlags({"--help"}).text, HasSubstr("  --background       запустить без окна\n"));
  EXPECT_EQ(parseFlags({"--version"}).text, "Orbalt 1.9.2\n");
  EXPECT_THAT(parseFlags({"--window"}).text, HasSubstr("неизвестный параметр: --window\n"));
  // The message has to quote the argument as it was typed, with its single dash and its value.
  EXPECT_THAT(parseFlags({"-core=yes"}).text, HasSubstr("неверное значение параметра: -core=yes\n"));
  // StartsWith shows that the mistake comes first and the usage follows on the very next line.
  EXPECT_THAT(parseFlags({"--data", "/d", "foo"}).text, ::testing::StartsWith("лишний аргумент: foo\nиспользование: "));
  EXPECT_THAT(parseFlags({"--", "foo"}).text, ::testing::StartsWith("лишний аргумент: foo\n"));
}

TEST(Flags, WritableMakesTheFolder) {
  testutil::TempDir dir;
  // Neither "a" nor "b" exists yet, so the missing parent has to be made too.
  EXPECT_TRUE(writable(dir / "a" / "b"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a" / "b"));
  // An empty folder shows that the trial file was removed again.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "a" / "b"));
  // Owner-only, whatever the umask: the folder will hold the key and the recordings.
  for (const auto& made : {dir / "a", dir / "a" / "b"}) {
    // Compares the whole mode, so one extra bit for the group or others fails the test, for the
    // parent as well as for the folder itself.
    EXPECT_EQ(std::filesystem::status(made).permissions(), std::filesystem::perms::owner_all) << made;
  }
  std::filesystem::create_directories(dir / "ro");
  // Read and search but no write: a new folder cannot be made inside, except by root.
  std::filesystem::permissions(dir / "ro", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  // Root writes anyway; the folder below a plain file never exists.
  EXPECT_FALSE(writable(dir / "ro" / "x") && ::geteuid() != 0);
  // Below a plain file no folder can be made even by root, so this case needs no exception for the
  // user id.
  dir.Write("file", "x");
  EXPECT_FALSE(writable(dir / "file" / "x"));
}

// The key file's port first, then the plain configuration's, then 1995.
TEST(Flags, PanelPortIsFoundBeforeTheConfigurationOpens) {
  testutil::TempDir dir;
  // Keeps the test apart from this computer's own secret; the key file is made further down.
  platform::SetMachineSecretPath(dir / "secret");
  const auto data = dir / "data";
  // The data folder does not exist at this point, so the default has to come without any file to
  // read.
  EXPECT_EQ(uiPort(data), 1995);
  dir.Write("data/config.json", R"({"network":{"ui_port":2044}})");
  EXPECT_EQ(uiPort(data), 2044);
  // A port of 0 counts as not given and must fall through to the default, not be returned.
  dir.Write("data/config.json", R"({"network":{"ui_port":0}})");
  EXPECT_EQ(uiPort(data), 1995);
  // The valid port is put back so that both sources hold one: getting 2055 and not 2044 then
  // proves that the key file goes first.
  dir.Write("data/config.json", R"({"network":{"ui_port":2044}})");
  ASSERT_TRUE(vault::LoadOrCreate(data));
  vault::SetUIPort(data, 2055);
  EXPECT_EQ(uiPort(data), 2055);
}

// A call ringing on the desk phone names whoever the exchange knows of the caller.
TEST(IncomingBalloon, NameAndNumberAsFarAsKnown) {
  // The expected title and the text for a hidden number are Armenian, so the language is set
  // before the texts are made.
  i18n::SetLang("hy");
  struct Case {
    std::string name, number, text;
  };
  // The four cases cover name and number each present or missing: both are joined by a dash, one
  // stands alone, and with neither the text says that the number is hidden.
  for (const Case& c : {Case{"Анна", "+37491234567", "Анна — +37491234567"}, Case{"Анна", "", "Анна"},
                        Case{"", "+37491234567", "+37491234567"}, Case{"", "", "համարը թաքցված է"}}) {
    softphone::State s;
    s.Name = c.name;
    s.Number = c.number;
    const auto [title, text] = incomingBalloon(s);
    EXPECT_EQ(title, "Մուտքային զանգ");
    EXPECT_EQ(text, c.text) << c.name << "|" << c.number;
  }
}

}  // namespace
}  // namespace orbalt::desktop
