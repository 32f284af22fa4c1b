// The desktop program's start, from the single-instance check to the restart.
#include <fcntl.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "app/datakey.h"
#include "base/embed.h"
#include "base/files.h"
#include "desktop/focus.h"
#include "desktop/gui.h"
#include "desktop/instance.h"
#include "desktop/loopback.h"
#include "desktop/run.h"
#include "desktop/service.h"
#include "desktop/stop.h"
#include "desktop/tray.h"
#include "desktop/unlock.h"
#include "desktop/window.h"
#include "i18n/i18n.h"
#include "platform/sound.h"
#include "vault/keyfile.h"

namespace orbalt::desktop {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kInstanceName = "CalmoraOrbalt";

// Shows the copy that answers the port: asks it to show its window, else brings a panel window
// forward, else opens one.
void ShowOther(const Flags& f, int port, const fs::path& dir, bool display) {
  if (f.background || !display) return;
  if (askShow(port)) return;
  if (FocusWindow(isAdminTitle)) return;
  openWindow(port, dir, "");
}

// Without a display the copy that answers the port is named on the console, in the language of
// the start's other messages. It serves this folder already (success), or another one, which
// this copy cannot serve on the same port.
int TellOther(int port, const fs::path& dir) {
  const std::string panel = fmt::format("http://127.0.0.1:{}/", port);
  const std::string other = pingData(port);
  std::error_code ec;
  if (other.empty()) {
    fmt::print("{}\n", i18n::T(fmt::format("Orbalt уже запущен: панель {}", panel)));
    return 0;
  }
  if (other == dir.string() || fs::equivalent(other, dir, ec)) {
    fmt::print("{}\n", i18n::T(fmt::format("Orbalt уже запущен: панель {}, папка данных {}", panel,
                                           other)));
    return 0;
  }
  fmt::print(
      stderr, "{}\n",
      i18n::T(fmt::format(
          "Orbalt уже запущен с другой папкой данных: панель {}, папка данных {}. Папка {} не "
          "открыта: второй установке на этом компьютере нужен свой порт панели (network.ui_port)",
          panel, other, dir.string())));
  return 1;
}

// The built-in icon beside the data, where the tray reads it; a failure leaves the tray
// without an image.
void WriteIcon(const fs::path& dir) {
  const auto* ico = base::FindEmbedded(embedded(), "orbalt.ico");
  if (ico == nullptr) return;
  const fs::path path = dir / "orbalt.ico";
  base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.Valid()) return;
  ::fchmod(fd.Get(), 0644);
  (void)base::WriteAll(fd.Get(), {reinterpret_cast<const std::uint8_t*>(ico->bytes.data()), ico->bytes.size()}, path.string());
}

// Starts this program again as the desktop program without a window. Every descriptor above
// the standard three is closed by the new image: an inherited lock or listening socket would
// make it a second instance or keep the panel's port.
void Restart(const Flags& f) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) exe = "/proc/self/exe";
  std::vector<std::string> args = {exe.string(), "--background"};
  if (!f.data.empty()) {
    args.push_back("--data");
    args.push_back(f.data);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  (void)::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  ::execv("/proc/self/exe", argv.data());
  fmt::print(stderr, "перезапуск не удался: {}\n", std::strerror(errno));
}

}  // namespace

std::pair<std::string, std::string> incomingBalloon(const softphone::State& s) {
  std::string text;
  if (!s.Name.empty() && !s.Number.empty()) {
    text = s.Name + " — " + s.Number;
  } else if (!s.Name.empty() || !s.Number.empty()) {
    text = s.Name.empty() ? s.Number : s.Name;
  } else {
    text = "номер скрыт";
  }
  return {i18n::T("Входящий звонок"), i18n::T(text)};
}

int runDesktop(const Flags& f, const fs::path& dir) {
  // Without a display there is no tray, window or single-instance lock: the port alone guards
  // the folder, and every copy started from a console or a test is its own.
  const bool display = gui::Start();
  // A configuration the start would refuse is told before any copy is looked for: the panel's
  // port read from it may be anyone's, and a copy found there is not what has to be mended.
  if (auto readable = app::plainConfigReads(dir); !readable) {
    fatal(fmt::format("Не удалось запустить Orbalt:\n\n{}", readable.error().Message()));
    return 1;
  }
  int port = uiPort(dir);
  const std::stop_token stop = StopToken();
  if (display && !FirstInstance(kInstanceName)) {
    // The first copy may still be starting.
    for (int i = 0; i < 40 && !running(port); ++i) {
      if (!base::SystemClock().SleepFor(500ms, stop)) return 0;
    }
    ShowOther(f, port, dir, display);
    return 0;
  }
  if (running(port)) {
    if (pingMode(port) != "service" || !takeOver(dir, port)) {
      if (stop.stop_requested()) return 0;
      if (!display) return TellOther(port, dir);
      ShowOther(f, port, dir, display);
      return 0;
    }
  }

  if (auto opened = app::OpenVault(dir); !opened) {
    if (!opened.error().Is(vault::ErrOtherComputer)) {
      fatal(fmt::format("Не удалось открыть ключ шифрования данных:\n\n{}\n\nДанные в папке {} зашифрованы. Если есть "
                        "резервная копия (.orbk), переименуйте эту папку, запустите Orbalt заново и восстановите "
                        "копию: Настройки → Копии → «Загрузить копию».",
                        opened.error().Message(), dir.string()));
      return 1;
    }
    // The key opens only with the backup password: the unlock page takes the port until it does.
    std::jthread window;
    if (display) {
      window = std::jthread([port, dir](std::stop_token stop) {
        if (base::SystemClock().SleepFor(700ms, stop)) openWindow(port, dir, "");
      });
    }
    if (auto unlocked = ServeUnlock(dir, port, {.stop = stop}); !unlocked) {
      if (unlocked.error().Is(base::ErrClosed)) return 0;
      fatal(fmt::format("Не удалось открыть панель управления:\n\n{}", unlocked.error().Message()));
      return 1;
    }
  }

  ServiceSwitch sw;
  auto built = app::newApp(dir, kVersion, false, serviceOptions(sw));
  if (!built) {
    fatal(fmt::format("Не удалось запустить Orbalt:\n\n{}", built.error().Message()));
    return 1;
  }
  const auto a = *built;
  auto served = a->Serve();
  if (!served) {
    a->Close();
    fatal(fmt::format("Не удалось открыть панель управления:\n\n{}", served.error().Message()));
    return 1;
  }
  fmt::print("Панель управления: {}\n", *served);
  Echo echo(*a);
  port = uiPort(dir);

  Opener opener([] { return FocusWindow(isAdminTitle); },
                [port, dir](std::string_view part) { openWindow(port, dir, part); });
  std::unique_ptr<Tray> tray;
  if (display) {
    a->setShowUI([&opener](std::string_view part) { opener.Show(part); });
    if (!f.background) opener.Show("");
    WriteIcon(dir);
    const std::weak_ptr<app::App> weak = a;
    tray = startTray(dir / "orbalt.ico",
                     TrayActions{.open = [&opener] { opener.Show(""); },
                                 .restart = [weak] { if (auto s = weak.lock()) s->Shutdown(true); },
                                 .exit = [weak] { if (auto s = weak.lock()) s->Shutdown(false); }});
    a->setBalloon(balloon);
  }
  // The administrator's desk phone on the sound card; a call ringing on it shows who calls and
  // brings up the workplace.
  std::function<void(const softphone::State&)> incoming;
  if (display) {
    incoming = [&opener](const softphone::State& s) {
      const auto [title, text] = incomingBalloon(s);
      balloon(title, text, false);
      opener.Show("#/workplace");
    };
  }
  a->EnableDesk([] { return platform::NewAudio(); }, std::move(incoming));

  waitForEnd(*a);
  if (tray) tray->Close();
  a->Close();
  echo.Close();
  sw.Close();

  if (a->WantsRestart()) {
    std::this_thread::sleep_for(500ms);
    ReleaseInstance();
    Restart(f);
    return 1;
  }
  return 0;
}

}  // namespace orbalt::desktop
