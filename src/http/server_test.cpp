/*
 * Exercises the HTTP server over real loopback sockets, from keep-alive and malformed headers to
 * time-outs, the connection cap, take-over and shutdown. A typical test starts its own server on a
 * system-picked port with a handler lambda that runs on the connection's thread, then plays the
 * client with raw bytes, the Python script or curl. Handler and test share state by reference,
 * through atomics, a mutex or a base::Signal; that state is declared before the server, so it is
 * destroyed after it. Ordering comes from signals, expected output and polled counters rather than
 * from fixed sleeps.
 */
#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/sync.h"
#include "base/testutil/command.h"
#include "base/testutil/process.h"
#include "base/testutil/temp_dir.h"
#include "http/testing/tcp_client.h"

namespace orbalt::http {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;

// Generous: only ends a test that has already failed.
constexpr auto kLimit = 60s;

// Short times for the tests that wait for a time-out; everything else keeps the defaults.
Limits Short() {
  Limits l;
  l.headerTimeout = 300ms;
  l.idleTimeout = 300ms;
  l.progressTimeout = 300ms;
  return l;
}

// Port 0 lets the system choose, so tests do not collide on a fixed port. ASSERT macros need a
// void function, so a failed start is recorded with EXPECT and returned as null; the caller has to
// check for null before using the server.
std::unique_ptr<Server> StartServer(Handler h, Limits limits = {}) {
  auto s = Server::Start("127.0.0.1", 0, std::move(h), limits);
  EXPECT_TRUE(s) << (s ? "" : s.error().Message());
  return s ? std::move(*s) : nullptr;
}

using Client = TcpClient;

// One of the Python clients, its output read line by line as it comes.
class PyClient {
 public:
  explicit PyClient(const std::string& args) {
    const auto script = testutil::SourceDir() / "src/http/http_client.py";
    // Stderr is merged into the pipe, so a Python traceback shows up as the next Line() and
    // appears in the failed comparison.
    p_ = ::popen(("/usr/bin/python3 '" + script.string() + "' " + args + " 2>&1").c_str(), "r");
    EXPECT_NE(p_, nullptr);
  }
  // pclose waits for the script to end and yields its exit status, so a script that fails after
  // its last expected line still fails the test. A PyClient declared after the server is destroyed
  // first, while the server is still there to answer it.
  ~PyClient() {
    if (p_ != nullptr) {
      EXPECT_EQ(::pclose(p_), 0);
    }
  }
  // Blocks until the script prints a line or exits; the end of output becomes "<eof>", which a
  // test can compare like any other line. The trailing newline is removed, and a line of 4096
  // bytes or more would come back in pieces.
  std::string Line() {
    char buf[4096];
    if (std::fgets(buf, sizeof buf, p_) == nullptr) return "<eof>";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

 private:
  FILE* p_ = nullptr;
};

// The threads of this process now. The first thread a test starts may bring a runtime's own
// (ThreadSanitizer's background thread), so one is started and joined before the count.
std::size_t ProcessThreads() {
  std::thread([] {}).join();
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The soft descriptor limit raised to the hard one, as the program does at start.
void RaiseDescriptorLimit() {
  // A failed ASSERT here returns from this helper alone; the calling test goes on, already marked
  // as failed.
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  rl.rlim_cur = rl.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
}

std::string Echo(Request& r) {
  auto body = r.ReadAll();
  return fmt::format("{} {} q={} body={} peer={}", r.Method(), r.Path(), r.Query("x"),
                     body ? *body : "error: " + body.error().Message(),
                     r.RemoteAddr().substr(0, r.RemoteAddr().rfind(':')));
}

TEST(Server, ThreeRequestsOnOneKeepAliveConnection) {
  std::mutex mu;
  std::set<std::string> peers;
  auto srv = StartServer([&](Response& w, Request& r) {
    {
      std::lock_guard g(mu);
      // The whole address goes in, port included, so a second connection from the same client
      // would add a second entry.
      peers.insert(r.RemoteAddr());
    }
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    // Inside a handler a failed ASSERT leaves the lambda, not the test. The failure is still
    // recorded, and the test finds out through the answer it then misses.
    ASSERT_TRUE(w.Send(200, Echo(r)));
  });
  ASSERT_NE(srv, nullptr);
  PyClient py(fmt::format("keepalive {}", srv->Port()));
  EXPECT_EQ(py.Line(), "200 GET /a q= body= peer=127.0.0.1");
  EXPECT_EQ(py.Line(), "200 POST /b q=1 body=hello peer=127.0.0.1");
  EXPECT_EQ(py.Line(), "200 GET /c q= body= peer=127.0.0.1");
  EXPECT_EQ(py.Line(), "connections 1");
  EXPECT_EQ(py.Line(), "<eof>");
  std::lock_guard g(mu);
  EXPECT_EQ(peers.size(), 1u);
}

TEST(Server, HeadIsAnsweredAsGetWithoutTheBody) {
  std::atomic<bool> sawHead{false};
  auto srv = StartServer([&](Response& w, Request& r) {
    // A HEAD request reaches the handler with the method GET, so code that switches on the method
    // needs no extra case; Head() is what tells the two apart.
    sawHead = r.Head() && r.Method() == "GET";
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    ASSERT_TRUE(w.Send(200, "hello"));
  });
  ASSERT_NE(srv, nullptr);
  const std::string out =
      testutil::RunCommand(fmt::format("curl -s -S -m 60 -I http://127.0.0.1:{}/state", srv->Port()));
  EXPECT_THAT(out, testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(out, testing::HasSubstr("Content-Length: 5\r\n"));
  // The output ends at the blank line after the headers, so the five bytes of "hello" were counted
  // in Content-Length but not sent.
  EXPECT_THAT(out, testing::EndsWith("\r\n\r\n"));
  EXPECT_TRUE(sawHead);
}

TEST(Server, AnswersWithoutABodyHaveNoLength) {
  auto srv = StartServer([&](Response& w, Request& r) {
    ASSERT_TRUE(w.Send(r.Path() == "/none" ? 204 : 304, "dropped"));
  });
  ASSERT_NE(srv, nullptr);
  Client cl(srv->Port());
  // All three requests go out at once on one connection. If an answer carried the text "dropped"
  // or a Content-Length, it would stand between the status lines and break the exact match below.
  cl.Send("GET /none HTTP/1.1\r\n\r\nGET /same HTTP/1.1\r\n\r\nGET /none HTTP/1.1\r\n\r\n");
  EXPECT_EQ(cl.ReadUntil("HTTP/1.1 204 No Content\r\n\r\nHTTP/1.1 304 Not Modified\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n"),
            "HTTP/1.1 204 No Content\r\n\r\nHTTP/1.1 304 Not Modified\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n");
}

TEST(Server, KeepsAnHttp10ConnectionOnlyWhenAsked) {
  auto srv = StartServer([&](Response& w, Request&) { ASSERT_TRUE(w.Send(200, "ok")); });
  ASSERT_NE(srv, nullptr);
  Client kept(srv->Port());
  // The first request asks to be kept and the second does not, so the server closes after the
  // second answer and ReadToClose can return.
  kept.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET / HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(kept.ReadToClose());
  EXPECT_EQ(kept.Got(),
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok"
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
}

// Runs with the short limits because the slow header is refused by the header time-out: its last
// line never ends, and after 300 ms the connection closes with no answer. The big header has 65536
// bytes of value alone, so with its name and the request line it passes the 64 KiB limit and gets
// 431.
TEST(Server, RefusesBadHeadersWithoutCallingTheHandler) {
  std::atomic<int> calls{0};
  auto srv = StartServer(
      [&](Response& w, Request&) {
        ++calls;
        ASSERT_TRUE(w.Send(200, "ok"));
      },
      Short());
  ASSERT_NE(srv, nullptr);
  struct Case {
    std::string name;
    std::string send;
    std::string status;  // empty: closed without an answer
  };
  const std::vector<Case> cases = {
      {"slow header", "GET / HTTP/1.1\r\nHost: a\r\nX-Slow: ", ""},
      {"header over 64 KiB", "GET / HTTP/1.1\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"broken request line", "GET\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"broken escape in the path", "GET /a%zz HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl(srv->Port());
    cl.Send(c.send);
    EXPECT_TRUE(cl.ReadToClose());
    if (c.status.empty()) {
      EXPECT_EQ(cl.Got(), "");
    } else {
      EXPECT_THAT(cl.Got(), testing::StartsWith(c.status));
      EXPECT_THAT(cl.Got(), testing::HasSubstr("Connection: close\r\n"));
    }
  }
  // The server still serves, and only this request reached the handler.
  Client ok(srv->Port());
  ok.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_THAT(ok.ReadUntil("ok"), testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(calls.load(), 1);
}

TEST(Server, BodyOverItsCapIsRefusedAndTheConnectionClosed) {
  constexpr std::uint64_t kCap = 20 * 1024 * 1024;
  auto srv = StartServer([&](Response& w, Request& r) {
    // The cap is given to ReadAll for this one read. A body of 20971521 bytes is one too many and
    // takes the error branch; 20971520 bytes pass.
    auto body = r.ReadAll(kCap);
    if (!body) {
      ASSERT_TRUE(w.Send(400, "неверные данные: " + body.error().Message()));
      return;
    }
    ASSERT_TRUE(w.Send(200, fmt::format("{}", body->size())));
  });
  ASSERT_NE(srv, nullptr);
  {
    // By its length: refused before anything is read, so no "100 Continue".
    PyClient py(fmt::format("expect {} length {}", srv->Port(), kCap + 1));
    EXPECT_EQ(py.Line(), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(py.Line(), "неверные данные: тело запроса слишком велико");
    EXPECT_EQ(py.Line(), "closed");
  }
  {
    // In chunks: read up to the cap, then refused.
    PyClient py(fmt::format("expect {} chunked {}", srv->Port(), kCap + 1));
    EXPECT_EQ(py.Line(), "HTTP/1.1 100 Continue");
    EXPECT_EQ(py.Line(), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(py.Line(), "неверные данные: тело запроса слишком велико");
    // If the server closes while input is still unread, TCP may send a reset instead of an orderly
    // end, so the client may report either.
    EXPECT_THAT(py.Line(), testing::AnyOf("closed", "reset"));
  }
  {
    // Exactly at the cap it passes.
    PyClient py(fmt::format("expect {} chunked {}", srv->Port(), kCap));
    EXPECT_EQ(py.Line(), "HTTP/1.1 100 Continue");
    EXPECT_EQ(py.Line(), "HTTP/1.1 200 OK");
    EXPECT_EQ(py.Line(), fmt::format("{}", kCap));
    EXPECT_EQ(py.Line(), "kept");
  }
}

// With drainBytes at 1000, a body of exactly 1000 bytes is read away and the connection goes on to
// /b. One of 5000 bytes is over the limit, so the connection closes after the first answer and /b
// is never answered.
TEST(Server, UnreadBodyIsDrainedOrTheConnectionClosed) {
  Limits limits;
  limits.drainBytes = 1000;
  auto srv = StartServer([&](Response& w, Request&) { ASSERT_TRUE(w.Send(200, "ok")); }, limits);
  ASSERT_NE(srv, nullptr);
  {
    Client cl(srv->Port());
    cl.Send("POST /a HTTP/1.1\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'x') +
            "GET /b HTTP/1.1\r\n\r\n");
    // Both answers on one connection: the body did not parse as a request.
    const std::string got = cl.ReadUntil("okHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  }
  {
    Client cl(srv->Port());
    cl.Send("POST /a HTTP/1.1\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'x') + "GET /b HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(cl.ReadToClose());
    EXPECT_EQ(cl.Got(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  }
}

// Ten of the declared 100 bytes arrive and then nothing, so ReadAll gives up after the 300 ms
// progress time-out. The handler writes `error` before it fires `done`, and the test reads it only
// after waiting for `done`.
TEST(Server, StalledUploadEndsAtItsTimeOut) {
  base::Signal done;
  std::string error;
  auto srv = StartServer(
      [&](Response&, Request& r) {
        auto body = r.ReadAll();
        error = body ? "read" : body.error().Message();
        done.Fire();
      },
      Short());
  ASSERT_NE(srv, nullptr);
  Client cl(srv->Port());
  cl.Send("POST /a HTTP/1.1\r\nContent-Length: 100\r\n\r\n0123456789");
  EXPECT_TRUE(cl.ReadToClose());
  ASSERT_TRUE(done.WaitFor(kLimit));
  EXPECT_EQ(error, base::ErrTimeout.Message());
}

// Handler and test move in lockstep: the handler writes event i and waits for got[i], which the
// test fires once the script has reported that event. An event held back in a buffer would never
// be reported, so the wait would run out and clear allSeen.
TEST(Server, EachStreamedEventIsReceivedBeforeTheNextIsWritten) {
  base::Signal got[3];
  std::atomic<bool> allSeen{true};
  auto srv = StartServer([&](Response& w, Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    ASSERT_TRUE(w.StartStream());
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(w.Write(fmt::format("event: state\ndata: {}\n\n", i)));
      // The client has it before the next is written: nothing waits in a buffer.
      if (!got[i].WaitFor(kLimit)) allSeen = false;
    }
  });
  ASSERT_NE(srv, nullptr);
  PyClient py(fmt::format("stream {}", srv->Port()));
  EXPECT_EQ(py.Line(), "200 chunked text/event-stream");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(py.Line(), fmt::format("got {}", i));
    got[i].Fire();
  }
  EXPECT_EQ(py.Line(), "end 3");
  EXPECT_TRUE(allSeen);
}

TEST(Server, GoneTellsThatTheClientLeftAStream) {
  base::Signal left;
  // Starts as true so that the final check fails if the handler never ran.
  std::atomic<bool> goneAtStart{true};
  auto srv = StartServer([&](Response& w, Request&) {
    goneAtStart = w.Gone();
    ASSERT_TRUE(w.StartStream());
    ASSERT_TRUE(w.Write("data: 1\n\n"));
    if (Eventually([&] { return w.Gone(); }, kLimit)) left.Fire();
  });
  ASSERT_NE(srv, nullptr);
  Client cl(srv->Port());
  cl.Send("GET /events HTTP/1.1\r\n\r\n");
  cl.ReadUntil("data: 1\n\n");
  cl.Close();
  EXPECT_TRUE(left.WaitFor(kLimit));
  EXPECT_FALSE(goneAtStart);
}

TEST(Server, TakeOverGetsTheBytesSentWithTheRequest) {
  base::Signal taken;
  std::string seen;
  int flags = 0, fdFlags = 0;
  // Declared apart from its assignment because the handler itself uses srv. It is set by the time
  // the handler runs, since the client connects only afterwards.
  std::unique_ptr<Server> srv;
  srv = StartServer([&](Response& w, Request& r) {
    auto t = r.TakeOver();
    ASSERT_TRUE(t) << t.error().Message();
    // Once the connection is taken over, the response can no longer send; bytes written here would
    // mix with the new owner's.
    EXPECT_FALSE(w.Send(200, "too late"));
    flags = ::fcntl(t->fd.Get(), F_GETFL);
    fdFlags = ::fcntl(t->fd.Get(), F_GETFD);
    seen = t->rest;
    // The rest of what came with the request may still be on its way.
    while (seen.size() < 5) {
      pollfd p{t->fd.Get(), POLLIN, 0};
      ::poll(&p, 1, 1000);
      char buf[16];
      const ssize_t n = ::read(t->fd.Get(), buf, sizeof buf);
      if (n == 0) break;
      if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(srv->Open(), 1u);
    ASSERT_EQ(::write(t->fd.Get(), "mine", 4), 4);
    taken.Fire();
  });
  ASSERT_NE(srv, nullptr);
  Client cl(srv->Port());
  cl.Send("GET /api/op/ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nEXTRA");
  ASSERT_TRUE(taken.WaitFor(kLimit));
  EXPECT_EQ(seen, "EXTRA");
  EXPECT_TRUE(flags & O_NONBLOCK);
  EXPECT_TRUE(fdFlags & FD_CLOEXEC);
  // Nothing of an answer came before the new owner's bytes, and its end closed the connection.
  EXPECT_TRUE(cl.ReadToClose());
  EXPECT_EQ(cl.Got(), "mine");
  EXPECT_TRUE(Eventually([&] { return srv->Open() == 0; }, kLimit));
}

TEST(Server, AtTheCapTheLongestIdleGivesWayOrTheNewcomerGets503) {
  Limits limits;
  limits.maxConns = 8;
  std::atomic<int> blocked{0};
  base::Signal release;
  auto srv = StartServer(
      [&](Response& w, Request& r) {
        if (r.Path() == "/block") {
          ++blocked;
          release.WaitFor(kLimit);
        }
        ASSERT_TRUE(w.Send(200, "ok"));
      },
      limits);
  ASSERT_NE(srv, nullptr);
  ASSERT_EQ(srv->Cap(), 8u);
  {
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 8; ++i) {
      idle.push_back(std::make_unique<Client>(srv->Port()));
      // Waiting for each connection to be counted before opening the next fixes their order of
      // age, so idle[0] is surely the longest idle.
      ASSERT_TRUE(Eventually([&] { return srv->Open() == static_cast<std::size_t>(i + 1); }, kLimit));
    }
    Client newcomer(srv->Port());
    newcomer.Send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_THAT(newcomer.ReadUntil("ok"), testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    // The first to connect had waited longest.
    EXPECT_TRUE(idle[0]->ReadToClose());
  }
  // The clients above are gone with their scope; waiting for zero keeps leftover idle connections
  // from giving way to the newcomer in the second half.
  ASSERT_TRUE(Eventually([&] { return srv->Open() == 0; }, kLimit));
  std::vector<std::unique_ptr<Client>> busy;
  for (int i = 0; i < 8; ++i) {
    busy.push_back(std::make_unique<Client>(srv->Port()));
    busy.back()->Send("GET /block HTTP/1.1\r\n\r\n");
  }
  // All eight slots must be inside the handler before the ninth client connects. A connection
  // still waiting for its request would count as idle and be closed in its favour, and no 503
  // would come.
  ASSERT_TRUE(Eventually([&] { return blocked.load() == 8; }, kLimit));
  Client refused(srv->Port());
  refused.Send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(refused.ReadToClose());
  EXPECT_THAT(refused.Got(), testing::StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_THAT(refused.Got(), testing::HasSubstr("сервер занят"));
  release.Fire();
  for (auto& c : busy) EXPECT_THAT(c->ReadUntil("ok"), testing::StartsWith("HTTP/1.1 200 OK\r\n"));
}

TEST(Server, ThousandIdleConnectionsCloseAtTheIdleTimeOut) {
  // Cap() depends on the descriptor limit, so it is raised before the server starts. With a limit
  // of 1024, half is 512, and at three descriptors each that would allow only about 170
  // connections.
  RaiseDescriptorLimit();
  Limits limits;
  limits.idleTimeout = 3s;
  std::atomic<int> served{0};
  auto srv = StartServer(
      [&](Response& w, Request&) {
        ++served;
        ASSERT_TRUE(w.Send(200, "ok"));
      },
      limits);
  ASSERT_NE(srv, nullptr);
  const std::size_t threadsBefore = ProcessThreads();
  // As many as the descriptors of this process allow, up to a thousand.
  const std::size_t n = std::min<std::size_t>(1000, srv->Cap());
  {
    PyClient py(fmt::format("idle {} {}", srv->Port(), n));
    EXPECT_EQ(py.Line(), "open");
    Client newcomer(srv->Port());
    newcomer.Send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_THAT(newcomer.ReadUntil("ok"), testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    // Where Cap() is below 1000 the idle clients fill the server and the newcomer displaces one of
    // them; that one still counts among the n closed.
    EXPECT_EQ(py.Line(), fmt::format("closed {}", n));
  }
  EXPECT_TRUE(Eventually([&] { return srv->Threads() == 0 && srv->Open() == 0; }, kLimit));
  // The server is still running and its listener was in the first count, so the number may return
  // to threadsBefore but need not fall below it.
  EXPECT_TRUE(Eventually([&] { return ProcessThreads() <= threadsBefore; }, kLimit));
  EXPECT_EQ(served.load(), 1);
}

TEST(Server, CloseAmidConnectionsAStreamATakeOverAndAStalledUploadLeavesNoThread) {
  std::atomic<int> streaming{0}, takenOver{0}, uploading{0};
  std::atomic<int> ended{0};
  auto srv = StartServer([&](Response& w, Request& r) {
    if (r.Path() == "/events") {
      ASSERT_TRUE(w.StartStream());
      ASSERT_TRUE(w.Write("data: 1\n\n"));
      ++streaming;
      base::Signal never;
      // Nothing fires this signal and its deadline is the largest time point, so only the stop
      // token from w.Stop() can end the wait.
      never.Wait(base::Signal::TimePoint::max(), w.Stop());
    } else if (r.Path() == "/ws") {
      auto t = r.TakeOver();
      ASSERT_TRUE(t);
      ++takenOver;
      // The new owner waits on its socket; the server's Close shuts it down.
      for (;;) {
        pollfd p{t->fd.Get(), POLLIN, -1};
        ::poll(&p, 1, -1);
        char buf[64];
        const ssize_t n = ::read(t->fd.Get(), buf, sizeof buf);
        // EAGAIN means only that nothing is there to read yet. The end of the stream, or another
        // error, is how the new owner learns that the connection was shut down.
        if (n == 0 || (n < 0 && errno != EAGAIN)) break;
      }
    } else if (r.Path() == "/upload") {
      ++uploading;
      EXPECT_FALSE(r.ReadAll());
    } else {
      ASSERT_TRUE(w.Send(200, "ok"));
    }
    ++ended;
  });
  ASSERT_NE(srv, nullptr);
  const std::size_t threadsBefore = ProcessThreads();  // the server's listener among them
  Client stream(srv->Port()), ws(srv->Port()), upload(srv->Port()), idle(srv->Port()), kept(srv->Port());
  stream.Send("GET /events HTTP/1.1\r\n\r\n");
  ws.Send("GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
  upload.Send("POST /upload HTTP/1.1\r\nContent-Length: 1000\r\n\r\n0123456789");
  kept.Send("GET / HTTP/1.1\r\n\r\n");
  stream.ReadUntil("data: 1\n\n");
  kept.ReadUntil("ok");
  // All five connections must be in their intended states before Close, or the test would not
  // cover them. The stream and the kept connection have proved theirs by the bytes read above; the
  // idle one shows only in Open().
  ASSERT_TRUE(Eventually([&] { return takenOver == 1 && uploading == 1 && srv->Open() == 5; }, kLimit));
  srv->Close();
  EXPECT_EQ(srv->Threads(), 0u);
  // Four handlers ran, for the stream, the take-over, the upload and the kept connection; the idle
  // client sent no request. Close has joined their threads, so the count needs no waiting, and an
  // ASSERT that failed in a handler would have skipped its increment.
  EXPECT_EQ(ended.load(), 4);
  EXPECT_EQ(srv->Open(), 0u);
  // Strictly fewer than before, since Close ends the listener thread that was part of the first
  // count.
  EXPECT_TRUE(Eventually([&] { return ProcessThreads() < threadsBefore; }, kLimit));
  for (Client* c : {&stream, &ws, &upload, &idle, &kept}) EXPECT_TRUE(c->ReadToClose());
}

// The first server's system-picked port is asked for again by number while that server still holds
// it, so the second Start has to return an error instead of a server.
TEST(Server, BusyPortIsAnError) {
  auto first = StartServer([](Response&, Request&) {});
  ASSERT_NE(first, nullptr);
  auto second = Server::Start("127.0.0.1", first->Port(), [](Response&, Request&) {});
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().Message(), testing::HasSubstr("Address already in use"));
}

}  // namespace
}  // namespace orbalt::http
