// SIP trunk calls against SIPp as the provider: outbound calls answered with PCMU or PCMA, busy,
// challenged once, with early media before the answer, and cancelled; inbound calls matched by
// address (with and without a trusted P-Asserted-Identity), by digest, without an offer, and
// refused when every channel is taken. The test stands in for the calls on the lines.
#include "g711/g711.h"
#include "pbx/testing/trunk_test_support.h"

namespace orbalt::pbx::testing {
namespace {

class TrunkCallSippTest : public TrunkCallFixture {
 protected:
  void SetUp() override {
    NeedSipp();
    TrunkCallFixture::SetUp();
  }

  // SIPp as the provider the exchange calls, listening on `port` once this returns.
  std::unique_ptr<Sipp> Callee(const char* scenario, std::uint16_t& port, std::vector<std::string> keys = {}) {
    std::vector<std::string> args{"-sf", Sipp::Scenario(scenario), "-m", "1"};
    args.insert(args.end(), keys.begin(), keys.end());
    return Sipp::Listening(run, args, port);
  }
  // SIPp as the provider calling the exchange, from a port the system gives it: the trunks
  // know their provider by its address alone.
  std::unique_ptr<Sipp> Caller(const char* scenario, std::vector<std::string> more = {}) {
    std::vector<std::string> args{fmt::format("127.0.0.1:{}", pbx->SIPPort()), "-sf", Sipp::Scenario(scenario),
                                  "-m", "1", "-key", "rtp", std::to_string(audio.Addr().port)};
    args.insert(args.end(), more.begin(), more.end());
    return std::make_unique<Sipp>(run, args);
  }
  // The payload type of the next packet our side sends to `to`.
  int Sent(Peer& to) {
    media->Tick();
    auto p = to.RecvBytes(2000ms);
    return p && p->size() > 12 ? (*p)[1] & 0x7F : -1;
  }
  void Hangup() { ASSERT_TRUE(Chan(0)->Hangup()); }

  testutil::TempDir run;
  Peer audio;  // the provider's RTP address in its descriptions
};

TEST_F(TrunkCallSippTest, OutboundCallAnsweredWithEitherCodec) {
  int made = 0;
  for (const auto& [pt, name] : {std::pair{g711::kPCMU, "PCMU"}, std::pair{g711::kPCMA, "PCMA"}}) {
    SCOPED_TRACE(name);
    std::uint16_t port = 0;
    auto sipp = Callee("trunk_out_answer.xml", port,
                       {"-key", "codec", std::to_string(pt), "-key", "codecname", name, "-key", "rtp",
                        std::to_string(audio.Addr().port)});
    StartWith({TrunkLine(kTrunkA, "Провайдер", ByAddress(At("127.0.0.1", port)))});
    Resolved();
    ASSERT_TRUE(DialOut("0951234567", "101"));
    ASSERT_TRUE(calls->Rang(++made));
    calls->Expect(LineAnswered);
    EXPECT_EQ(Channel().leg()->pt(), pt);
    EXPECT_EQ(Channel().leg()->dtmfPT(), 101);
    ASSERT_TRUE(dynamic_cast<chanOpener&>(*Chan(0)).openChan());
    EXPECT_EQ(Sent(audio), pt);
    Hangup();
    EXPECT_EQ(calls->Expect(LineEnded).Cause, 16);
    EXPECT_EQ(sipp->Wait(), 0) << sipp->Report();
    EXPECT_TRUE(calls->Quiet());
    Stop();
  }
}

TEST_F(TrunkCallSippTest, OutboundCallBusy) {
  std::uint16_t port = 0;
  auto sipp = Callee("leg_busy.xml", port);
  StartWith({TrunkLine(kTrunkA, "Провайдер", ByAddress(At("127.0.0.1", port)))});
  Resolved();
  ASSERT_TRUE(DialOut("100"));
  ASSERT_TRUE(calls->Rang());
  auto ev = calls->Expect(LineEnded);
  EXPECT_EQ(ev.Cause, 17);
  EXPECT_EQ(ev.Detail, "занято");
  EXPECT_EQ(sipp->Wait(), 0) << sipp->Report();
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"☁ Провайдер: звонок не прошёл: 486 Busy Here"});
}

TEST_F(TrunkCallSippTest, OutboundCallChallengedOnce) {
  std::uint16_t port = 0;
  auto sipp = Callee("trunk_out_auth.xml", port, {"-key", "rtp", std::to_string(audio.Addr().port)});
  StartWith({TrunkLine(kTrunkA, "Провайдер", ByAddress(At("127.0.0.1", port)))});
  Resolved();
  ASSERT_TRUE(DialOut("100"));
  calls->Expect(LineAnswered);
  Hangup();
  EXPECT_EQ(calls->Expect(LineEnded).Cause, 16);
  EXPECT_EQ(sipp->Wait(), 0) << sipp->Report();
  EXPECT_EQ(AllTrace().find(kSecret), std::string::npos);
}

TEST_F(TrunkCallSippTest, EarlyMediaThenTheAnswer) {
  Peer early;
  std::uint16_t port = 0;
  auto sipp = Callee("trunk_out_early.xml", port,
                     {"-key", "early", std::to_string(early.Addr().port), "-key", "rtp", std::to_string(audio.Addr().port)});
  StartWith({TrunkLine(kTrunkA, "Провайдер", ByAddress(At("127.0.0.1", port)))});
  Resolved();
  ASSERT_TRUE(DialOut("100"));
  ASSERT_TRUE(calls->Rang());
  // While the provider plays its early media, our audio goes to it.
  ASSERT_TRUE(dynamic_cast<chanOpener&>(*Chan(0)).openChan());
  EXPECT_EQ(Sent(early), g711::kPCMU) << "our codec until the answer";
  calls->Expect(LineAnswered);
  EXPECT_EQ(Sent(audio), g711::kPCMA);
  Hangup();
  calls->Expect(LineEnded);
  EXPECT_EQ(sipp->Wait(), 0) << sipp->Report();
  EXPECT_EQ(calls->Rings(), 1);
}

TEST_F(TrunkCallSippTest, OutboundCallCancelled) {
  std::uint16_t port = 0;
  auto sipp = Callee("leg_cancel.xml", port);
  StartWith({TrunkLine(kTrunkA, "Провайдер", ByAddress(At("127.0.0.1", port)))});
  Resolved();
  ASSERT_TRUE(DialOut("100"));
  ASSERT_TRUE(calls->Rang());
  Hangup();
  auto ev = calls->Expect(LineEnded);
  EXPECT_EQ(ev.Cause, 16);
  EXPECT_EQ(sipp->Wait(), 0) << sipp->Report();
  EXPECT_TRUE(calls->Quiet());
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(TrunkCallSippTest, InboundCallByAddressWithAndWithoutATrustedIdentity) {
  for (const bool trust : {false, true}) {
    SCOPED_TRACE(trust);
    auto settings = ByAddress(At("127.0.0.1", 5060));
    settings.trust_rpid = trust;
    StartWith({TrunkLine(kTrunkA, "Провайдер", settings)});
    Resolved();
    const auto csv = run.Write("fields.csv", "SEQUENTIAL\n+37499000444;+37455000999\n");
    auto sipp = Caller("trunk_in_call.xml", {"-inf", csv.string()});
    auto ev = calls->Expect(LineIncoming);
    EXPECT_EQ(ev.Number, trust ? "+37455000999" : "+37499000444");
    EXPECT_EQ(ev.Line, Chan(0));
    ASSERT_TRUE(Chan(0)->Answer());
    EXPECT_EQ(calls->Expect(LineEnded).Cause, 16);
    EXPECT_EQ(sipp->Wait(), 0) << sipp->Report();
    Stop();
  }
}

TEST_F(TrunkCallSippTest, InboundCallWithDigest) {
  auto settings = ByAddress(At("127.0.0.1", 5060));
  settings.authentication = "inbound";
  settings.username = "prov-a";
  StartWith({TrunkLine(kTrunkA, "Провайдер", settings)});
  Resolved();
  auto sipp = Caller("trunk_in_auth.xml", {"-au", "prov-a", "-ap", kSecret});
  EXPECT_EQ(calls->Expect(LineIncoming).Number, "+37499000222");
  ASSERT_TRUE(Chan(0)->Answer());
  EXPECT_EQ(calls->Expect(LineEnded).Cause, 16);
  EXPECT_EQ(sipp->Wait(), 0) << sipp->Report();
  EXPECT_EQ(guard->Successes(), std::vector<std::string>{"127.0.0.1"});
  EXPECT_TRUE(guard->Failures().empty());
}

TEST_F(TrunkCallSippTest, InboundCallWithoutAnOffer) {
  auto settings = ByAddress(At("127.0.0.1", 5060));
  settings.inband_progress = true;
  StartWith({TrunkLine(kTrunkA, "Провайдер", settings)});
  Resolved();
  auto sipp = Caller("trunk_in_late_offer.xml");
  calls->Expect(LineIncoming);
  ASSERT_TRUE(Chan(0)->Answer());
  ASSERT_TRUE(dynamic_cast<chanOpener&>(*Chan(0)).openChan());
  // The ACK's answer tells where the audio goes.
  ASSERT_TRUE(WaitFor([&] {
    media->Tick();
    return audio.RecvBytes(5ms).has_value();
  })) << sipp->Report();
  EXPECT_EQ(calls->Expect(LineEnded).Cause, 16);
  EXPECT_EQ(sipp->Wait(), 0) << sipp->Report();
}

TEST_F(TrunkCallSippTest, InboundCallWithNoFreeChannel) {
  auto settings = ByAddress(At("127.0.0.1", 5060));
  settings.max_channels = 1;
  StartWith({TrunkLine(kTrunkA, "Провайдер", settings)});
  Resolved();
  ASSERT_TRUE(pbx->claimLine(Chan(0), calls));  // an outbound call about to dial
  auto sipp = Caller("trunk_in_busy.xml");
  EXPECT_EQ(sipp->Wait(), 0) << sipp->Report();
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"☁ Провайдер: ⚠ входящий от +37499000333 отклонён — заняты все каналы (1)"});
  EXPECT_TRUE(calls->Quiet());
}

}  // namespace
}  // namespace orbalt::pbx::testing
