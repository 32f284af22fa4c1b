// A running orbalt sends one SMS campaign over simulated modems to the end, and this program
// measures it: messages per second, each line's gap from the end of its pause to its next send
// (the pause starts when the network has taken the message), the exchange's CPU and memory.
//
//   campaign_load <orbalt> [numbers=10000] [modems=4] [send_ms=300] [delay_s=1]
//
// The modems (the simulator, in this process) answer every AT+CMGS after send_ms and report
// delivery; the campaign asks for reports, waits delay_s on a line after each message and has
// no limits. It is written into the data folder as running before the exchange starts, which
// resumes it. With the defaults the run takes about an hour: one worker sends one message at a
// time. Not a test: it prints its figures and exits 0 when the campaign ended "done".
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "campaign/campaign.h"
#include "modemsim/rig.h"
#include "platform/data_protection.h"
#include "store/config.h"
#include "store/password.h"
#include "vault/file.h"
#include "vault/keyfile.h"
#include "vault/key.h"

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

int freePort(int type) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// CPU seconds (user and system) and resident memory in KiB of a process.
struct Usage {
  double cpu = 0;
  long rssKiB = 0;
};
Usage usageOf(pid_t pid) {
  Usage u;
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  if (close != std::string::npos) {
    std::istringstream in(all.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> f; ++i) {
      if (i == 14) utime = std::stoull(f);
      if (i == 15) stime = std::stoull(f);
    }
    u.cpu = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) u.rssKiB = std::atol(line.c_str() + 6);
  }
  return u;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: campaign_load <orbalt> [numbers] [modems] [send_ms] [delay_s]\n");
    return 2;
  }
  const std::string orbaltBin = argv[1];
  const int numbers = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int modems = argc > 3 ? std::atoi(argv[3]) : 4;
  const auto sendDelay = std::chrono::milliseconds(argc > 4 ? std::atoi(argv[4]) : 300);
  const int delay = argc > 5 ? std::atoi(argv[5]) : 1;

  std::string tmpl = (fs::temp_directory_path() / "orbalt-load-XXXXXX").string();
  const fs::path root = ::mkdtemp(tmpl.data());
  const fs::path data = root / "data";
  const fs::path secret = root / "machine.secret";
  fs::create_directories(data / "campaigns");

  // The modems, each command's moment kept per modem.
  orbalt::modemsim::Rig rig(root / "rig");
  std::mutex mu;
  std::vector<std::vector<Steady::time_point>> sends(static_cast<std::size_t>(modems));
  orbalt::store::Config cfg = orbalt::store::Default();
  cfg.network.sip_port = freePort(SOCK_DGRAM);
  cfg.network.ui_port = freePort(SOCK_STREAM);
  cfg.network.rtp_min = 40000;
  cfg.network.rtp_max = 40198;
  for (int i = 0; i < modems; ++i) {
    orbalt::modemsim::Modem::Options o;
    o.id.IMEI = "8612345678" + std::to_string(20000 + i);
    o.sendDelay = sendDelay;
    auto& m = rig.Add(o);
    m.OnCommand([&mu, &sends, i](const std::string& cmd) {
      if (!cmd.starts_with("AT+CMGS=")) return;
      std::lock_guard g(mu);
      sends[static_cast<std::size_t>(i)].push_back(Steady::now());
    });
    orbalt::store::Modem line;
    line.imei = o.id.IMEI;
    line.enabled = line.allow_in = line.allow_out = line.allow_sms = line.allow_dialer = true;
    line.record = true;
    cfg.modems.push_back(line);
  }
  {
    std::ofstream(data / "config.json") << orbalt::base::json::EncodeIndent(cfg, "", "  ");
  }

  orbalt::campaign::SMSCampaign c;
  c.ID = orbalt::store::NewID();
  c.Name = "Нагрузка";
  c.Created = orbalt::base::Time::Now();
  c.Template = "Здравствуйте, {имя}! Ваш заказ {заказ} готов.";
  c.Columns = {"имя", "заказ"};
  c.DelayMin = c.DelayMax = delay;
  c.Report = true;
  c.State = "running";
  for (int i = 0; i < numbers; ++i) {
    orbalt::campaign::SMSItem item;
    item.Number = "+3749" + std::to_string(1000000 + i);
    item.Vars = {"Клиент " + std::to_string(i), std::to_string(500000 + i)};
    item.Status = "pending";
    c.Items.push_back(item);
  }
  const fs::path file = data / "campaigns" / ("sms_" + c.ID + ".json");
  {
    std::ofstream(file) << orbalt::base::json::Encode(c);
  }

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("ORBALT_MACHINE_SECRET", secret.c_str(), 1);
    ::setenv("ORBALT_DEV_ROOT", rig.DevRoot().c_str(), 1);
    ::setenv("ORBALT_SYSFS_ROOT", rig.SysRoot().c_str(), 1);
    const std::string out = (root / "orbalt.out").string();
    std::freopen(out.c_str(), "w", stdout);
    std::freopen(out.c_str(), "a", stderr);
    ::execl(orbaltBin.c_str(), orbaltBin.c_str(), "--data", data.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  fmt::print("orbalt {} on {}: {} numbers over {} modems, answers after {} ms, pause {} s\n", pid,
             data.string(), numbers, modems, sendDelay.count(), delay);

  const auto started = Steady::now();
  Usage first{}, peak{}, last{};
  Steady::time_point firstAt{};
  int total = 0;
  for (;;) {
    std::this_thread::sleep_for(5s);
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      fmt::print("orbalt ended early; see {}\n", (root / "orbalt.out").string());
      return 1;
    }
    {
      std::lock_guard g(mu);
      total = 0;
      for (const auto& s : sends) total += static_cast<int>(s.size());
    }
    last = usageOf(pid);
    if (total > 0 && firstAt == Steady::time_point{}) {
      first = last;
      firstAt = Steady::now();
    }
    peak.rssKiB = std::max(peak.rssKiB, last.rssKiB);
    const double secs = std::chrono::duration<double>(Steady::now() - started).count();
    fmt::print("{:7.0f} s  {:6} sent  RSS {:7} KiB  CPU {:.1f} s\n", secs, total, last.rssKiB, last.cpu);
    std::fflush(stdout);
    if (total >= numbers) break;
    if (secs > 4 * 3600) {
      fmt::print("not done after four hours\n");
      break;
    }
  }
  // The last answer, its record, and a tick of the saver; then the stop saves the rest.
  std::this_thread::sleep_for(sendDelay + 3s);
  const Usage atEnd = usageOf(pid);
  const auto endAt = Steady::now();
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);

  // The figures.
  std::vector<double> gaps;
  Steady::time_point a = Steady::time_point::max(), b{};
  std::map<int, double> perLine;
  {
    std::lock_guard g(mu);
    for (std::size_t i = 0; i < sends.size(); ++i) {
      const auto& s = sends[i];
      perLine[static_cast<int>(i)] = static_cast<double>(s.size());
      for (std::size_t k = 0; k < s.size(); ++k) {
        a = std::min(a, s[k]);
        b = std::max(b, s[k]);
        if (k == 0) continue;
        const auto pauseEnd = s[k - 1] + sendDelay + std::chrono::seconds(delay);
        gaps.push_back(std::chrono::duration<double>(s[k] - pauseEnd).count());
      }
    }
  }
  const double span = std::chrono::duration<double>(b - a).count();
  const double wall = std::chrono::duration<double>(endAt - firstAt).count();
  fmt::print("messages: {} in {:.0f} s, {:.3f} per second\n", total, span, span > 0 ? (total - 1) / span : 0.0);
  for (const auto& [i, n] : perLine) fmt::print("  modem {}: {:.0f}\n", i + 1, n);
  fmt::print("gap from the end of a line's pause to its next send: p50 {:.3f} s, p99 {:.3f} s, max {:.3f} s\n",
             percentile(gaps, 0.5), percentile(gaps, 0.99), gaps.empty() ? 0.0 : *std::max_element(gaps.begin(), gaps.end()));
  fmt::print("CPU while sending: {:.2f}% of one core ({:.1f} s over {:.0f} s)\n",
             wall > 0 ? 100 * (atEnd.cpu - first.cpu) / wall : 0.0, atEnd.cpu - first.cpu, wall);
  fmt::print("memory: {} KiB at the first message, {} KiB at most, growth {} KiB\n", first.rssKiB, peak.rssKiB,
             peak.rssKiB - first.rssKiB);

  // The campaign as the exchange saved it at its stop.
  orbalt::platform::SetMachineSecretPath(secret);
  auto key = orbalt::vault::LoadOrCreate(data);
  if (key) orbalt::vault::SetActive(*key);
  orbalt::campaign::SMSCampaign saved;
  auto text = orbalt::vault::ReadFile(file);
  if (!text || !orbalt::base::json::Decode(*text, saved)) {
    fmt::print("the campaign file cannot be read\n");
    return 1;
  }
  std::map<std::string, int> stats;
  for (const auto& item : saved.Items) ++stats[item.Status];
  fmt::print("campaign: {}", saved.State);
  for (const auto& [s, n] : stats) fmt::print(", {} {}", s, n);
  fmt::print("\n");
  std::error_code ec;
  if (saved.State == "done") fs::remove_all(root, ec);
  return saved.State == "done" ? 0 : 1;
}
