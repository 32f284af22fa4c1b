// The server-sent event streams: the administrator's, and the writer that the operator's
// stream shares with it.
#include <chrono>

#include <fmt/format.h>

#include "app/app.h"
#include "app/panel/web.h"

namespace orbalt::app {

std::string sseFrame(std::string_view name, std::string_view data) {
  return fmt::format("event: {}\ndata: {}\n\n", name, data);
}

std::size_t App::Subscribers() {
  std::lock_guard g(hubMu_);
  return subs_.size();
}

void sseHead(http::Response& w) {
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
}

void App::streamEvents(http::Response& w, const std::function<sseTick()>& tick,
                       const std::function<bool(const sseMsg&, std::string&)>& pass) {
  sseHead(w);
  if (!w.StartStream(200)) return;

  const std::shared_ptr<Queue> q = subscribe();
  struct leave {
    App* app;
    const std::shared_ptr<Queue>& q;
    ~leave() { app->unsubscribe(q); }
  } left{this, q};

  // One token for the two ways the stream is told to end: the application's quit and the
  // server closing this connection.
  std::stop_source stop;
  std::stop_callback onQuit(tasks_.Token(), [&stop] { stop.request_stop(); });
  std::stop_callback onClose(w.Stop(), [&stop] { stop.request_stop(); });
  if (stop.stop_requested()) return;

  auto send = [&w](std::string_view name, std::string_view data) { return w.Write(sseFrame(name, data)).has_value(); };
  // False once the stream is to end: the write failed or the tick was the last.
  const auto ticked = [&] {
    const sseTick t = tick();
    return send(t.name, t.data) && !t.last;
  };
  if (!ticked()) return;
  constexpr auto kTick = std::chrono::seconds(1);
  base::Clock& c = clock();
  auto next = c.Now() + kTick;
  while (!stop.stop_requested()) {
    if (auto m = q->Recv(next, stop.get_token())) {
      const sseMsg& msg = **m;
      std::string data;
      if ((!pass || pass(msg, data)) && !send(msg.name, data.empty() ? msg.data : data)) return;
      continue;
    }
    if (stop.stop_requested()) return;
    const auto now = c.Now();
    if (now < next) continue;
    // A client that went away without a word is noticed here, within a tick.
    if (w.Gone() || !ticked()) return;
    // Ticks missed while the machine was busy are skipped, never sent in a burst.
    while (next <= now) next += kTick;
  }
}

void App::apiEvents(http::Response& w, http::Request& r) {
  // A HEAD has no body to stream: the head alone answers it.
  if (r.Head()) return sseHead(w);
  streamEvents(w, [this] { return sseTick{"state", base::json::Encode(state())}; }, nullptr);
}

}  // namespace orbalt::app
