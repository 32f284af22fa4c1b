#include "desktop/gui.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtk/gtk.h>
#include <libnotify/notify.h>

namespace orbalt::desktop::gui {

namespace {

// Lock order: mu, then GTK's own (taken only on the thread).
std::mutex mu;
std::thread thread;           // guarded by mu
GMainLoop* loop = nullptr;    // guarded by mu; the thread's loop while it runs
std::thread::id guiThread;    // guarded by mu

gboolean runOne(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void freeOne(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

// A loop still running when the process ends (a dialog shown before any tray) is ended before
// the thread object goes.
namespace {
struct StopAtExit {
  ~StopAtExit() { Stop(); }
} stopAtExit;
}  // namespace

bool Start() {
  std::lock_guard g(mu);
  if (loop != nullptr) return true;
  std::promise<GMainLoop*> started;
  auto ready = started.get_future();
  thread = std::thread([&started] {
    // The display is opened once for the process; a later loop uses it again.
    if (!gtk_init_check(nullptr, nullptr)) {
      started.set_value(nullptr);
      return;
    }
    if (!notify_is_initted()) notify_init("Orbalt");
    GMainContext* ctx = g_main_context_default();
    g_main_context_acquire(ctx);
    GMainLoop* l = g_main_loop_new(ctx, FALSE);
    started.set_value(l);
    g_main_loop_run(l);
    // Work handed over before the end still runs: Run waits for it.
    while (g_main_context_iteration(ctx, FALSE)) {
    }
    g_main_loop_unref(l);
    g_main_context_release(ctx);
  });
  loop = ready.get();
  if (loop == nullptr) {
    thread.join();
    return false;
  }
  guiThread = thread.get_id();
  return true;
}

bool Running() {
  std::lock_guard g(mu);
  return loop != nullptr;
}

bool Post(std::function<void()> fn) {
  std::lock_guard g(mu);
  if (loop == nullptr) return false;
  g_main_context_invoke_full(g_main_loop_get_context(loop), G_PRIORITY_DEFAULT, runOne,
                             new std::function<void()>(std::move(fn)), freeOne);
  return true;
}

bool Run(std::function<void()> fn) {
  {
    std::lock_guard g(mu);
    if (loop == nullptr) return false;
    if (std::this_thread::get_id() == guiThread) {
      // A handler of the loop asking for more work: doing it now cannot wait for itself.
      fn();
      return true;
    }
  }
  std::promise<void> done;
  auto finished = done.get_future();
  if (!Post([&fn, &done] {
        fn();
        done.set_value();
      })) {
    return false;
  }
  finished.wait();
  return true;
}

void Stop() {
  std::thread t;
  {
    std::lock_guard g(mu);
    if (loop == nullptr) return;
    g_main_loop_quit(loop);
    loop = nullptr;
    guiThread = {};
    t = std::move(thread);
  }
  t.join();
}

}  // namespace orbalt::desktop::gui
