/*
 * Drives Request and Response through the in-memory exchange, covering decoding, body caps, the
 * answer forms and the handover of the connection. In the streaming case a second thread acts as
 * the handler while the test thread plays the client.
 */
#include "http/request.h"

#include <poll.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "http/recorder.h"

namespace orbalt::http {
namespace {

TEST(Request, ForTestDecodesTheRequestLineAndHeaders) {
  auto r = Request::ForTest(TestRequest("HEAD", "/api/a%20b?q=x+y&limit=5&q=2")
                                .With("cookie", "a=1; orbalt_session=\"tok\"")
                                .With("X-Orbalt", "1")
                                .From("[::ffff:10.0.0.7]:5000"));
  // HEAD is reported as GET so that handlers need no case for it; Head keeps the difference.
  EXPECT_EQ(r.Method(), "GET");
  EXPECT_TRUE(r.Head());
  EXPECT_EQ(r.Path(), "/api/a b");
  EXPECT_EQ(r.Query("q"), "x y");
  EXPECT_EQ(r.Query("limit"), "5");
  EXPECT_EQ(r.Query("none"), "");
  EXPECT_EQ(r.Header("x-orbalt"), "1");
  EXPECT_EQ(r.Cookie("orbalt_session"), "tok");
  EXPECT_EQ(r.Cookie("b"), std::nullopt);
  EXPECT_EQ(r.RemoteAddr(), "[::ffff:10.0.0.7]:5000");
}

TEST(Request, BodyUnderAndOverItsCap) {
  auto r = Request::ForTest(TestRequest("POST", "/").Body("0123456789"));
  // A body exactly as long as the cap is accepted; the same ten bytes against a cap of 9 are
  // refused below.
  auto whole = r.ReadAll(10);
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(*whole, "0123456789");

  auto big = Request::ForTest(TestRequest("POST", "/").Body("0123456789"));
  auto refused = big.ReadAll(9);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrTooLarge));

  auto chunked = Request::ForTest(
      TestRequest("POST", "/").With("Transfer-Encoding", "chunked").Body(std::string(100, 'x')));
  // Without a declared length the cap can only take effect during reading, which is the other
  // refusal path.
  EXPECT_FALSE(chunked.ContentLength());
  auto cut = chunked.ReadAll(99);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(ErrTooLarge));
}

TEST(Recorder, RecordsWholeAndStreamedAnswers) {
  Recorder rec;
  auto req = Request::ForTest({}, rec);
  rec.Writer().Header().Set("Content-Type", "text/plain\r\nX-Evil: 1");
  ASSERT_TRUE(rec.Writer().Send(404, "нет\n"));
  EXPECT_EQ(rec.Status(), 404);
  // With CR and LF dropped, the would-be second header is just the tail of the first one's value.
  EXPECT_EQ(rec.Header().Get("content-type"), "text/plainX-Evil: 1");
  EXPECT_EQ(rec.Body(), "нет\n");
  EXPECT_FALSE(rec.Writer().Send(200, "again"));

  Recorder head;
  auto h = Request::ForTest(TestRequest("HEAD", "/"), head);
  ASSERT_TRUE(head.Writer().Send(200, "body"));
  EXPECT_EQ(head.Status(), 200);
  // The handler sent a body, but the answer to HEAD records none.
  EXPECT_EQ(head.Body(), "");

  Recorder stream;
  auto s = Request::ForTest(TestRequest("GET", "/api/events"), stream);
  std::jthread writer([&] {
    Response& w = stream.Writer();
    ASSERT_TRUE(w.StartStream());
    ASSERT_TRUE(w.Write("event: state\ndata: {}\n\n"));
    while (!w.Stop().stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Holds because Hangup marks the client as gone before it requests the stop.
    EXPECT_TRUE(w.Gone());
    EXPECT_FALSE(w.Write("late"));
  });
  // Waiting for the event first keeps Hangup from overtaking the first write, which would then
  // fail.
  ASSERT_TRUE(stream.WaitBody("data: {}\n\n"));
  EXPECT_TRUE(stream.Streamed());
  stream.Hangup();
  // After the join the late write has been tried, so the comparison below proves that it left no
  // trace.
  writer.join();
  EXPECT_EQ(stream.Body(), "event: state\ndata: {}\n\n");
}

TEST(Response, KnownLengthInPieces) {
  Recorder rec;
  auto req = Request::ForTest({}, rec);
  Response& w = rec.Writer();
  // Pieces are refused until Begin or StartStream has chosen a form.
  EXPECT_FALSE(w.Write("x"));
  ASSERT_TRUE(w.Begin(200, 5));
  ASSERT_TRUE(w.Write("ab"));
  EXPECT_FALSE(w.Complete());
  // Two of five bytes are written, so four more do not fit. The refusal leaves the count at 2, and
  // the three bytes that follow complete the answer.
  EXPECT_FALSE(w.Write("cdef"));
  ASSERT_TRUE(w.Write("cde"));
  EXPECT_TRUE(w.Complete());
  EXPECT_EQ(rec.Body(), "abcde");
}

TEST(Recorder, TakeOverHandsOutASocketWithTheBytesAfterTheHeader) {
  Recorder rec;
  auto req = Request::ForTest(TestRequest("GET", "/api/op/ws").Body("\x81\x00"), rec);
  auto t = req.TakeOver();
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->rest, "\x81\x00");
  EXPECT_TRUE(rec.Taken());
  // After the handover the exchange refuses to write a head.
  EXPECT_FALSE(rec.Writer().Send(200, "no"));
  ASSERT_EQ(::write(rec.Peer(), "hi", 2), 2);
  // The handler's end is non-blocking, so the test waits until it is readable, for at most ten
  // seconds, before reading.
  pollfd p{t->fd.Get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  char buf[4];
  ASSERT_EQ(::read(t->fd.Get(), buf, sizeof buf), 2);
  EXPECT_FALSE(t->stop.stop_requested());
  // The token handed out with the socket shares the recorder's stop source, so a hangup still
  // reaches the new owner.
  rec.Hangup();
  EXPECT_TRUE(t->stop.stop_requested());
}

}  // namespace
}  // namespace orbalt::http
