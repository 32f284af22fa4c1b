// The panel's routes for alerts, sounds, recordings and spreadsheet uploads, over a real socket
// to curl with the files that sox and openpyxl make.
#include <gmock/gmock.h>
#include <unistd.h>

#include <fstream>

#include "app/panel/content.h"
#include "app/testing/test_support.h"
#include "audio/wav.h"
#include "base/testutil/command.h"
#include "http/server.h"
#include "vault/file.h"
#include "vault/key.h"

namespace orbalt::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;


// Each test gets its own application behind a real HTTP server. Requests leave through Curl, and
// their outcome is read from status, head_ and body, which the next request overwrites.
class Routes : public AppTest {
 protected:
  // The order matters: the application has to run before the server can take its handler, and the
  // setup request has to succeed before any test makes its own, because it fills the cookie file
  // that Curl sends.
  void SetUp() override {
    Prepare(SavableConfig());
    Options opts;
    // The application may ask for the time from a thread that serves a request, so a test that
    // changes `wall` has to hold `mu` while it does.
    opts.now = [this] {
      std::lock_guard g(mu);
      return wall;
    };
    Start(opts);
    // Port 0 lets the system pick a free one, so that tests can run side by side; Curl asks the
    // server which it got.
    auto srv = http::Server::Start("127.0.0.1", 0, app->Handler());
    ASSERT_TRUE(srv) << srv.error().Message();
    server = std::move(*srv);
    // The first administrator, whose session cookie every request carries.
    std::ofstream(dir / "setup.json") << R"({"login":"admin","password":")" << kAdminPassword
                                      << R"(","company":"Ромашка","phone":"+374 10 123456"})";
    // "-c" saves the session cookie into the same file that Curl reads with "-b" on every later
    // call.
    Curl("-X POST -H 'Content-Type: application/json' --data-binary @" + (dir / "setup.json").string() +
             " -c " + (dir / "cookies").string(),
         "/api/setup");
    ASSERT_EQ(status, 200) << body;
  }
  void TearDown() override {
    // SetUp can stop before the server exists, and TearDown runs even then. The server is closed
    // before the base class takes the application down, since its requests end up in the
    // application's handler.
    if (server) server->Close();
    AppTest::TearDown();
  }

  // curl with the session's cookies and the panel's header; the status, head and body of the
  // answer are kept.
  void Curl(const std::string& args, const std::string& path) {
    const auto head = dir / "head";
    const auto out = dir / "out";
    // An answer without a body may leave curl's output file unwritten; the previous answer's body
    // would then be taken for this one's.
    std::filesystem::remove(out);
    // The path is in single quotes, so "&" and "?" in a query reach curl untouched by the shell.
    // The arguments are put in as they are: callers quote their own spaces.
    testutil::RunCommand(fmt::format("curl -sS -b {} -H 'X-Orbalt: 1' {} -D {} -o {} 'http://127.0.0.1:{}{}'",
                                     (dir / "cookies").string(), args, head.string(), out.string(), server->Port(),
                                     path));
    head_ = base::ReadWholeFile(head).value_or("");
    body = base::ReadWholeFile(out).value_or("");
    // In "HTTP/1.1 206 ..." the code takes the three characters from offset 9. With no answer at
    // all the status is 0, which matches no expected value.
    status = head_.size() > 12 ? std::stoi(head_.substr(9, 3)) : 0;
  }
  // A WAV made by sox: `seconds` of a tone at the rate and channel count given.
  std::filesystem::path Sox(const std::string& name, int rate, int channels, double seconds) {
    const auto path = dir / name;
    // "-n" means no input file: the tone is synthesized, as 16-bit samples.
    testutil::RunCommand(fmt::format("sox -n -r {} -c {} -b 16 {} synth {} sine 440", rate, channels, path.string(),
                                     seconds));
    return path;
  }
  std::vector<std::string> Files(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code given, a folder that doesn't exist yields an empty list instead of an
    // exception.
    for (const auto& e : std::filesystem::directory_iterator(dir / folder, ec)) out.push_back(e.path().filename());
    return out;
  }

  std::mutex mu;
  // Ahead of the real date: curl keeps the session's cookie only while its expiry is ahead.
  base::Time wall = base::Time::Date(2036, 3, 10, 9, 5, 0, 0, 4 * 3600);
  std::unique_ptr<http::Server> server;
  int status = 0;
  std::string head_;
  std::string body;
};

TEST_F(Routes, AlertsActiveAndHistory) {
  app->Raise("disk", "error", "Мало места на диске", "свободно 1 МБ", "disk", {"a"});
  app->Resolve("disk", "");
  app->Raise("phones", "warn", "Ни один оператор не в сети", "x", "", {});
  Curl("", "/api/alerts");
  EXPECT_EQ(status, 200);
  // The history runs from newest to oldest: the second alert, the end of the first, the start of
  // the first. The clock stands still, so all three carry the same time and the order can't come
  // from it. The resolved alert is gone from the active ones, and missing advice is written as an
  // empty list.
  EXPECT_EQ(body,
            R"({"active":[{"key":"phones","level":"warn","title":"Ни один оператор не в сети","text":"x","advice":[],)"
            R"("since":"2036-03-10T09:05:00+04:00","seen":"2036-03-10T09:05:00+04:00"}],"history":[)"
            R"({"time":"2036-03-10T09:05:00+04:00","level":"warn","title":"Ни один оператор не в сети","text":"x"},)"
            R"({"time":"2036-03-10T09:05:00+04:00","level":"ok","title":"Мало места на диске","text":"в порядке"},)"
            R"({"time":"2036-03-10T09:05:00+04:00","level":"error","title":"Мало места на диске","text":"свободно 1 МБ"}]})"
            "\n");
}

TEST_F(Routes, SoundUploadPlaybackAndDeletion) {
  // Two seconds less a half: 8000 samples of 2 bytes a second, 16000 bytes of data a second.
  Curl("-F file=@" + Sox("one.wav", 8000, 1, 1).string(), "/api/sounds");
  ASSERT_EQ(status, 200) << body;
  store::Sound s;
  ASSERT_TRUE(base::json::Decode(body, s));
  // No name was sent with the file, so the sound is named after the day, month and time of the
  // upload.
  EXPECT_EQ(s.name, "Звук 10.03 09:05");
  EXPECT_EQ(s.file, s.id + ".wav");
  EXPECT_EQ(s.seconds, 1);
  EXPECT_EQ(s.uploaded, "2036-03-10 09:05");
  // The answer describes exactly the entry that was saved in the configuration.
  EXPECT_EQ(app->store()->Get().sounds.back(), s);
  // An upload passes through "tmp"; after success nothing may stay there.
  EXPECT_THAT(Files("tmp"), IsEmpty());

  // The spaces around the name survive the shell thanks to the quotes, so it is the server that
  // has to trim them.
  Curl("-F 'name=  Приветствие  ' -F file=@" + Sox("two.wav", 8000, 1, 0.5).string(), "/api/sounds");
  ASSERT_EQ(status, 200) << body;
  store::Sound named;
  ASSERT_TRUE(base::json::Decode(body, named));
  EXPECT_EQ(named.name, "Приветствие");
  EXPECT_EQ(named.seconds, 0.5);

  // Playback with a range, as the page's player asks.
  Curl("-r 0-3", "/api/sounds/" + s.id);
  // Four bytes were asked for, and only the four letters that open a WAV file come back.
  EXPECT_EQ(status, 206);
  EXPECT_THAT(head_, HasSubstr("Content-Type: audio/wav\r\n"));
  EXPECT_EQ(body, "RIFF");
  Curl("", "/api/sounds/" + s.id);
  EXPECT_EQ(body, *base::ReadWholeFile(dir / "one.wav"));  // as uploaded, plain
  Curl("", "/api/sounds/0000000000");
  EXPECT_EQ(status, 404);
  EXPECT_EQ(body, ErrBody("нет звука"));

  // In use as a menu's greeting and as the out-of-hours message: both named, the menu first.
  ASSERT_TRUE(app->applyConfig([&](store::Config& c) -> base::Result<> {
    c.hours.after_sound = s.id;
    store::IVR menu;
    menu.id = "m1";
    menu.name = "Главное";
    menu.greeting = s.id;
    c.ivrs.push_back(menu);
    return {};
  }));
  Curl("-X DELETE", "/api/sounds/" + s.id);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body, ErrBody("звук используется: меню «Главное», нерабочее время"));
  // The refusal must come before the removal: the file is still in place.
  EXPECT_TRUE(std::filesystem::exists(dir / "sounds" / s.file));

  Curl("-X DELETE", "/api/sounds/" + named.id);
  EXPECT_EQ(status, 200);
  EXPECT_FALSE(std::filesystem::exists(dir / "sounds" / named.file));
  // Only the sound in use is left, so the deletion took the entry along with the file.
  EXPECT_EQ(app->store()->Get().sounds.size(), 1u);
  Curl("-X DELETE", "/api/sounds/" + named.id);  // no longer there: still fine
  EXPECT_EQ(status, 200);

  // A path of the wrong depth, such as a POST to a single sound or a DELETE with an extra segment,
  // is answered like an unsupported method.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/sounds/x"}, {"PUT", "/api/sounds"}, {"GET", "/api/sounds"}, {"DELETE", "/api/sounds/a/b"}}) {
    Curl("-X " + method, path);
    EXPECT_EQ(status, 405) << method << " " << path;
    EXPECT_EQ(body, ErrBody("метод"));
  }
}

TEST_F(Routes, SoundUploadsRefused) {
  std::ofstream(dir / "text.wav") << "просто текст, не звук";
  using namespace std::string_literals;
  // The "s" suffix keeps the zero bytes inside the literal; a plain string would end at the first
  // of them. The header has a format chunk but no data chunk.
  const std::string fmtOnly = "RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x40\x1f\0\0\x80\x3e\0\0\x02\0\x10\0"s;
  // The padding makes the file longer without adding a data chunk.
  std::ofstream(dir / "fmt.wav", std::ios::binary) << fmtOnly << std::string(8, '\0');
  const struct {
    std::string args;
    std::string error;
  } cases[] = {
      {"-F file=@" + Sox("cd.wav", 44100, 2, 0.1).string(), "звук: нужен WAV 8000 Гц, 16 бит, моно"},
      {"-F file=@" + (dir / "text.wav").string(), "звук: это не WAV-файл"},
      {"-F file=@" + (dir / "fmt.wav").string(), "звук: в WAV нет данных"},
      {"-F name=x", "нет файла"},
      {"-H 'Content-Type: application/json' --data-binary '{}'", "файл слишком большой"},
  };
  for (const auto& c : cases) {
    Curl("-X POST " + c.args, "/api/sounds");
    EXPECT_EQ(status, 400) << c.args;
    // The exact message shows that each file was refused for its own reason and not by an earlier
    // check.
    EXPECT_EQ(body, ErrBody(c.error)) << c.args;
  }
  // A refused upload leaves neither its temporary file nor a stored sound.
  EXPECT_THAT(Files("tmp"), IsEmpty());
  EXPECT_THAT(Files("sounds"), IsEmpty());
}

// A configuration from elsewhere may name any file: only a bare name in "sounds" is served or
// removed.
TEST_F(Routes, ASoundFileOutsideTheFolderIsNeverTouched) {
  // The file really exists, so the refusal below can't be a mere failure to find it.
  std::ofstream(dir / "secret.txt") << "не для панели";
  ASSERT_TRUE(app->applyConfig([](store::Config& c) -> base::Result<> {
    // Written straight into the configuration, since an upload names its files itself, by
    // identifier.
    c.sounds.push_back({"abcdef0123", "чужой", "../secret.txt", 1, "2026-03-10 09:00"});
    return {};
  }));
  Curl("", "/api/sounds/abcdef0123");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body, ErrBody("неверный файл"));
  Curl("-X DELETE", "/api/sounds/abcdef0123");
  // The request succeeds, yet the file that the entry names stays where it is.
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(std::filesystem::exists(dir / "secret.txt"));
}

TEST_F(Routes, Recordings) {
  // With a key active before the file is created, the recording is stored through the vault, and
  // the route has to give it back as plain WAV, even for a range from its middle.
  vault::SetActive(vault::RandomKey());
  ASSERT_TRUE(base::MakeDirs(dir / "recordings" / "2026-03-10"));
  {
    // The inner block closes and destroys the writer before the first request reads the file.
    auto out = vault::Create(dir / "recordings/2026-03-10/09-00-00_101.wav");
    ASSERT_TRUE(out);
    auto wav = audio::NewWAVStream(std::move(*out));
    ASSERT_TRUE(wav);
    // 32000 bytes; with the 44 bytes of the WAV header the file has the 32044 that Content-Length
    // reports below.
    const std::string pcm(32000, '\x11');
    ASSERT_FALSE((*wav)->Write(std::span(reinterpret_cast<const std::uint8_t*>(pcm.data()), pcm.size())).err);
    ASSERT_TRUE((*wav)->Close());
  }
  // The range crosses the end of the header: bytes 40 to 43 hold the data size, 32000 in
  // little-endian order, and 44 to 47 are the first samples.
  Curl("-r 40-47", "/api/recordings?f=2026-03-10/09-00-00_101.wav");
  EXPECT_EQ(status, 206);
  // The length is given explicitly because the expected bytes contain zeros.
  EXPECT_EQ(body, std::string("\x00\x7d\x00\x00\x11\x11\x11\x11", 8));
  EXPECT_THAT(head_, ::testing::Not(HasSubstr("Content-Disposition")));

  // "-I" sends HEAD, so the length has to be right without a body being sent.
  Curl("-I", "/api/recordings?f=2026-03-10/09-00-00_101.wav&download=1");
  EXPECT_EQ(status, 200);
  EXPECT_THAT(head_, HasSubstr("Content-Length: 32044\r\n"));
  EXPECT_THAT(head_, HasSubstr("Content-Disposition: attachment; filename=\"09-00-00_101.wav\"\r\n"));
  // Only the value "1" asks for a download; any other text, "yes" here, plays the file in place.
  Curl("", "/api/recordings?f=2026-03-10/09-00-00_101.wav&download=yes");
  EXPECT_THAT(head_, ::testing::Not(HasSubstr("Content-Disposition")));

  // Empty, climbing out, absolute, with a backslash (%5C) or a zero byte (%00). "a..b.wav" is
  // refused as well: two dots in a row are not accepted even inside a name.
  for (const char* f : {"", "..", "2026-03-10/..", "a..b.wav", "/etc/passwd", "2026-03-10%5C09-00-00_101.wav",
                        "x%00.wav"}) {
    Curl("", std::string("/api/recordings?f=") + f);
    EXPECT_EQ(status, 400) << f;
    EXPECT_EQ(body, ErrBody("неверный файл")) << f;
  }
  // A well-formed name without a file is a different answer, 404 instead of 400.
  Curl("", "/api/recordings?f=2026-03-10/none.wav");
  EXPECT_EQ(status, 404);
  EXPECT_EQ(body, ErrBody("запись не найдена"));
}

TEST_F(Routes, SpreadsheetUploads) {
  // CSV in both encodings, and a workbook of 20 rows made by openpyxl.
  std::ofstream(dir / "utf8.csv") << "Телефон;Имя\r\n+37491000001;Анна\r\n";
  // The doubled backslashes leave "\r\n" for the shell's printf to expand; iconv then turns the
  // text into CP1251.
  testutil::RunCommand(fmt::format("printf 'Телефон;Имя\\r\\n+37491000002;Борис\\r\\n' | iconv -f UTF-8 -t CP1251 > {}",
                                   (dir / "cp1251.csv").string()));
  testutil::RunCommand(fmt::format(
      "/usr/bin/python3 -c \"import openpyxl; b = openpyxl.Workbook(); s = b.active; s.title = 'Клиенты'; "
      "[s.append(['+3749100%04d' % i, 'Имя %d' % i]) for i in range(20)]; b.save('{}')\"",
      (dir / "list.xlsx").string()));

  for (const auto& [file, name] : std::vector<std::pair<std::string, std::string>>{
           {"utf8.csv", "Анна"}, {"cp1251.csv", "Борис"}}) {
    Curl("-F file=@" + (dir / file).string(), "/api/upload");
    ASSERT_EQ(status, 200) << body;
    uploadAnswer a;
    ASSERT_TRUE(base::json::Decode(body, a));
    EXPECT_EQ(a.file, file);
    ASSERT_EQ(a.sheets.size(), 1u);
    // Row 0 of the preview is the title line, so the name stands in row 1. Reading it correctly
    // from both files shows that the encoding was recognized.
    EXPECT_EQ(a.sheets[0].rows[1][1], name);
    // The token from the answer leads back to the uploaded table. Its first line now gives the
    // column names, which leaves one row of data.
    auto rows = app->sourceRows({a.token, 0, true, 0});
    ASSERT_TRUE(rows) << rows.error().Message();
    EXPECT_THAT(rows->names, ElementsAre("Телефон", "Имя"));
    EXPECT_EQ(rows->rows.size(), 1u);
  }

  Curl("-F file=@" + (dir / "list.xlsx").string(), "/api/upload");
  ASSERT_EQ(status, 200) << body;
  // The preview stops after 8 rows, 0 to 7, while "total" counts all 20.
  EXPECT_THAT(body, StartsWith(R"({"file":"list.xlsx","sheets":[{"name":"Клиенты","rows":[["+37491000000","Имя 0"],)"));
  EXPECT_THAT(body, HasSubstr(R"(["+37491000007","Имя 7"]],"total":20}],"token":")"));

  Curl("-F name=x", "/api/upload");
  EXPECT_EQ(body, ErrBody("нет файла"));
  // Starts with the letters that open a zip archive, which an .xlsx file is, but the rest is not
  // one.
  std::ofstream(dir / "bad.xlsx") << "PK not a zip";
  Curl("-F file=@" + (dir / "bad.xlsx").string(), "/api/upload");
  EXPECT_EQ(status, 400);
  EXPECT_THAT(body, StartsWith(R"({"error":"это не файл Excel (.xlsx): )"));
  Curl("", "/api/upload");
  EXPECT_EQ(status, 405);
  EXPECT_EQ(body, ErrBody("метод"));
}

// A file over 64 MiB is refused whole, by its announced length or as it arrives, and leaves
// nothing behind.
TEST_F(Routes, OversizedUploadsAreRefused) {
  // These requests don't go through curl, so the session has to be taken out of its cookie file by
  // hand.
  std::string session;
  for (std::ifstream jar(dir / "cookies"); std::getline(jar, session);) {
    if (session.find("orbalt_session") != std::string::npos) break;
  }
  // The cookie file separates its columns by tabs and keeps the value in the last one.
  session = session.substr(session.rfind('\t') + 1);
  // One MiB over the limit, so the file alone exceeds it without the form's own lines.
  const std::string form = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.csv\"\r\n\r\n" +
                           std::string(65 * 1024 * 1024, 'x') + "\r\n--B--\r\n";
  // Each route gets the body twice: with its length announced, and in chunks, where the size shows
  // only while reading.
  for (const bool chunked : {false, true}) {
    for (const auto& [path, error] : std::vector<std::pair<std::string, std::string>>{
             {"/api/upload", "файл слишком большой (максимум 64 МБ)"}, {"/api/sounds", "файл слишком большой"}}) {
      auto t = http::TestRequest("POST", path)
                   .With("X-Orbalt", "1")
                   .With("Cookie", "orbalt_session=" + session)
                   .With("Content-Type", "multipart/form-data; boundary=B")
                   .Body(form);
      if (chunked) t.headers.emplace_back("Transfer-Encoding", "chunked");
      const Answer a = Do(std::move(t));
      EXPECT_EQ(a.status, 400) << path << " " << chunked;
      EXPECT_EQ(a.body, ErrBody(error)) << path << " " << chunked;
    }
  }
  // Checked after all four requests, so a file left by any of them is noticed.
  EXPECT_THAT(Files("tmp"), IsEmpty());
  EXPECT_THAT(Files("sounds"), IsEmpty());
}

}  // namespace
}  // namespace orbalt::app
