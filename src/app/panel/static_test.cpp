// The panel's pages as the browser asks for them: the compiled-in files with their types and
// validators, folders, redirects and everything that must stay a plain 404.
#include "app/panel/static.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <set>

#include "app/testing/test_support.h"
#include "base/files.h"
#include "base/testutil/temp_dir.h"
#include "http/recorder.h"

namespace orbalt::app {
namespace {

using ::testing::HasSubstr;

constexpr base::EmbeddedFile kFiles[] = {
    {"app.css", "body{}", "text/css; charset=utf-8", "\"c55\""},
    {"index.html", "<!doctype html>", "text/html; charset=utf-8", "\"a11\""},
    {"op/index.html", "<p>op</p>", "text/html; charset=utf-8", "\"b22\""},
    {"op/x/y.js", "1", "text/javascript; charset=utf-8", "\"d33\""},
};

Answer Serve(http::TestRequest t) {
  http::Recorder rec;
  auto req = http::Request::ForTest(std::move(t), rec);
  serveStatic(rec.Writer(), req, kFiles);
  return {rec.Status(), rec.Body(), rec.Header()};
}

TEST(Static, AnswersFilesFoldersAndRedirects) {
  const struct {
    std::string target;
    int status;
    std::string body;
    std::string type;
    std::string location;
  } cases[] = {
      {"/", 200, "<!doctype html>", "text/html; charset=utf-8", ""},
      {"/?x=1", 200, "<!doctype html>", "text/html; charset=utf-8", ""},
      {"/app.css", 200, "body{}", "text/css; charset=utf-8", ""},
      {"/op/", 200, "<p>op</p>", "text/html; charset=utf-8", ""},
      {"/op/index.html", 200, "<p>op</p>", "text/html; charset=utf-8", ""},
      {"/op", 301, "Moved Permanently\n", "text/plain; charset=utf-8", "/op/"},
      {"/op?embed=admin&x=%20", 301, "Moved Permanently\n", "text/plain; charset=utf-8", "/op/?embed=admin&x=%20"},
      {"/op/x", 301, "Moved Permanently\n", "text/plain; charset=utf-8", "/op/x/"},
      {"/op/x/", 404, "404 page not found\n", "text/plain; charset=utf-8", ""},
      {"/o%70/x/y.js", 200, "1", "text/javascript; charset=utf-8", ""},
      {"/nothing.js", 404, "404 page not found\n", "text/plain; charset=utf-8", ""},
      {"/op/../app.css", 404, "404 page not found\n", "text/plain; charset=utf-8", ""},
      {"/op/%2e%2e/app.css", 404, "404 page not found\n", "text/plain; charset=utf-8", ""},
      {"/op%5cindex.html", 404, "404 page not found\n", "text/plain; charset=utf-8", ""},
      {"/APP.CSS", 404, "404 page not found\n", "text/plain; charset=utf-8", ""},
      {"/app.css/", 404, "404 page not found\n", "text/plain; charset=utf-8", ""},
  };
  for (const auto& c : cases) {
    http::Recorder rec;
    auto req = http::Request::ForTest(http::TestRequest("GET", c.target), rec);
    serveStatic(rec.Writer(), req, kFiles);
    EXPECT_EQ(rec.Status(), c.status) << c.target;
    EXPECT_EQ(rec.Body(), c.body) << c.target;
    EXPECT_EQ(rec.Header().Get("Content-Type"), c.type) << c.target;
    EXPECT_EQ(rec.Header().Get("Location"), c.location) << c.target;
    EXPECT_EQ(rec.Header().Get("Cache-Control"), "no-cache") << c.target;
    EXPECT_EQ(rec.Header().Has("ETag"), c.status == 200) << c.target;
  }
}

TEST(Static, ValidatorsAndHeadAndOtherMethods) {
  const Answer first = Serve(http::TestRequest("GET", "/app.css"));
  EXPECT_EQ(first.header.Get("ETag"), "\"c55\"");
  const struct {
    std::string field;
    int status;
  } conditional[] = {
      {"\"c55\"", 304}, {"W/\"c55\"", 304}, {"\"x\", \"c55\"", 304}, {"*", 304},
      {"\"c5\"", 200},  {"c55", 200},       {"", 200},
  };
  for (const auto& c : conditional) {
    const Answer a = Serve(http::TestRequest("GET", "/app.css").With("If-None-Match", c.field));
    EXPECT_EQ(a.status, c.status) << c.field;
    EXPECT_EQ(a.body, c.status == 304 ? "" : "body{}") << c.field;
    EXPECT_EQ(a.header.Get("ETag"), "\"c55\"") << c.field;
  }

  http::Recorder rec;
  auto head = http::Request::ForTest(http::TestRequest("HEAD", "/app.css"), rec);
  serveStatic(rec.Writer(), head, kFiles);
  EXPECT_EQ(rec.Status(), 200);
  EXPECT_EQ(rec.Body(), "");
  EXPECT_EQ(rec.Header().Get("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(rec.Header().Get("ETag"), "\"c55\"");

  for (const char* method : {"POST", "PUT", "DELETE"}) {
    const Answer a = Serve(http::TestRequest(method, "/app.css").With("X-Orbalt", "1"));
    EXPECT_EQ(a.status, 405) << method;
    EXPECT_EQ(a.body, "{\"error\":\"метод\"}\n") << method;
  }
}

// The files compiled into the program are web/ as it is on disk, each with the type its name
// calls for and a validator that changes with its bytes.
TEST(Static, TheProgramCarriesEveryFileOfWeb) {
  const auto root = testutil::SourceDir() / "web";
  std::set<std::string> onDisk;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) onDisk.insert(std::filesystem::relative(e.path(), root).generic_string());
  }
  std::set<std::string> embedded;
  std::set<std::string_view> tags;
  const struct {
    std::string_view ext, type;
  } types[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".png", "image/png"},
      {".svg", "image/svg+xml"},             {".ico", "image/x-icon"},
      {".json", "application/json"},
  };
  for (const auto& f : webFiles()) {
    embedded.emplace(f.path);
    const auto bytes = base::ReadWholeFile(root / std::string(f.path));
    ASSERT_TRUE(bytes) << f.path;
    EXPECT_EQ(f.bytes, *bytes) << f.path;
    std::string_view want = "application/octet-stream";
    for (const auto& t : types) {
      if (f.path.ends_with(t.ext)) want = t.type;
    }
    EXPECT_EQ(f.type, want) << f.path;
    EXPECT_EQ(f.etag.size(), 34u) << f.path;
    EXPECT_TRUE(f.etag.starts_with('"') && f.etag.ends_with('"')) << f.path;
    tags.insert(f.etag);
  }
  EXPECT_EQ(embedded, onDisk);
  EXPECT_EQ(tags.size(), embedded.size());  // no two of our files have the same bytes
  for (const char* must : {"index.html", "app.css", "core.js", "main.js", "pages-work.js", "icon.png"}) {
    EXPECT_TRUE(embedded.contains(must)) << must;
  }
}

// Through the panel's own handler: the security headers of the guard, and "nosniff" with the
// exact type, so that no browser runs a file as a script that is not one.
class StaticRoute : public AppTest {
 protected:
  void SetUp() override {
    Prepare(SavableConfig());
    Start();
  }
};

TEST_F(StaticRoute, ThePanelServesItsPages) {
  const Answer page = Do(http::TestRequest("GET", "/"));
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("<title>Calmora Orbalt</title>"));
  EXPECT_EQ(page.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(page.header.Get("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_EQ(page.header.Get("Cache-Control"), "no-cache");
  const Answer again = Do(http::TestRequest("GET", "/").With("If-None-Match", std::string(page.header.Get("ETag"))));
  EXPECT_EQ(again.status, 304);
  const Answer script = Do(http::TestRequest("GET", "/core.js"));
  EXPECT_EQ(script.header.Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(Do(http::TestRequest("GET", "/../config.json")).status, 404);
  EXPECT_EQ(Do(http::TestRequest("GET", "/op/i18n.js")).header.Get("Content-Type"), "text/javascript; charset=utf-8");
}

}  // namespace
}  // namespace orbalt::app
