// Registrations with digest per second: SIPp phones register (challenge, answer, accept) against
// the running engine on loopback at a fixed call rate. A run counts only when SIPp saw every
// registration through (exit code 0); the counters give the rate it reached.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pbx/pbx.h"

namespace {

namespace fs = std::filesystem;
using namespace orbalt;

fs::path Scenario() {
  return fs::path(__FILE__).parent_path().parent_path() / "src/pbx/testdata/sipp/register.xml";
}

// Runs SIPp to the end; its exit code (0: every call succeeded).
int RunSipp(std::vector<std::string> args, const fs::path& dir) {
  std::vector<char*> argv{const_cast<char*>("sipp")};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execvp("sipp", argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_RegisterWithDigest(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const int calls = rate * 10;  // ten seconds' worth
  const fs::path dir = fs::temp_directory_path() / fmt::format("pbx_bench_{}", getpid());
  fs::create_directories(dir);
  std::ofstream(dir / "fields.csv") << "SEQUENTIAL\n101;300;SIPp bench\n";

  store::Config cfg;
  store::Extension e;
  e.number = "101";
  e.password = "s3cret";
  cfg.extensions.push_back(e);
  cfg.network.rtp_min = 20000;
  cfg.network.rtp_max = 20100;
  pbx::Options opts;
  opts.sipHost = "127.0.0.1";
  auto engine = pbx::New(cfg, {}, opts);
  if (!engine) {
    state.SkipWithError(engine.error().Message().c_str());
    return;
  }
  int failed = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int rc = RunSipp({fmt::format("127.0.0.1:{}", (*engine)->SIPPort()), "-sf", Scenario().string(), "-inf",
                            (dir / "fields.csv").string(), "-i", "127.0.0.1", "-au", "101", "-ap",
                            "s3cret", "-r", std::to_string(rate), "-m", std::to_string(calls), "-l", "5000",
                            "-timeout", "120", "-timeout_error", "-nostdin"},
                           dir);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    if (rc != 0) ++failed;
  }
  (*engine)->Close();
  fs::remove_all(dir);
  state.counters["registrations_per_s"] = calls / seconds;
  state.counters["failed_runs"] = failed;
  if (failed != 0) state.SkipWithError(fmt::format("SIPp reported failed registrations at {}/s", rate).c_str());
}

BENCHMARK(BM_RegisterWithDigest)->Arg(500)->Arg(1000)->Arg(2000)->Arg(3000)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kSecond);

}  // namespace
