// The streaming form reader over bodies that arrive in pieces of every size.
#include "app/panel/multipart.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace orbalt::app {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// A source that hands out `body` at most `step` bytes at a time.
byteSource Source(std::string body, std::size_t step) {
  // The offset lives behind a shared_ptr because std::function copies its callable: a copy of the
  // source goes on from the same position instead of starting the body again.
  auto state = std::make_shared<std::pair<std::string, std::size_t>>(std::move(body), 0);
  return [state, step](std::span<char> out) -> base::Result<std::size_t> {
    auto& [b, at] = *state;
    // Comes to 0 once the body is used up, which is how a byteSource reports its end. A body of 5
    // bytes with a step of 3 yields 3, 2, then 0.
    const std::size_t n = std::min({out.size(), step, b.size() - at});
    std::memcpy(out.data(), b.data() + at, n);
    at += n;
    return n;
  };
}

// The kept fields and the bytes that went to the sink, side by side, so that a test can check
// both.
struct Read {
  formData form;
  std::string file;
};

// Runs a whole form through a reader with the boundary "XyZ", collecting the field "file". The
// default caps of 1 MiB each lie far above the bodies used here, so only tests that pass their own
// caps meet them.
base::Result<Read> ReadBody(const std::string& body, std::size_t step, std::uint64_t fileCap = 1 << 20,
                            std::uint64_t textCap = 1 << 20) {
  multipartReader r("XyZ", Source(body, step));
  Read out;
  auto form = readForm(
      r, "file",
      [&](std::string_view piece) -> base::Result<> {
        out.file += piece;
        return {};
      },
      fileCap, textCap);
  // The reader's own error is passed on, so that callers can test it against ErrPartTooLarge;
  // pieces already collected are dropped.
  if (!form) return base::Fail(form.error());
  out.form = std::move(*form);
  return out;
}

// A step of 1 cuts each delimiter and header at every byte; the largest step exceeds each body, so
// only the reader's buffer limits a piece.
const std::size_t kSteps[] = {1, 2, 3, 7, 64, 1 << 20};

// Content that nearly holds the delimiter, and a large file that crosses the reader's buffer.
std::string Tricky() {
  // "\r\n--XyZz" holds the entire delimiter and is still content, because a letter follows it;
  // "\r\n--Xy\r\n" stops one byte short of it.
  std::string s = "a\r\n--XyZz\r\n--Xy\r\n-\r\n\r\n";
  for (int i = 0; i < 100000; ++i) s += static_cast<char>('a' + i % 26);
  // The near match comes last, so that the real delimiter follows it directly.
  return s + "\r\n--XyZ_not_a_delimiter";
}

// One body with a preamble, an epilogue, spaces after a boundary, a lower-case header name, a
// Windows path as the file name and a second part of the same field name.
TEST(Multipart, FieldsAndFileInAnyPieces) {
  const std::string content = Tricky();
  const std::string body =
      "preamble\r\n--XyZ\r\n"
      "Content-Disposition: form-data; name=\"name\"\r\n\r\n"
      "Приветствие\r\n--XyZ  \r\n"
      "content-disposition: form-data; name=\"file\"; filename=\"C:\\\\Users\\\\a\\\\hello.wav\"\r\n"
      "Content-Type: audio/wav\r\n\r\n" +
      content +
      "\r\n--XyZ\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"second.wav\"\r\n\r\n"
      "skipped\r\n--XyZ\r\n"
      "Content-Disposition: form-data; name=\"empty\"\r\n\r\n"
      "\r\n--XyZ--\r\nepilogue";
  for (const std::size_t step : kSteps) {
    auto got = ReadBody(body, step);
    ASSERT_TRUE(got) << step << ": " << got.error().Message();
    // The map sorts by name, so "empty" comes first although it was sent last; a field without
    // content is still kept.
    EXPECT_THAT(got->form.fields, ElementsAre(Pair("empty", ""), Pair("name", "Приветствие"))) << step;
    EXPECT_TRUE(got->form.hasFile);
    EXPECT_EQ(got->form.fileName, "hello.wav");
    EXPECT_EQ(got->form.fileSize, content.size());
    // Compared inside EXPECT_TRUE, so that a failure doesn't print two strings of over 100000
    // bytes.
    EXPECT_TRUE(got->file == content) << step;
  }
}

TEST(Multipart, PartHeaders) {
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=file; filename*=UTF-8''%D0%97%D0%B2%D1%83%D0%BA.wav; "
      "filename=\"fallback.wav\"\r\n\r\nA\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"picked\"; filename=\"\"\r\n\r\nB\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"q\\\"uote\"\r\n\r\nC\r\n"
      "--XyZ--";
  multipartReader r("XyZ", Source(body, 5));
  std::vector<std::string> seen;
  // Read is never called here, so each Next has to skip the previous part's content by itself.
  while (true) {
    auto p = r.Next();
    ASSERT_TRUE(p) << p.error().Message();
    if (!*p) break;
    seen.push_back(fmt::format("{}|{}|{}", (*p)->name, (*p)->fileName, (*p)->file));
  }
  // "filename*" wins over "filename" even when both are given, and is percent-decoded. An empty
  // filename leaves the part a text field, and an escaped quote loses its backslash.
  EXPECT_THAT(seen, ElementsAre("file|Звук.wav|true", "picked||false", "q\"uote||false"));
}

// The text field has 5 bytes and the file 10: caps of exactly 5 and 10 pass, and one byte less on
// either fails.
TEST(Multipart, Caps) {
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\n12345\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\n0123456789\r\n--XyZ--\r\n";
  for (const std::size_t step : kSteps) {
    EXPECT_TRUE(ReadBody(body, step, 10, 5)) << step;
    auto big = ReadBody(body, step, 9, 5);
    ASSERT_FALSE(big);
    EXPECT_TRUE(big.error().Is(ErrPartTooLarge));
    auto text = ReadBody(body, step, 10, 4);
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().Is(ErrPartTooLarge));
  }
  // The sink never sees bytes past the cap.
  multipartReader r("XyZ", Source(body, 3));
  std::string got;
  auto form = readForm(
      r, "file",
      [&](std::string_view piece) -> base::Result<> {
        got += piece;
        return {};
      },
      9, 100);
  ASSERT_FALSE(form);
  EXPECT_LE(got.size(), 9u);
}

TEST(Multipart, MalformedBodies) {
  // Over 20000 bytes in a single header line, to go past the bound on header blocks.
  const std::string longHeader = "--XyZ\r\nX-Pad: " + std::string(20000, 'a') + "\r\n\r\nbody\r\n--XyZ--";
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"empty", ""},
      {"no delimiter", "just text"},
      {"cut in the part", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nabc"},
      {"cut in the header", "--XyZ\r\nContent-Disposition: form-da"},
      {"no closing delimiter", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nabc\r\n--XyZ"},
      {"junk after a delimiter", "--XyZjunk\r\n\r\n"},
      {"header block too long", longHeader},
  };
  for (const auto& c : cases) {
    for (const std::size_t step : kSteps) EXPECT_FALSE(ReadBody(c.body, step)) << c.name << " " << step;
  }
  // A failing source fails the read.
  multipartReader r("XyZ", [](std::span<char>) -> base::Result<std::size_t> { return base::Fail("обрыв"); });
  // The source's error has to reach the caller with its message unchanged.
  auto p = r.Next();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "обрыв");
}

TEST(Multipart, Boundary) {
  // The leading dashes belong to the boundary's value and are kept.
  EXPECT_EQ(*formBoundary("multipart/form-data; boundary=----WebKitFormBoundaryAbc"), "----WebKitFormBoundaryAbc");
  EXPECT_EQ(*formBoundary("Multipart/Form-Data;charset=utf-8; BOUNDARY=\"a b\""), "a b");
  EXPECT_FALSE(formBoundary("application/json"));
  EXPECT_FALSE(formBoundary("multipart/form-data"));
  EXPECT_FALSE(formBoundary("multipart/form-data; boundary="));
  // MIME allows a boundary of at most 70 characters, so 71 is the first length refused.
  EXPECT_FALSE(formBoundary("multipart/form-data; boundary=" + std::string(71, 'a')));
}

}  // namespace
}  // namespace orbalt::app
