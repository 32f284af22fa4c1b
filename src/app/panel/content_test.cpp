// Ranges, conditional requests, download names and recordings with a rebuilt header.
#include "app/panel/content.h"

#include <gmock/gmock.h>

#include <map>

#include "base/testutil/temp_dir.h"
#include "vault/key.h"
#include "vault/testing.h"

namespace orbalt::app {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Both the kind and the ranges are compared in each row. A range's ends are both inclusive, so
// "40-47" is 8 bytes from 40, and a start without an end, "990-", runs to the last byte. A suffix
// counts from the end: "-10" of 1000 starts at 990, and "-5000" is cut to the whole content but is
// still Partial. An end too large for 64 bits is cut to the content's last byte in the same way.
TEST(ParseRange, Table) {
  using K = rangeAsk::Kind;
  const struct {
    const char* field;
    std::int64_t size;
    K kind;
    std::vector<byteRange> ranges;
  } cases[] = {
      {"bytes=0-43", 1000, K::Partial, {{0, 44}}},
      {"bytes=40-47", 1000, K::Partial, {{40, 8}}},
      {"bytes=990-", 1000, K::Partial, {{990, 10}}},
      {"bytes=-10", 1000, K::Partial, {{990, 10}}},
      {"bytes=-5000", 1000, K::Partial, {{0, 1000}}},
      {"bytes=0-999999999999999999999999", 1000, K::Partial, {{0, 1000}}},
      {"Bytes= 0-1 , 10-19,", 1000, K::Partial, {{0, 2}, {10, 10}}},
      {"bytes=500-599,0-9", 1000, K::Partial, {{500, 100}, {0, 10}}},
      {"bytes=0-9,2000-3000", 1000, K::Partial, {{0, 10}}},  // the range outside is dropped
      {"bytes=1000-", 1000, K::Unsatisfiable, {}},
      {"bytes=-0", 1000, K::Unsatisfiable, {}},
      {"bytes=0-0", 0, K::Unsatisfiable, {}},
      {"bytes=2000-2100,3000-", 1000, K::Unsatisfiable, {}},
      // Ignored: absent, another unit, malformed, backwards, overlapping, more than the file.
      {"", 1000, K::Whole, {}},
      {"items=0-1", 1000, K::Whole, {}},
      {"bytes=", 1000, K::Whole, {}},
      {"bytes=,", 1000, K::Whole, {}},
      {"bytes=a-b", 1000, K::Whole, {}},
      {"bytes=5", 1000, K::Whole, {}},
      {"bytes=--5", 1000, K::Whole, {}},
      {"bytes=+1-2", 1000, K::Whole, {}},
      {"bytes=9-5", 1000, K::Whole, {}},
      {"bytes=0-9,5-14", 1000, K::Whole, {}},
      {"bytes=0-,0-", 1000, K::Whole, {}},
      {"bytes=-600,0-500", 1000, K::Whole, {}},
  };
  for (const auto& c : cases) {
    const auto got = parseRange(c.field, c.size);
    EXPECT_EQ(got.kind, c.kind) << c.field;
    // Order counts here: "500-599,0-9" must stay as asked and not be sorted. Rows that are not
    // Partial expect no ranges at all, so none may be left over from a field given up halfway, as
    // in "0-9,5-14".
    EXPECT_EQ(got.ranges, c.ranges) << c.field;
  }
}

// All three forms name the same second, so one expected value serves them. The RFC 850 form has a
// two-digit year: 94 is read as 1994 but 37 as 2037, whose first second is 2114380800.
TEST(HTTPDate, ThreeForms) {
  const std::int64_t t = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), t);
  EXPECT_EQ(parseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), t);
  EXPECT_EQ(parseHTTPDate("Sun Nov  6 08:49:37 1994"), t);
  EXPECT_EQ(parseHTTPDate("Thursday, 01-Jan-37 00:00:00 GMT"), 2114380800);
  // Each string breaks one rule: nothing at all, no date, a zone other than GMT, a day April does
  // not have, hour 24, an unknown month, a one-digit day where two are required, and an asctime
  // time without seconds.
  for (const char* bad : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 31 Apr 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 06 Xyz 1994 08:49:37 GMT", "Sun, 6 Nov 1994 08:49:37 GMT",
                          "Sun Nov  6 08:49 1994"}) {
    EXPECT_FALSE(parseHTTPDate(bad)) << bad;
  }
}

// The request's fields as planContent reads them.
struct Ask {
  std::string method = "GET";
  std::map<std::string, std::string> fields;
  // The result borrows from this object: the method is a view of the string and the lambda holds
  // `this`. The Ask must therefore outlive it, and a view is taken anew after a field or the
  // method changes. An absent field reads as an empty view.
  contentAsk view() const {
    return {method, [this](std::string_view name) -> std::string_view {
              auto it = fields.find(std::string(name));
              return it == fields.end() ? std::string_view() : std::string_view(it->second);
            }};
  }
};

// As a map the fields compare without regard to their order in the plan; of a repeated name only
// the first would be kept.
std::map<std::string, std::string> FieldsOf(const contentPlan& p) { return {p.fields.begin(), p.fields.end()}; }

// The time lies half a second past kDate, while an HTTP date has whole seconds only. The
// comparisons must drop the fraction, or a client sending back the very Last-Modified it was given
// would count as out of date.
const base::Time kModified = base::Time::FromUnix(784111777, 500000000);
constexpr const char* kDate = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr const char* kEarlier = "Sun, 06 Nov 1994 08:49:36 GMT";
constexpr const char* kLater = "Sun, 06 Nov 1994 08:49:38 GMT";

// An empty type becomes application/octet-stream, and an unknown modification time leaves
// Last-Modified out instead of sending a made-up one.
TEST(PlanContent, WholeSingleAndTypes) {
  Ask a;
  auto p = planContent(a.view(), 1000, kModified, "", "B");
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(FieldsOf(p), (std::map<std::string, std::string>{{"Accept-Ranges", "bytes"},
                                                             {"Content-Type", "application/octet-stream"},
                                                             {"Last-Modified", kDate}}));
  ASSERT_EQ(p.body.size(), 1u);
  EXPECT_EQ(p.body[0].length, 1000);
  EXPECT_EQ(p.length, 1000u);

  a.fields["Range"] = "bytes=40-47";
  p = planContent(a.view(), 1000, std::nullopt, "audio/wav", "B");
  EXPECT_EQ(p.status, 206);
  EXPECT_EQ(FieldsOf(p), (std::map<std::string, std::string>{
                             {"Accept-Ranges", "bytes"}, {"Content-Type", "audio/wav"}, {"Content-Range", "bytes 40-47/1000"}}));
  ASSERT_EQ(p.body.size(), 1u);
  // The single range goes out as one piece of the content, bytes 40 to 47, with no multipart
  // framing around it: the length is 47 - 40 + 1 = 8.
  EXPECT_EQ(p.body[0].offset, 40);
  EXPECT_EQ(p.length, 8u);

  // Ranges belong to GET (and HEAD) only.
  a.method = "POST";
  EXPECT_EQ(planContent(a.view(), 1000, std::nullopt, "audio/wav", "B").status, 200);
}

// The body alternates fixed text and pieces of the content. The line break before a boundary
// belongs to the framing, so the first boundary has none and the later ones do.
TEST(PlanContent, SeveralRangesAsMultipart) {
  Ask a;
  a.fields["Range"] = "bytes=0-3,10-11";
  const auto p = planContent(a.view(), 100, std::nullopt, "audio/wav", "XYZ");
  EXPECT_EQ(p.status, 206);
  EXPECT_EQ(FieldsOf(p).at("Content-Type"), "multipart/byteranges; boundary=XYZ");
  std::string shown;
  for (const auto& piece : p.body) {
    // No content is at hand here, so its bytes are drawn as "#", one for each byte; a length of 0
    // marks a piece of fixed text.
    shown += piece.length > 0 ? std::string(static_cast<std::size_t>(piece.length), '#') : piece.text;
  }
  EXPECT_EQ(shown,
            "--XYZ\r\nContent-Range: bytes 0-3/100\r\nContent-Type: audio/wav\r\n\r\n####"
            "\r\n--XYZ\r\nContent-Range: bytes 10-11/100\r\nContent-Type: audio/wav\r\n\r\n##"
            "\r\n--XYZ--\r\n");
  // The length covers the framing as well as the 4 + 2 bytes of content, as it must if it is to
  // announce the body.
  EXPECT_EQ(p.length, shown.size());
}

// Content here has no entity tags, so a tag in If-Match fails and one in If-None-Match passes,
// while "*" matches whatever exists. If-None-Match, when present, decides alone and
// If-Modified-Since is not looked at. If-Range never fails a request: a date that is not the
// content's own, or an unknown time, only turns the 206 into a full 200.
TEST(PlanContent, Conditions) {
  const struct {
    const char* name;
    std::string method;
    std::map<std::string, std::string> fields;
    bool known;  // the modification time is known
    int status;
  } cases[] = {
      {"since the same second", "GET", {{"If-Modified-Since", kDate}}, true, 304},
      {"since later", "GET", {{"If-Modified-Since", kLater}}, true, 304},
      {"since earlier", "GET", {{"If-Modified-Since", kEarlier}}, true, 200},
      {"since, time unknown", "GET", {{"If-Modified-Since", kDate}}, false, 200},
      {"since, bad date", "GET", {{"If-Modified-Since", "soon"}}, true, 200},
      {"since on HEAD", "HEAD", {{"If-Modified-Since", kDate}}, true, 304},
      {"since on POST", "POST", {{"If-Modified-Since", kDate}}, true, 200},
      {"unmodified since earlier", "GET", {{"If-Unmodified-Since", kEarlier}}, true, 412},
      {"unmodified since the same second", "GET", {{"If-Unmodified-Since", kDate}, {"Range", "bytes=0-1"}}, true, 206},
      {"if-match a tag", "GET", {{"If-Match", "\"x\""}}, true, 412},
      {"if-match any", "GET", {{"If-Match", "*"}}, true, 200},
      {"if-none-match any", "GET", {{"If-None-Match", "*"}}, true, 304},
      {"if-none-match any on POST", "POST", {{"If-None-Match", "*"}}, true, 412},
      {"if-none-match a tag passes and hides since", "GET",
       {{"If-None-Match", "\"x\""}, {"If-Modified-Since", kDate}}, true, 200},
      {"if-range the date", "GET", {{"Range", "bytes=0-1"}, {"If-Range", kDate}}, true, 206},
      {"if-range an older date", "GET", {{"Range", "bytes=0-1"}, {"If-Range", kEarlier}}, true, 200},
      {"if-range a tag", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"x\""}}, true, 200},
      {"if-range, time unknown", "GET", {{"Range", "bytes=0-1"}, {"If-Range", kDate}}, false, 200},
      {"unsatisfiable", "GET", {{"Range", "bytes=100-"}}, true, 416},
  };
  for (const auto& c : cases) {
    Ask a;
    a.method = c.method;
    a.fields = c.fields;
    const auto p = planContent(a.view(), 100, c.known ? std::optional(kModified) : std::nullopt, "audio/wav", "B");
    EXPECT_EQ(p.status, c.status) << c.name;
    const auto f = FieldsOf(p);
    // Checked for every status: a 304, 412 or 416 names the modification time too, if it is known.
    EXPECT_EQ(f.contains("Last-Modified"), c.known) << c.name;
    if (c.status == 304 || c.status == 412 || c.status == 416) {
      EXPECT_TRUE(p.body.empty()) << c.name;
      EXPECT_EQ(p.length, 0u) << c.name;
      EXPECT_FALSE(f.contains("Content-Type")) << c.name;
      // The caller may have set these two before the plan was made, so leaving them out of the
      // plan's own fields is not enough; they have to be listed for removal.
      EXPECT_THAT(p.drop, ElementsAre("Content-Type", "Content-Disposition")) << c.name;
    }
    if (c.status == 416) {
      // The last byte of 100 is number 99, so "100-" starts just past the end. The answer gives
      // the size, from which the client can ask again.
      EXPECT_EQ(f.at("Content-Range"), "bytes */100");
    }
  }
}

TEST(ContentDisposition, PlainNamesAndOthers) {
  EXPECT_EQ(contentDisposition("attachment", "2026-03-10_12-00-01 (101).wav"),
            "attachment; filename=\"2026-03-10_12-00-01 (101).wav\"");
  EXPECT_EQ(contentDisposition("attachment", "Отчёт.xlsx"),
            "attachment; filename=\"_____.xlsx\"; "
            "filename*=UTF-8''%D0%9E%D1%82%D1%87%D1%91%D1%82.xlsx");
  EXPECT_EQ(contentDisposition("inline", "a\"b\r\n;c.txt"),
            "inline; filename=\"a_b___c.txt\"; filename*=UTF-8''a%22b%0D%0A%3Bc.txt");
  // A space becomes "%20" and not "+", and "/" is escaped as well, so the result is a single path
  // segment.
  EXPECT_EQ(urlPathEscape("a b~c/d%"), "a%20b~c%2Fd%25");
}

// ---- Recordings.

std::string Header(std::uint32_t riff, std::uint32_t data) {
  std::string h = "RIFF____WAVEfmt ";
  // The low `w` bytes of `v`, lowest first, as WAV stores its numbers: 8000 is 0x1F40 and gives 40
  // 1F 00 00.
  auto le = [](std::uint32_t v, int w) {
    std::string s;
    for (int i = 0; i < w; ++i) s += static_cast<char>(v >> (8 * i));
    return s;
  };
  h.replace(4, 4, le(riff, 4));
  // The format fields take 20 bytes after the first 16, which puts "data" at 36 and ends the
  // header at 44.
  h += le(16, 4) + le(1, 2) + le(1, 2) + le(8000, 4) + le(16000, 4) + le(2, 2) + le(16, 2) + "data" + le(data, 4);
  return h;
}

std::string ReadAll(vault::File& f) {
  std::string out;
  std::uint8_t buf[7];  // small, so that reads cross the header's end
  while (true) {
    auto r = f.Read(buf);
    // The bytes are taken before the error is looked at, since a read may return its last bytes
    // together with the end.
    out.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) {
      EXPECT_TRUE(r.Eof()) << r.err->Message();
      return out;
    }
  }
}

class FixWAVTest : public ::testing::Test {
 protected:
  // The active key outlives a test, so it is cleared for the next one to start without encryption.
  void TearDown() override { vault::ClearActiveKeyForTesting(); }
  std::unique_ptr<vault::File> Open(const std::string& name, std::string_view content) {
    const auto path = dir / name;
    EXPECT_TRUE(vault::WriteFileAtomic(path, content));
    auto f = vault::Open(path);
    EXPECT_TRUE(f);
    return f ? std::move(*f) : nullptr;
  }
  testutil::TempDir dir;
};

// A recording written as an encrypted stream keeps the header of an empty file; it is shown
// with sizes from its real size, decrypted, wherever it is read.
TEST_F(FixWAVTest, EncryptedRecordingGetsItsSizes) {
  // Set before the file is written, because the file is to be stored encrypted.
  vault::SetActive(vault::RandomKey());
  std::string pcm(200000, '\0');
  // The pattern repeats only every 256 bytes, so data shifted by less than that shows up as a
  // difference.
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<char>(i * 7);
  auto f = fixWAV(Open("a.wav", Header(36, 0) + pcm));
  ASSERT_TRUE(dynamic_cast<wavFix*>(f.get()));
  const std::int64_t size = 44 + static_cast<std::int64_t>(pcm.size());
  EXPECT_EQ(f->Size(), size);
  // With 200000 bytes of sound the file has 200044, so the RIFF size is 200036 and the data size
  // 200000.
  const std::string want = Header(static_cast<std::uint32_t>(size - 8), static_cast<std::uint32_t>(size - 44)) + pcm;
  EXPECT_EQ(ReadAll(*f), want);

  std::uint8_t buf[8];
  // Bytes 40 to 43 come from the rebuilt header and 44 to 47 from the file, joined in one read.
  auto r = f->ReadAt(buf, 40);
  EXPECT_EQ(r.n, 8u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 8), want.substr(40, 8));
  r = f->ReadAt(buf, size - 3);
  EXPECT_EQ(r.n, 3u);
  EXPECT_TRUE(r.Eof());
  std::uint8_t big[70000];
  r = f->ReadAt(big, 100000);
  EXPECT_EQ(r.n, sizeof big);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(big), sizeof big), want.substr(100000, sizeof big));
}

TEST_F(FixWAVTest, SeekAndRead) {
  auto f = fixWAV(Open("b.WAV", Header(0, 0) + "abcdefgh"));
  ASSERT_TRUE(dynamic_cast<wavFix*>(f.get()));
  EXPECT_EQ(*f->Seek(40, 0), 40);
  std::uint8_t buf[8];
  auto r = f->Read(buf);
  EXPECT_EQ(r.n, 8u);
  // The file has 52 bytes, so the data size at 40 is 8. The length is given explicitly because the
  // text contains zero bytes.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 8), std::string("\x08\0\0\0abcd", 8));
  EXPECT_EQ(*f->Seek(-2, 2), 50);
  EXPECT_EQ(*f->Seek(1, 1), 51);
  r = f->Read(buf);
  EXPECT_EQ(r.n, 1u);
  EXPECT_EQ(buf[0], 'h');
  EXPECT_TRUE(f->Read(buf).Eof());
  EXPECT_EQ(*f->Seek(100, 0), 100);  // beyond the end is allowed; reads there end at once
  EXPECT_TRUE(f->Read(buf).Eof());
  auto bad = f->Seek(-1, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "negative position");
  // The refused seek has left the position where it was.
  EXPECT_EQ(*f->Seek(0, 1), 100);
}

// Short files and other layouts are served as they are.
TEST_F(FixWAVTest, OtherFilesUnchanged) {
  std::string fmt18 = Header(0, 0);
  // A format chunk of 18 bytes moves "data" from 36 to 38, so this valid WAV file is not of the
  // layout that gets a new header.
  fmt18.replace(16, 4, std::string("\x12\0\0\0", 4));
  fmt18.insert(36, "\0\0", 2);
  for (const std::string& content : {std::string(30, 'x'), fmt18 + "pcm", std::string(60, 'x')}) {
    auto f = fixWAV(Open("c.wav", content));
    EXPECT_FALSE(dynamic_cast<wavFix*>(f.get()));
    EXPECT_EQ(ReadAll(*f), content);
  }
}

}  // namespace
}  // namespace orbalt::app
