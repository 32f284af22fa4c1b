// What a client controls of the panel's own checks: the Host header of a request from this
// computer and a JSON body (a management command, a handover). The host is read without a crash
// and is a piece of the header; a request counts as this computer's only when the host is empty,
// an IP literal, "localhost" or this machine's name; from another address it never does; a body
// decodes or fails with the readers' message, never anything else.
#include <unistd.h>

#include <climits>
#include <string>

#include "app/command.h"
#include "app/panel/web.h"
#include "base/utf8.h"
#include "check.h"
#include "http/request.h"

namespace {

bool NamesThisComputer(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  char name[HOST_NAME_MAX + 1] = {};
  ::gethostname(name, sizeof name - 1);
  return orbalt::base::EqualFold(host, "localhost") || orbalt::base::EqualFold(host, name) ||
         orbalt::ipguard::IP::Parse(host).has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orbalt;
  const std::string_view text = fuzz::Text(data, size);
  const std::string_view header = text.substr(0, text.find('\n'));
  const std::string_view body = header.size() < text.size() ? text.substr(header.size() + 1) : std::string_view();

  const std::string_view host = app::hostOf(header);
  FUZZ_CHECK(host.empty() || (host.data() >= header.data() && host.data() + host.size() <= header.data() + header.size()));

  http::TestRequest local("POST", "/api/handover");
  local.headers.emplace_back("Host", std::string(header));
  local.body = std::string(body);
  http::TestRequest outside = local;
  outside.remoteAddr = "192.0.2.7:40000";
  auto fromHere = http::Request::ForTest(std::move(local));
  const bool isLocal = app::isLocal(fromHere);
  // The header as the request holds it (control characters are dropped from fields).
  const std::string_view sent = fromHere.Header("Host");
  if (isLocal) FUZZ_CHECK(base::TrimSpace(sent).empty() || NamesThisComputer(app::hostOf(sent)));
  FUZZ_CHECK(!app::isLocal(http::Request::ForTest(std::move(outside))));

  app::Command c;
  if (auto read = app::readJSON(fromHere, c, app::kMaxCommand); !read) {
    FUZZ_CHECK(read.error().Message().starts_with("неверные данные: "));
  }
  return 0;
}
