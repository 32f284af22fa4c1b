// The guard's two readers of outside text: a rule of the allow and deny lists as the
// administrator types it, and bans.json as it is found on disk.
//
// A rule parses or gives a message, never a crash; blanks around it change nothing; settings
// that hold it validate exactly when it parses; a rule that names one address, an IPv4 network
// or an IPv4 range matches that address, the network's own address and both ends of the
// range; a readable address comes back from its canonical text as the same address.
//
// Any bans.json loads without a crash; its live bans are listed newest first, and each one
// filed under a canonical address refuses that address with its own reason (the clock stands
// still, so no ban ends between the listing and the check).

#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/utf8.h"
#include "check.h"
#include "ipguard/guard.h"
#include "ipguard/rules.h"

namespace {

namespace ipguard = orbalt::ipguard;

void rule(const std::string& text, const std::string& address) {
  const auto parsed = ipguard::ParseRule(text);
  const auto padded = ipguard::ParseRule(" \t" + text + " ");
  FUZZ_CHECK(parsed.has_value() == padded.has_value());
  if (!parsed) FUZZ_CHECK(!parsed.error().Message().empty() && parsed.error().Message() == padded.error().Message());

  orbalt::store::Security s;
  s.white.push_back({text, ""});
  FUZZ_CHECK(ipguard::Validate(s).has_value() == parsed.has_value());

  if (const auto ip = ipguard::IP::Parse(address)) {
    FUZZ_CHECK(ipguard::IP::Parse(ip->String()) == ip);
    if (parsed) FUZZ_CHECK(parsed->Matches(*ip) == padded->Matches(*ip));
  }
  if (!parsed) return;

  const std::string_view core = orbalt::base::TrimSpace(text);
  if (const auto self = ipguard::IP::Parse(core)) FUZZ_CHECK(parsed->Matches(*self));
  const auto slash = core.find('/');
  if (slash != std::string_view::npos && core.substr(0, slash).find(':') == std::string_view::npos) {
    if (const auto net = ipguard::IP::Parse(core.substr(0, slash))) FUZZ_CHECK(parsed->Matches(*net));
  }
  const auto dash = core.find('-');
  if (slash == std::string_view::npos && core.find('*') == std::string_view::npos && dash != std::string_view::npos &&
      dash > 0) {
    const auto lo = ipguard::IP::Parse(orbalt::base::TrimSpace(core.substr(0, dash)));
    const auto hi = ipguard::IP::Parse(orbalt::base::TrimSpace(core.substr(dash + 1)));
    FUZZ_CHECK(lo && hi && lo->Is4() && hi->Is4());
    FUZZ_CHECK(parsed->Matches(*lo) && parsed->Matches(*hi));
  }
}

// The folder of the bans.json under test (filled in by mkdtemp), removed when the run ends.
char folderName[] = "/tmp/ipguard_rules_fuzz.XXXXXX";

const std::filesystem::path& folder() {
  static const std::filesystem::path dir = [] {
    FUZZ_CHECK(::mkdtemp(folderName) != nullptr);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(folderName, ec);
    });
    return std::filesystem::path(folderName);
  }();
  return dir;
}

void bans(const std::string& content) {
  const std::filesystem::path& dir = folder();
  const auto file = dir / "bans.json";
  // A new file each time: rewriting one in place makes some file systems flush it.
  std::filesystem::remove(file);
  {
    std::ofstream out(file, std::ios::binary);
    out << content;
  }
  static const auto settings = std::make_shared<const orbalt::store::Security>();
  static const auto now = orbalt::base::Time::Date(2026, 12, 13, 10, 0, 0, 0, 4 * 3600);
  auto g = ipguard::Guard::New(
      file, [] { return settings; }, {}, [] { return now; });
  const auto live = g->Bans();
  for (std::size_t i = 1; i < live.size(); ++i) FUZZ_CHECK(!live[i].since.After(live[i - 1].since));
  for (const auto& b : live) {
    FUZZ_CHECK(b.until.IsZero() || !now.After(b.until));
    const auto ip = ipguard::IP::Parse(b.ip);
    if (!ip || ip->Loopback() || ip->String() != b.ip) continue;
    const auto v = g->Check(b.ip);
    FUZZ_CHECK(!v.allowed && v.reason == b.reason);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    bans(in.ConsumeRemainingBytesAsString());
    return 0;
  }
  const std::string text = in.ConsumeRandomLengthString(256);
  const std::string address = in.ConsumeRandomLengthString(64);
  rule(text, address);
  return 0;
}
