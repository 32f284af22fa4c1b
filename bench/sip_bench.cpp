// SIP message parsing and writing, and digest checks: the work done for every datagram and
// every authenticated request.
#include <benchmark/benchmark.h>

#include "sip/digest.h"
#include "sip/message.h"

namespace {

const std::string kInvite =
    "INVITE sip:79161234567@192.168.1.10:5060 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.168.1.20:5062;branch=z9hG4bK776asdhds;rport\r\n"
    "Max-Forwards: 70\r\n"
    "To: <sip:79161234567@192.168.1.10>\r\n"
    "From: \"Operator 101\" <sip:101@192.168.1.10>;tag=1928301774\r\n"
    "Call-ID: a84b4c76e66710@192.168.1.20\r\n"
    "CSeq: 314159 INVITE\r\n"
    "Contact: <sip:101@192.168.1.20:5062;transport=udp>\r\n"
    "Allow: INVITE, ACK, CANCEL, BYE, OPTIONS, REFER, NOTIFY, INFO\r\n"
    "Supported: replaces, timer\r\n"
    "User-Agent: Yealink SIP-T21P E2 52.84.0.15\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 229\r\n"
    "\r\n"
    "v=0\r\n"
    "o=- 20518 0 IN IP4 192.168.1.20\r\n"
    "s=SDP data\r\n"
    "c=IN IP4 192.168.1.20\r\n"
    "t=0 0\r\n"
    "m=audio 11780 RTP/AVP 8 0 18 101\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:18 G729/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-15\r\n"
    "a=ptime:20\r\n"
    "a=sendrecv\r\n";

void BM_ParseBytesInvite(benchmark::State& state) {
  for (auto _ : state) {
    auto m = orbalt::sip::Parse(kInvite);
    std::string wire = m->Bytes();
    benchmark::DoNotOptimize(wire);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseBytesInvite);

void BM_DigestCheck(benchmark::State& state) {
  orbalt::sip::Auth auth("Orbalt");
  const std::string challenge = auth.Challenge(false);
  const std::string answer =
      orbalt::sip::Answer(challenge, "REGISTER", "sip:192.168.1.10", "101", "s3cret-pass");
  const orbalt::sip::PasswordLookup lookup = [](std::string_view) {
    return std::optional<std::string>("s3cret-pass");
  };
  for (auto _ : state) {
    auto r = auth.Check(answer, "REGISTER", lookup);
    if (r.result != orbalt::sip::CheckResult::kValid) state.SkipWithError("answer refused");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DigestCheck);

}  // namespace
