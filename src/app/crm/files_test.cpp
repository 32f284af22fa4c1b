// Attachments: safe names as a table, and the routes below a record's "files" over a real
// socket to curl, with a data key loaded.
#include "app/crm/files.h"

#include <gmock/gmock.h>

#include <fstream>

#include "app/panel/content.h"
#include "app/crm/filename.h"
#include "app/testing/test_support.h"
#include "app/panel/web.h"
#include "base/testutil/command.h"
#include "base/utf8.h"
#include "http/server.h"
#include "vault/file.h"
#include "vault/key.h"
#include "vault/testing/test_support.h"

namespace orbalt::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// The limit in bytes, 52428800, spelled out here instead of being derived from kMaxFileMiB, so a
// change of the header's limit shows up as failures in SizeLimits.
constexpr std::int64_t kMax = 50 * 1024 * 1024;

TEST(CleanFileName, Table) {
  const std::string a200(200, 'a');
  const std::string a110(110, 'a');
  const std::string ya(200, 'x');
  struct Case {
    std::string in, want;
  };
  // The 110 characters are counted without a real extension: 200 letters and ".docx" keep 110
  // letters plus the extension. A 40-letter ending counts as part of the name instead, so 100
  // letters, the dot and 9 more letters make up the 110.
  const std::vector<Case> cases = {
      {"C:\\Users\\Анна\\Documents\\report.pdf", "report.pdf"},
      {"/home/anna/report.pdf", "report.pdf"},
      {"dir/sub/", "sub"},
      {"C:report.pdf", "report.pdf"},
      {"a<b>:c?.txt", "a_b__c_.txt"},
      {"x\"y|z*.doc", "x_y_z_.doc"},
      {"tab\there\x01.txt", "tab_here_.txt"},
      {"...", "файл"},
      {" ", "файл"},
      {"_", "файл"},
      {"", "файл"},
      {" . отчёт за май . ", "отчёт за май"},
      {a200 + ".docx", a110 + ".docx"},
      {a200, a110},
      // Cut at 110 characters before a space: the space goes too.
      {std::string(109, 'b') + " " + std::string(30, 'c'), std::string(109, 'b')},
      // An extension too long to be one is cut with the name.
      {std::string(100, 'n') + "." + std::string(40, 'e'), std::string(100, 'n') + "." + std::string(9, 'e')},
      {"bad\xff\xfe.txt", "bad\xEF\xBF\xBD.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanFileName(c.in), c.want) << c.in;
    // A result must survive a second pass, so what one rule leaves behind may not be something
    // another rule would still trim or cut, such as the space left at the end by a cut.
    EXPECT_EQ(cleanFileName(c.want), c.want) << "cleaning a clean name changes nothing: " << c.want;
  }

  // 110 two-byte letters are 220 bytes: held to 200 bytes, the extension kept whole.
  std::string cyr;
  // With 130 letters the character limit alone would leave 110 of them, 220 bytes, and ".pdf" adds
  // 4. The byte limit therefore has to cut again: 200 - 4 leaves room for at most 98 letters.
  for (int i = 0; i < 130; ++i) cyr += "я";
  const std::string cut = cleanFileName(cyr + ".pdf");
  EXPECT_LE(cut.size(), 200u);
  // A cut by bytes could fall inside a two-byte letter. A whole letter just before the extension
  // and valid UTF-8 show that it did not.
  EXPECT_TRUE(cut.ends_with("я.pdf"));
  EXPECT_TRUE(base::ValidUTF8(cut));
  EXPECT_EQ(cleanFileName(cut), cut);
}

// This check answers yes or no and mends nothing. "a/b", which cleaning would turn into "b", is
// refused, so a request cannot end up at a file other than the one it names.
TEST(CleanFileName, WhatMayBeDownloaded) {
  EXPECT_TRUE(acceptableFileName("report (2).pdf"));
  EXPECT_FALSE(acceptableFileName(""));
  EXPECT_FALSE(acceptableFileName(".meta.json"));
  EXPECT_FALSE(acceptableFileName(".."));
  EXPECT_FALSE(acceptableFileName("a\\b"));
  EXPECT_FALSE(acceptableFileName("a/b"));
  EXPECT_FALSE(acceptableFileName("name "));
  // Stored before names were held to 200 bytes: still reachable.
  std::string cyr;
  // 110 two-byte letters and ".pdf" are 224 bytes, which cleaning would shorten today. The check
  // therefore cannot be a comparison with cleanFileName's result, or such files could no longer be
  // fetched.
  for (int i = 0; i < 110; ++i) cyr += "я";
  EXPECT_TRUE(acceptableFileName(cyr + ".pdf"));
  EXPECT_TRUE(acceptableFileName(std::string(110, 'n') + "." + std::string(40, 'e')));
}

// An owner's ID becomes a folder name below "files", so separators, ".." and the empty text must
// fail. The length is tested on both sides of its limit: 40 characters pass, 41 do not.
TEST(CleanFileName, OwnerIDsAndTypes) {
  EXPECT_TRUE(validID("a1b2c3d4e5"));
  EXPECT_TRUE(validID("g-x_Y"));
  EXPECT_TRUE(validID(std::string(40, 'a')));
  EXPECT_FALSE(validID(std::string(41, 'a')));
  EXPECT_FALSE(validID(""));
  EXPECT_FALSE(validID(".."));
  EXPECT_FALSE(validID("a/b"));
  EXPECT_FALSE(validID("ид"));

  // SVG and HTML can carry scripts, so they are not shown in place. The charset parameter must not
  // sway the answer: plain text passes with it and HTML fails with it.
  struct Case {
    std::string type;
    bool inlined;
  };
  for (const auto& c : std::vector<Case>{{"image/png", true},
                                         {"image/svg+xml", false},
                                         {"application/pdf", true},
                                         {"audio/wav", true},
                                         {"video/mp4", true},
                                         {"text/plain; charset=utf-8", true},
                                         {"text/html; charset=utf-8", false},
                                         {"application/javascript", false},
                                         {"application/octet-stream", false}}) {
    EXPECT_EQ(safeInline(c.type), c.inlined) << c.type;
  }
  // The ending is matched without regard to case and is what follows the last dot. An unknown
  // ending gives the empty text; the download route then answers with application/octet-stream, as
  // the "e.zzq" case below shows.
  EXPECT_EQ(mediaTypeOf("скан.PNG"), "image/png");
  EXPECT_EQ(mediaTypeOf("a.tar.pdf"), "application/pdf");
  EXPECT_EQ(mediaTypeOf("no-extension"), "");
  EXPECT_EQ(mediaTypeOf("x.unknown-to-anyone"), "");
}

// The application with a data key, one ticket, and a server whose every request under
// "/files/<owner>" goes to serveFiles: the header "X-By" names the actor's uploader text
// (the administrator's when absent), "X-Any: 0" withholds deleting others' files and
// "X-Upload: 0" uploading.
class Attachments : public AppTest {
 protected:
  void SetUp() override {
    // The key is made active before the application starts; UploadListDownloadEncrypted counts on
    // it when it expects the stored files to be encrypted.
    vault::SetActive(vault::RandomKey());
    Prepare();
    Options opts;
    // A fixed clock lets a test compare a whole JSON answer: 4 * 3600 seconds is the offset
    // +04:00, which gives "2026-05-10T09:05:00+04:00" as the upload time.
    opts.now = [] { return base::Time::Date(2026, 5, 10, 9, 5, 0, 0, 4 * 3600); };
    Start(opts);
    store::Ticket t;
    t.title = "Счёт";
    ASSERT_TRUE(app->tickets().Create("", t));
    // The ID is read back from t after Create has filled it in; the paths in the tests are built
    // from it.
    owner = t.id;
    // Port 0 lets the system pick a free port, which Curl then asks of the server, so parallel
    // test runs do not collide.
    auto srv = http::Server::Start("127.0.0.1", 0, [this](http::Response& w, http::Request& r) {
      std::vector<std::string> seg;
      std::string_view rest = r.Path();
      // Each pass drops the leading slash and takes the text up to the next one: "/files/ID/a.png"
      // gives "files", "ID" and "a.png". A slash at the end adds an empty last segment.
      while (!rest.empty()) {
        rest.remove_prefix(1);
        const auto slash = rest.find('/');
        seg.emplace_back(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
      }
      // The size check also guards the seg[1] and seg.begin() + 2 below, which need two segments
      // to exist.
      if (seg.size() < 2 || seg[0] != "files") return fail(w, 404, "нет такого раздела");
      const std::string by = r.Header("X-By").empty() ? "администратор" : std::string(r.Header("X-By"));
      app->serveFiles(w, r, seg[1], {seg.begin() + 2, seg.end()}, by, r.Header("X-Upload") != "0",
                      r.Header("X-Any") != "0");
    });
    ASSERT_TRUE(srv) << srv.error().Message();
    server = std::move(*srv);
  }
  void TearDown() override {
    // The server goes first because its handler uses app through this fixture. It is null when an
    // assertion stopped SetUp early, since TearDown runs even then.
    if (server) server->Close();
    AppTest::TearDown();
  }

  // curl against the server; the status, head and body of the answer are kept.
  void Curl(const std::string& args, const std::string& path) {
    const auto headFile = dir / "head";
    const auto out = dir / "out";
    // curl may leave the output file alone when an answer has no body, and the body of the
    // previous request would then be taken for the new one.
    fs::remove(out);
    // Without --path-as-is curl would fold ".." out of the path itself, and the tests of bad names
    // would never reach the server with it.
    testutil::RunCommand(fmt::format("curl -sS --path-as-is {} -D {} -o {} 'http://127.0.0.1:{}{}'", args,
                                     headFile.string(), out.string(), server->Port(), path));
    head = base::ReadWholeFile(headFile).value_or("");
    body = base::ReadWholeFile(out).value_or("");
    // The last answer's status (a 100 Continue may come first).
    const auto at = head.rfind("HTTP/1.1 ");
    // "HTTP/1.1 " is 9 characters long, so the three digits of the status start at at + 9. When no
    // status line arrived, the status is 0, which matches no expectation.
    status = at == std::string::npos ? 0 : std::stoi(head.substr(at + 9, 3));
  }
  // Uploads the file at `path` under `name`.
  void Upload(const fs::path& path, const std::string& name, const std::string& extra = "") {
    // --data-binary sends the file byte for byte, where plain -d would strip line breaks. The name
    // is escaped in the query so that Cyrillic letters and backslashes arrive whole.
    Curl(fmt::format("-X POST --data-binary @{} {}", path.string(), extra),
         "/files/" + owner + "?name=" + urlPathEscape(name));
  }
  fs::path Write(const std::string& name, const std::string& content) {
    const auto p = dir / "src" / name;
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before curl is given the path.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  fs::path Sized(const std::string& name, std::int64_t size) {
    const auto p = dir / "src" / name;
    // The empty file is extended with zero bytes by the file system, so a test of 50 MiB needs no
    // buffer of that size.
    fs::resize_file(Write(name, ""), static_cast<std::uintmax_t>(size));
    return p;
  }
  std::vector<std::string> Folder() {
    std::vector<std::string> out;
    std::error_code ec;
    // With ec a folder that does not exist gives an empty list instead of an exception. The order
    // of the entries is unspecified, which is why the tests compare them unordered.
    for (const auto& e : fs::directory_iterator(dir / "files" / owner, ec)) out.push_back(e.path().filename());
    return out;
  }
  FileInfo Info() {
    FileInfo f;
    // A body that does not decode fails the test here and shows its text; the caller still gets a
    // FileInfo to compare.
    EXPECT_TRUE(base::json::Decode(body, f)) << body;
    return f;
  }
  std::string Header(std::string_view name) {
    // The name is matched as written, case included, and its value runs to the end of the line. A
    // missing header gives the empty text.
    const auto at = head.find(std::string(name) + ": ");
    if (at == std::string::npos) return {};
    const auto from = at + name.size() + 2;
    return head.substr(from, head.find("\r\n", from) - from);
  }

  std::string owner;
  std::unique_ptr<http::Server> server;
  // These three hold the answer to the latest Curl and are overwritten by the next one, so a test
  // has to check them before it sends another request.
  int status = 0;
  std::string head;
  std::string body;
};

TEST_F(Attachments, UploadListDownloadEncrypted) {
  // 300 * 1024 is the 307200 expected as the size in the answer and in the listing, although the
  // file on disk is encrypted.
  const std::string content = vault::test::Pattern(300 * 1024);
  const auto src = Write("report.pdf", content);
  Upload(src, "C:\\Users\\Анна\\report.pdf", "-H 'X-By: 105'");
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(body, R"({"name":"report.pdf","size":307200,"time":"2026-05-10T09:05:00+04:00","by":"105"})"
                  "\n");
  // The same name again must not replace the first file: freeName's numbering gives "(2)" and then
  // "(3)". No X-By is sent, so these two belong to the administrator.
  Upload(src, "report.pdf");
  EXPECT_EQ(Info().name, "report (2).pdf");
  Upload(src, "report.pdf");
  EXPECT_EQ(Info().name, "report (3).pdf");

  // Encrypted at rest, the plaintext size listed.
  const auto stored = dir / "files" / owner / "report.pdf";
  EXPECT_TRUE(vault::IsEncrypted(stored));
  // ReadWholeFile sees the raw bytes on disk, so the first 64 bytes of the plaintext must not turn
  // up anywhere in them.
  EXPECT_EQ(base::ReadWholeFile(stored)->find(content.substr(0, 64)), std::string::npos);
  EXPECT_TRUE(vault::IsEncrypted(dir / "files" / owner / ".meta.json"));

  Curl("", "/files/" + owner);
  ASSERT_EQ(status, 200);
  base::List<FileInfo> list;
  ASSERT_TRUE(base::json::Decode(body, list)) << body;
  // Three rows although the folder holds four entries: ".meta.json" is kept out of the listing.
  ASSERT_EQ(list.size(), 3u);
  std::vector<std::string> names;
  for (const auto& f : list) {
    names.push_back(f.name);
    EXPECT_EQ(f.size, 307200);
    EXPECT_EQ(f.by, f.name == "report.pdf" ? "105" : "администратор");
  }
  EXPECT_THAT(names, UnorderedElementsAre("report.pdf", "report (2).pdf", "report (3).pdf"));
  EXPECT_THAT(Folder(), UnorderedElementsAre("report.pdf", "report (2).pdf", "report (3).pdf", ".meta.json"));

  Curl("", "/files/" + owner + "/report.pdf");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(body, content);
  EXPECT_EQ(Header("Content-Type"), "application/pdf");
  EXPECT_EQ(Header("Content-Disposition"), "inline; filename*=UTF-8''report.pdf");
  // Under this policy a browser opens the file in an origin of its own with scripts off, which
  // matters most for files shown inline.
  EXPECT_EQ(Header("Content-Security-Policy"), "sandbox");

  // Both ends of a byte range are included, so 1000-1999 is 1000 bytes. The plaintext has to be
  // served from the middle of an encrypted file.
  Curl("-r 1000-1999", "/files/" + owner + "/report%20%282%29.pdf");
  EXPECT_EQ(status, 206);
  EXPECT_EQ(body, content.substr(1000, 1000));

  // Files written without an uploader entry have none.
  fs::remove(dir / "files" / owner / ".meta.json");
  // The listing has to work without the metadata. An unknown uploader leaves "by" empty, and
  // OmitEmpty then drops the key altogether.
  Curl("", "/files/" + owner);
  EXPECT_THAT(body, ::testing::Not(HasSubstr("\"by\"")));
}

TEST_F(Attachments, AWavHeaderIsRebuilt) {
  // A canonical header whose sizes a crash left at zero, then 1600 bytes of sound.
  std::string wav = "RIFF" + std::string(4, '\0') + "WAVEfmt " + std::string("\x10\0\0\0\x01\0\x01\0", 8) +
                    std::string("\x40\x1f\0\0\x80\x3e\0\0\x02\0\x10\0", 12) + "data" + std::string(4, '\0');
  // The parts add up to 4 + 4 + 8 + 8 + 12 + 4 + 4 = 44 bytes. The literals holding zero bytes are
  // given with their lengths, as they would otherwise end at the first zero.
  ASSERT_EQ(wav.size(), 44u);
  wav += vault::test::Pattern(1600);
  Upload(Write("call.wav", wav), "call.wav");
  ASSERT_EQ(status, 200) << body;
  Curl("", "/files/" + owner + "/call.wav");
  ASSERT_EQ(status, 200);
  ASSERT_EQ(body.size(), wav.size());
  // The sizes are little-endian: 1636 is 0x0664, stored as 64 06, and 1600 is 0x0640, stored as 40
  // 06. The rebuilt header keeps its length and the sound after it is unchanged.
  EXPECT_EQ(body.substr(4, 4), std::string("\x64\x06\0\0", 4));   // 36 + 1600
  EXPECT_EQ(body.substr(40, 4), std::string("\x40\x06\0\0", 4));  // 1600
  EXPECT_EQ(body.substr(44), wav.substr(44));
  EXPECT_EQ(Header("Content-Type"), "audio/wav");
  EXPECT_THAT(Header("Content-Disposition"), ::testing::StartsWith("inline;"));
}

TEST_F(Attachments, SizeLimits) {
  // The limit is inclusive: exactly 50 MiB is accepted, and one byte more is refused below.
  Upload(Sized("exact.bin", kMax), "exact.bin");
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(Info().size, kMax);

  const auto over = Sized("over.bin", kMax + 1);
  Upload(over, "over.bin");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body, ErrBody("файл больше 50 МБ"));
  // A chunked body announces no length, so the excess can be found only by counting what is read.
  Upload(over, "over.bin", "-H 'Transfer-Encoding: chunked'");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body, ErrBody("файл больше 50 МБ"));
  // Refused by its length before any of it is read.
  Upload(Sized("far.bin", kMax + 1024 * 1024), "far.bin");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body, ErrBody("файл больше 50 МБ"));

  Upload(Write("empty.txt", ""), "empty.txt");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body, ErrBody("файл пустой"));
  // Refused uploads must leave nothing behind, neither a partial file nor an entry of their name.
  EXPECT_THAT(Folder(), UnorderedElementsAre("exact.bin", ".meta.json"));
}

TEST_F(Attachments, NamesTypesAndHeaders) {
  Curl("", "/files/" + owner);
  EXPECT_EQ(status, 200);
  // An owner without files gets an empty array rather than null or an error.
  EXPECT_EQ(body, "[]\n");

  // "%5C" is a backslash and "%2E%2E" is "..", so the name has to be checked after it is decoded.
  for (const std::string bad : {".meta.json", "..", "a%5Cb", "%2E%2E"}) {
    Curl("", "/files/" + owner + "/" + bad);
    EXPECT_EQ(status, 404) << bad;
    EXPECT_EQ(body, ErrBody("неверное имя файла")) << bad;
  }
  // A further segment is an unknown action, while a proper name that no file has is "not found".
  // Both are 404, so the text tells them apart.
  Curl("", "/files/" + owner + "/a/b");
  EXPECT_EQ(status, 404);
  EXPECT_EQ(body, ErrBody("нет такого действия"));
  Curl("", "/files/" + owner + "/nothing.txt");
  EXPECT_EQ(status, 404);
  EXPECT_EQ(body, ErrBody("файл не найден"));

  Upload(Write("a.png", "\x89PNG\r\n\x1a\n"), "a.png");
  Upload(Write("b.svg", "<svg/>"), "b.svg");
  Upload(Write("c.html", "<script>alert(1)</script>"), "c.html");
  // The second argument decides the stored name; "d.txt" is just the source on disk.
  Upload(Write("d.txt", "привет"), "Отчёт за май.txt");
  Upload(Write("e.zzq", "?"), "e.zzq");
  struct Case {
    std::string path, type, disposition;
  };
  // "?download=1" turns even a type that may be shown inline into an attachment. The name is sent
  // percent-encoded as UTF-8, so the header stays ASCII.
  const std::vector<Case> cases = {
      {"a.png", "image/png", "inline; filename*=UTF-8''a.png"},
      {"a.png?download=1", "image/png", "attachment; filename*=UTF-8''a.png"},
      {"b.svg", "image/svg+xml", "attachment; filename*=UTF-8''b.svg"},
      {"c.html", "text/html; charset=utf-8", "attachment; filename*=UTF-8''c.html"},
      {"e.zzq", "application/octet-stream", "attachment; filename*=UTF-8''e.zzq"},
      {"%D0%9E%D1%82%D1%87%D1%91%D1%82%20%D0%B7%D0%B0%20%D0%BC%D0%B0%D0%B9.txt", "text/plain; charset=utf-8",
       "inline; filename*=UTF-8''%D0%9E%D1%82%D1%87%D1%91%D1%82%20%D0%B7%D0%B0%20%D0%BC%D0%B0%D0%B9.txt"},
  };
  for (const auto& c : cases) {
    Curl("", "/files/" + owner + "/" + c.path);
    EXPECT_EQ(status, 200) << c.path;
    EXPECT_EQ(Header("Content-Type"), c.type) << c.path;
    EXPECT_EQ(Header("Content-Disposition"), c.disposition) << c.path;
    EXPECT_EQ(Header("Content-Security-Policy"), "sandbox") << c.path;
  }

  Curl("-X PUT", "/files/" + owner);
  EXPECT_EQ(status, 404);
  EXPECT_EQ(body, ErrBody("нет такого действия"));
}

TEST_F(Attachments, OwnersAndRights) {
  Upload(Write("x.txt", "x"), "x.txt", "-H 'X-Upload: 0'");
  EXPECT_EQ(status, 403);
  EXPECT_EQ(body, ErrBody("нет прав прикреплять файлы"));
  // This ID is well formed but belongs to nobody, while "%2E%2E" below is no ID at all; both get
  // the same answer.
  Curl("-X POST --data-binary x", "/files/0000000000?name=x.txt");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body, ErrBody("клиент, организация или заявка не найдены"));
  Curl("-X POST --data-binary x", "/files/%2E%2E?name=x.txt");
  EXPECT_EQ(body, ErrBody("клиент, организация или заявка не найдены"));
  // The owner is looked up before a folder is made, so a refused upload leaves no empty folder.
  EXPECT_FALSE(fs::exists(dir / "files" / "0000000000"));

  Upload(Write("mine.txt", "x"), "mine.txt", "-H 'X-By: 105'");
  ASSERT_EQ(status, 200);
  Upload(Write("admin.txt", "x"), "admin.txt");
  ASSERT_EQ(status, 200);
  // Without the right to delete others' files, the actor's text must equal the recorded uploader:
  // 106 fails on a file of 105, 105 fails on the administrator's, and 105 succeeds on its own.
  Curl("-X DELETE -H 'X-By: 106' -H 'X-Any: 0'", "/files/" + owner + "/mine.txt");
  EXPECT_EQ(status, 403);
  EXPECT_EQ(body, ErrBody("нет прав удалять файлы"));
  Curl("-X DELETE -H 'X-By: 105' -H 'X-Any: 0'", "/files/" + owner + "/admin.txt");
  EXPECT_EQ(status, 403);
  Curl("-X DELETE -H 'X-By: 105' -H 'X-Any: 0'", "/files/" + owner + "/mine.txt");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "{\"ok\":true}\n");
  // Deleting a missing file answers 400, whereas downloading one answers 404.
  Curl("-X DELETE", "/files/" + owner + "/mine.txt");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body, ErrBody("файл не найден"));
  // Deleting a file also drops its uploader entry, so only "admin.txt" is left in the map.
  EXPECT_EQ(app->readMeta(owner), (base::Map<std::string>{{"admin.txt", "администратор"}}));

  // A contact owns files as a ticket does; removing the owner's folder takes them all.
  ASSERT_TRUE(app->removeOwnerFolder(owner));
  EXPECT_FALSE(fs::exists(dir / "files" / owner));
  EXPECT_TRUE(app->removeOwnerFolder(owner)) << "a missing folder is no error";
  // An ID that validID refuses is reported as success too, like a missing folder, so the result
  // does not tell whether something was removed.
  EXPECT_TRUE(app->removeOwnerFolder("../x"));
  EXPECT_THAT(app->ContactFiles(owner), IsEmpty());
}

}  // namespace
}  // namespace orbalt::app
