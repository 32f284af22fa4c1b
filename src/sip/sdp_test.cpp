#include "sip/sdp.h"

#include <gtest/gtest.h>

namespace orbalt::sip {
namespace {

std::string Lines(std::initializer_list<const char*> lines) {
  std::string out;
  for (auto l : lines) out += std::string(l) + "\r\n";
  return out;
}

TEST(ParseSDP, TypicalOffer) {
  auto s = ParseSDP(Lines({"v=0", "o=- 1 1 IN IP4 10.0.0.5", "s=-", "c=IN IP4 10.0.0.5", "t=0 0",
                           "m=audio 40000 RTP/AVP 18 8 0 101", "a=rtpmap:18 G729/8000",
                           "a=rtpmap:101 telephone-event/8000", "a=fmtp:101 0-16", "a=sendrecv"}));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->IP, "10.0.0.5");
  EXPECT_EQ(s->Port, 40000);
  EXPECT_EQ(s->PTs, (std::vector<int>{18, 8, 0, 101}));
  EXPECT_EQ(s->DTMF, 101);
  EXPECT_FALSE(s->SendOnly);
  EXPECT_EQ(s->Choose(), 8);
}

TEST(ParseSDP, ConnectionAddress) {
  // The audio section's own address wins over the session's; a TTL suffix is cut.
  auto both = ParseSDP(Lines({"c=IN IP4 1.1.1.1", "m=audio 5000 RTP/AVP 0", "c=IN IP4 2.2.2.2/127"}));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->IP, "2.2.2.2");
  auto session = ParseSDP(Lines({"c=IN IP4 1.1.1.1/64", "m=audio 5000 RTP/AVP 0"}));
  ASSERT_TRUE(session);
  EXPECT_EQ(session->IP, "1.1.1.1");
  // A video section's address belongs to the video stream only.
  auto video = ParseSDP(Lines({"m=audio 5000 RTP/AVP 0", "m=video 6000 RTP/AVP 31", "c=IN IP4 3.3.3.3"}));
  EXPECT_FALSE(video);
  // Hold is still reported as the address it is.
  auto hold = ParseSDP(Lines({"c=IN IP4 0.0.0.0", "m=audio 5000 RTP/AVP 8", "a=sendonly"}));
  ASSERT_TRUE(hold);
  EXPECT_EQ(hold->IP, "0.0.0.0");
  EXPECT_TRUE(hold->SendOnly);
}

TEST(ParseSDP, EverythingComesFromTheSectionThatGaveThePort) {
  auto s = ParseSDP(Lines({"c=IN IP4 9.9.9.9", "m=audio 0 RTP/AVP 18 101", "c=IN IP4 8.8.8.8",
                           "a=rtpmap:101 telephone-event/8000", "m=audio 7000 RTP/AVP 8 96",
                           "c=IN IP4 7.7.7.7", "a=rtpmap:96 telephone-event/8000",
                           "m=audio 7002 RTP/AVP 0 97", "c=IN IP4 6.6.6.6",
                           "a=rtpmap:97 telephone-event/8000"}));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Port, 7000);
  EXPECT_EQ(s->PTs, (std::vector<int>{8, 96}));
  EXPECT_EQ(s->IP, "7.7.7.7");
  EXPECT_EQ(s->DTMF, 96);

  // A declined stream alone is no audio.
  EXPECT_EQ(ParseSDP(Lines({"c=IN IP4 1.1.1.1", "m=audio 0 RTP/AVP 0"})).error().Message(),
            "в SDP нет аудио");
}

TEST(ParseSDP, PortsOutsideTheRangeAreNotNumbers) {
  for (const char* port : {"0", "65536", "-5", "99999999999", "5000/2", "x"}) {
    auto s = ParseSDP(Lines({"c=IN IP4 1.1.1.1", (std::string("m=audio ") + port + " RTP/AVP 0").c_str()}));
    EXPECT_FALSE(s) << port;
  }
  auto max = ParseSDP(Lines({"c=IN IP4 1.1.1.1", "m=audio 65535 RTP/AVP 0"}));
  ASSERT_TRUE(max);
  EXPECT_EQ(max->Port, 65535);
  auto plus = ParseSDP(Lines({"c=IN IP4 1.1.1.1", "m=audio +1 RTP/AVP 0"}));
  ASSERT_TRUE(plus);
  EXPECT_EQ(plus->Port, 1);
}

TEST(ParseSDP, Attributes) {
  struct Case {
    std::vector<const char*> extra;
    int dtmf;
    bool sendOnly;
  };
  const Case cases[] = {
      {{"a=rtpmap:101 telephone-event/16000"}, -1, false},
      {{"a=rtpmap:101 TELEPHONE-EVENT/8000"}, 101, false},
      {{"a=rtpmap:x telephone-event/8000"}, 0, false},
      {{"a=rtpmap:101 telephone-event/8000 extra"}, -1, false},
      {{"a=inactive"}, -1, true},
      {{"a=recvonly"}, -1, false},
      {{"m=video 6000 RTP/AVP 31", "a=sendonly", "a=rtpmap:101 telephone-event/8000"}, -1, true},
  };
  for (const auto& c : cases) {
    std::string body = Lines({"c=IN IP4 1.1.1.1", "m=audio 5000 RTP/AVP 0 101"});
    for (auto l : c.extra) body += std::string(l) + "\r\n";
    auto s = ParseSDP(body);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->DTMF, c.dtmf) << body;
    EXPECT_EQ(s->SendOnly, c.sendOnly) << body;
  }
  auto session = ParseSDP(Lines({"a=sendonly", "c=IN IP4 1.1.1.1", "m=audio 5000 RTP/AVP 0"}));
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->SendOnly);
}

TEST(ParseSDP, MalformedLinesAreSkipped) {
  auto s = ParseSDP("garbage\n\n x\nc=IN\nc=IN IP4 1.2.3.4\nm=audio 5000\nm=audio 6000 RTP/AVP 0 zz 8\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Port, 6000);
  EXPECT_EQ(s->PTs, (std::vector<int>{0, 8}));
  EXPECT_FALSE(ParseSDP(""));
  EXPECT_FALSE(ParseSDP("m=audio 5000 RTP/AVP 0\r\n"));
}

TEST(Choose, FirstG711) {
  const auto offer = [](std::vector<int> pts) {
    SDP s;
    s.PTs = std::move(pts);
    return s;
  };
  EXPECT_EQ(offer({18, 8, 0}).Choose(), 8);
  EXPECT_EQ(offer({0, 8}).Choose(), 0);
  EXPECT_EQ(offer({18, 101}).Choose(), std::nullopt);
  EXPECT_EQ(SDP{}.Choose(), std::nullopt);
}

TEST(BuildSDP, Lines) {
  EXPECT_EQ(BuildSDP("192.168.1.10", 10000, {0, 8}, 101, 42),
            "v=0\r\no=Orbalt 42 42 IN IP4 192.168.1.10\r\ns=Orbalt\r\nc=IN IP4 192.168.1.10\r\nt=0 0\r\n"
            "m=audio 10000 RTP/AVP 0 8 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
            "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-16\r\na=ptime:20\r\na=sendrecv\r\n");
  EXPECT_EQ(BuildSDP("10.0.0.1", 4000, {8, 18}, -1, 7, 9),
            "v=0\r\no=Orbalt 7 9 IN IP4 10.0.0.1\r\ns=Orbalt\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n"
            "m=audio 4000 RTP/AVP 8 18\r\na=rtpmap:8 PCMA/8000\r\na=ptime:20\r\na=sendrecv\r\n");
  // What we write, we read back.
  auto s = ParseSDP(BuildSDP("10.0.0.1", 4000, {8, 0}, 101, 1));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->PTs, (std::vector<int>{8, 0, 101}));
  EXPECT_EQ(s->DTMF, 101);
}

}  // namespace
}  // namespace orbalt::sip
