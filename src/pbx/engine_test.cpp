/*
 * Feeds hand-built SIP messages straight into `handle` and checks what comes back: replies on the
 * socket of a simulated phone, counters in a fake owner, lines in the event log. `AddLeg` puts a
 * leg into the engine's index without a real call, so the in-dialog tests start from known tags
 * and a known CSeq. Settings, `media` among them, go in before `Start` builds the engine, and time
 * moves by `clock.Advance`. A failed `Recv` is an assertion too: it shows that no reply, or no
 * second reply, was sent.
 */
#include "pbx/testing/test_support.h"

namespace orbalt::pbx::testing {
namespace {

using EngineTest = EngineFixture;

TEST(EngineNew, BusyPortFailsWithThePortInTheMessage) {
  Peer holder;  // holds a port on 127.0.0.1
  auto cfg = TestConfig();
  // The port is the one `holder` has already bound, so `Listen` is certain to fail with the
  // address in use.
  cfg.network.sip_port = holder.Addr().port;
  Options opts;
  opts.sipHost = "127.0.0.1";
  // Empty hooks are allowed: `New` puts a do-nothing `Log` in place of the missing one.
  auto p = New(cfg, {}, opts);
  ASSERT_FALSE(p);
  // Only the start is compared. `Wrap` puts the cause after the colon, and that text comes from
  // the system.
  EXPECT_TRUE(p.error().Message().starts_with(fmt::format("не удалось открыть SIP-порт {}: ", holder.Addr().port)))
      << p.error().Message();
}

// RTP takes the even port of a pair, so 10001 is rounded up to 10002; the even maximum 10100
// stays.
TEST_F(EngineTest, OddRTPMinimumStartsAtTheNextEvenPort) {
  auto cfg = TestConfig();
  cfg.network.rtp_min = 10001;
  cfg.network.rtp_max = 10100;
  Start(cfg);
  EXPECT_EQ(pbx->ports().Min(), 10002);
  EXPECT_EQ(pbx->ports().Max(), 10100);
}

TEST(EngineAddr, PrivateRanges) {
  const struct {
    const char* ip;
    bool priv;
  } cases[] = {{"10.1.2.3", true},      {"172.16.0.1", true},   {"172.31.255.255", true}, {"172.32.0.1", false},
               {"192.168.1.20", true},  {"192.169.0.1", false}, {"127.0.0.1", true},      {"127.9.9.9", true},
               {"169.254.3.4", true},   {"8.8.8.8", false},     {"203.0.113.5", false},   {"11.0.0.1", false}};
  for (const auto& c : cases) EXPECT_EQ(PBX::isPrivate(At(c.ip, 5060)), c.priv) << c.ip;
}

TEST_F(EngineTest, OurAddressAsEachPeerSeesIt) {
  auto cfg = TestConfig();
  cfg.network.public_ip = "198.51.100.7";
  Start(cfg);
  // With no peer given, the configured public address is not used.
  EXPECT_EQ(pbx->ourIP({}), "127.0.0.1");
  EXPECT_EQ(pbx->ourIP(At("127.0.0.1", 5060)), "127.0.0.1");
  // A public peer is told the configured public address, a private one the interface's.
  EXPECT_EQ(pbx->ourIP(At("203.0.113.9", 5060)), "198.51.100.7");
  EXPECT_NE(pbx->ourIP(At("192.168.1.20", 5060)), "198.51.100.7");

  const std::string via = pbx->viaFor(At("127.0.0.1", 5070));
  const std::string head = fmt::format("SIP/2.0/UDP 127.0.0.1:{};branch=z9hG4bK", pbx->SIPPort());
  ASSERT_TRUE(via.starts_with(head) && via.ends_with(";rport")) << via;
  // `head` already covers the "z9hG4bK" cookie that RFC 3261 requires, and 6 is the length of
  // ";rport"; what lies between is the random part, 16 lower-case hex digits.
  const std::string branch = via.substr(head.size(), via.size() - head.size() - 6);
  EXPECT_EQ(branch.size(), 16u) << via;
  EXPECT_EQ(branch.find_first_not_of("0123456789abcdef"), std::string::npos) << via;
  // An empty user falls back to "Orbalt"; the address part follows the peer in the same way as
  // `ourIP`.
  EXPECT_EQ(pbx->contactFor(At("127.0.0.1", 5070), ""), fmt::format("<sip:Orbalt@127.0.0.1:{}>", pbx->SIPPort()));
  EXPECT_EQ(pbx->contactFor(At("203.0.113.9", 5070), "101"), fmt::format("<sip:101@198.51.100.7:{}>", pbx->SIPPort()));
}

TEST_F(EngineTest, OptionsAndUnknownMethodsNameTheirAllowLists) {
  // The two lists differ in their last entry: the answer to OPTIONS ends in UPDATE, the 405 in
  // REGISTER. Folding them into one constant would break this test.
  Start();
  Peer phone;
  pbx->handle(Request("OPTIONS", phone.Addr()));
  auto ok = phone.Recv();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Status, 200);
  EXPECT_EQ(ok->Get("Allow"), "INVITE, ACK, CANCEL, BYE, OPTIONS, INFO, REFER, NOTIFY, UPDATE");
  // The request has no To tag, so the answer must bring one of its own, 12 characters from
  // `NewTag`.
  EXPECT_EQ(ok->ToTag().size(), 12u);

  pbx->handle(Request("SUBSCRIBE", phone.Addr()));
  auto refused = phone.Recv();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Status, 405);
  EXPECT_EQ(refused->Get("Allow"), "INVITE, ACK, CANCEL, BYE, OPTIONS, INFO, REFER, NOTIFY, REGISTER");
  EXPECT_EQ(refused->ToTag().size(), 12u);
}

TEST_F(EngineTest, RefusedAddressGetsNoAnswerAndIsNotedOncePerAddress) {
  Start();
  Peer phone;
  guard->Refuse("127.0.0.1");
  pbx->handle(Request("INVITE", phone.Addr()));
  pbx->handle(Request("INVITE", phone.Addr()));
  pbx->handle(Request("REGISTER", phone.Addr()));
  pbx->handle(Request("OPTIONS", phone.Addr()));
  pbx->handle(Request("BYE", phone.Addr()));
  EXPECT_FALSE(phone.Recv());
  // Five requests leave one line. The key is "blk|" plus the address, without the method, so the
  // second INVITE and the REGISTER are held back by the first; OPTIONS and BYE are dropped without
  // a note.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{
                             "⛔ INVITE с 127.0.0.1 отброшен: адрес заблокирован (Настройки → Защита)"});
  // One second past the ten minutes a key is held, so the same address is noted again, now with
  // the new method.
  clock.Advance(601s);
  pbx->handle(Request("REGISTER", phone.Addr()));
  EXPECT_EQ(log.Count("⛔ REGISTER с 127.0.0.1 отброшен"), 1);
}

// With no To tag and no trunk claiming it, the INVITE takes the phone path, where a request
// without credentials gets a 407.
TEST_F(EngineTest, NewInviteFromAPhoneIsChallenged) {
  Start();
  Peer phone;
  pbx->handle(Request("INVITE", phone.Addr()));
  auto resp = phone.Recv();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Status, 407);
  EXPECT_FALSE(resp->Get("Proxy-Authenticate").empty());
}

// A leg of the engine's index with `phone` as its peer: an incoming leg answering the phone's
// INVITE (Call-ID `callID`, From tag "remote1", CSeq 7), or an outgoing leg towards it (with a
// Call-ID of its own) whose dialog carries the phone's tag "remote1".
struct Dialog {
  // Null when the engine refused to make the leg.
  std::shared_ptr<Leg> leg;
  // The leg is given a weak pointer, so this reference keeps the owner alive. It is filled even
  // when the leg was made without an owner.
  std::shared_ptr<FakeOwner> owner;
  std::string tag;  // ours: the To tag of the phone's requests
};

Dialog AddLeg(PBX& p, const Peer& phone, bool uas, std::string callID, std::string ext = "101",
              bool withOwner = true) {
  Dialog d{nullptr, std::make_shared<FakeOwner>(), ""};
  std::weak_ptr<legOwner> owner;
  if (withOwner) owner = d.owner;
  base::Result<std::shared_ptr<Leg>> leg;
  if (uas) {
    leg = p.newUASLegWith(Request("INVITE", phone.Addr(), callID, "remote1", "", 7), ext, sip::SDP{}, 0, owner);
  } else {
    Registration reg;
    reg.Ext = ext;
    // Contact and address both point at the phone's socket, so what the leg sends can be read with
    // `phone.Recv`.
    reg.Contact = fmt::format("sip:{}@{}", ext, phone.Addr().String());
    reg.Addr = phone.Addr();
    leg = p.newUACLeg(reg, owner);
  }
  // EXPECT, not ASSERT: gtest's ASSERT macros return without a value and do not compile in a
  // function that returns one. Hence the explicit return below.
  EXPECT_TRUE(leg) << leg.error().Message();
  if (!leg) return d;
  d.leg = *leg;
  // No answer has arrived to supply the phone's tag, so it is planted by hand; requests from
  // "remote1" have to match it.
  if (!uas) d.leg->setRemoteHdr("<sip:101@127.0.0.1>;tag=remote1");
  d.tag = d.leg->localTag();
  return d;
}

TEST_F(EngineTest, InDialogRequestsNeedTheDialogsTagsNotJustTheCallID) {
  Start();
  Peer phone;
  auto d = AddLeg(*pbx, phone, true, "c1");
  const struct {
    // Each row has the right Call-ID but at least one tag missing or wrong. The INVITE carries a
    // To tag, so it is treated as in-dialog and not as a new call.
    const char* method;
    std::string from;
    std::string to;
  } strangers[] = {{"BYE", "remote1", ""},     {"BYE", "", d.tag},       {"BYE", "other", d.tag},
                   {"BYE", "remote1", "other"}, {"REFER", "x", d.tag},    {"INFO", "remote1", "x"},
                   {"UPDATE", "x", "y"},        {"INVITE", "remote1", "wrong"}};
  for (const auto& s : strangers) {
    pbx->handle(Request(s.method, phone.Addr(), "c1", s.from, s.to));
    auto resp = phone.Recv();
    ASSERT_TRUE(resp) << s.method;
    EXPECT_EQ(resp->Status, 481) << s.method << " " << s.from << "/" << s.to;
  }
  // The reverse case: both tags are right, but the Call-ID is not in the index.
  pbx->handle(Request("BYE", phone.Addr(), "unknown", "remote1", d.tag));
  EXPECT_EQ(phone.Recv()->Status, 481);
  EXPECT_FALSE(phone.Recv());
  EXPECT_EQ(d.owner->byes, 0);
  EXPECT_FALSE(d.leg->isEnded());
}

TEST_F(EngineTest, ByeTwiceIsAnsweredTwiceAndTellsTheOwnerOnce) {
  Start();
  Peer phone;
  auto d = AddLeg(*pbx, phone, false, "");
  for (int i = 0; i < 2; ++i) {
    // CSeq 3, then 4: the second BYE is a new request, not a repeat. It still gets 200 and not
    // 481, so an ended leg has to stay in the index for a while; `markEnded` then returns true and
    // `legBye` is skipped.
    pbx->handle(Request("BYE", phone.Addr(), d.leg->callID(), "remote1", d.tag, 3 + i));
    auto resp = phone.Recv();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->Status, 200);
  }
  EXPECT_EQ(d.owner->byes, 1);
  EXPECT_TRUE(d.leg->isEnded());
}

TEST_F(EngineTest, InfoQueuesTheSignalledKey) {
  Start();
  Peer phone;
  auto d = AddLeg(*pbx, phone, true, "c3");
  const struct {
    const char* body;
    char key;
  } cases[] = {{"Signal= 5\r\nDuration=160\r\n", '5'}, {"SIGNAL=a\r\n", 'A'}, {"signal=#", '#'},
               {"Signal=D", 'D'},                       {"Signal=\r\n", 0},     {"Duration=100", 0}};
  // Ends up as "5A#D": the space before 5 is trimmed, "a" is raised to "A", and the two bodies
  // without a key add nothing, though they are answered 200 as well.
  std::string want;
  for (const auto& c : cases) {
    auto req = Request("INFO", phone.Addr(), "c3", "remote1", d.tag);
    req.Body = c.body;
    pbx->handle(req);
    EXPECT_EQ(phone.Recv()->Status, 200) << c.body;
    if (c.key != 0) want.push_back(c.key);
  }
  std::string got;
  while (auto key = d.leg->ch()->digits().TryRecv()) got.push_back(*key);
  EXPECT_EQ(got, want);
}

TEST_F(EngineTest, ReferGoesToTheOwnerOrIsForbidden) {
  Start();
  Peer phone;
  auto owned = AddLeg(*pbx, phone, true, "c4");
  pbx->handle(Request("REFER", phone.Addr(), "c4", "remote1", owned.tag));
  EXPECT_EQ(owned.owner->refers, 1);
  EXPECT_FALSE(phone.Recv());  // the owner answers it

  // Without an owner nobody could carry out the transfer, so `inDialog` answers by itself.
  auto orphan = AddLeg(*pbx, phone, true, "c5", "101", false);
  pbx->handle(Request("REFER", phone.Addr(), "c5", "remote1", orphan.tag));
  EXPECT_EQ(phone.Recv()->Status, 403);
}

TEST_F(EngineTest, ReinviteUpdateAndNotifyInsideADialog) {
  Start();
  Peer phone;
  auto d = AddLeg(*pbx, phone, true, "c6");
  // The numbers go on from CSeq 7 of the leg's INVITE. INVITE and UPDATE are answered through
  // `reinvite`, NOTIFY by `inDialog`.
  for (const auto& [method, cseq] : {std::pair{"INVITE", 8}, {"UPDATE", 9}, {"NOTIFY", 10}}) {
    pbx->handle(Request(method, phone.Addr(), "c6", "remote1", d.tag, cseq));
    auto resp = phone.Recv();
    ASSERT_TRUE(resp) << method;
    EXPECT_EQ(resp->Status, 200) << method;
    EXPECT_EQ(resp->CSeq(), (std::pair<std::int64_t, std::string>{cseq, method}));
  }
}

TEST_F(EngineTest, CancelMatchesAnIncomingInviteByFromTagAndCSeq) {
  Start();
  Peer phone;
  auto in = AddLeg(*pbx, phone, true, "c7");
  // A CANCEL repeats the To of the first INVITE, which had no tag yet, so only the Call-ID, From
  // tag and CSeq can identify it.
  pbx->handle(Request("CANCEL", phone.Addr(), "c7", "remote1", "", 8));  // another CSeq
  EXPECT_EQ(phone.Recv()->Status, 481);
  pbx->handle(Request("CANCEL", phone.Addr(), "c7", "someone", "", 7));  // another From tag
  EXPECT_EQ(phone.Recv()->Status, 481);
  EXPECT_EQ(in.owner->cancels, 0);

  pbx->handle(Request("CANCEL", phone.Addr(), "c7", "remote1", "", 7));
  auto ok = phone.Recv();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Status, 200);
  EXPECT_EQ(ok->ToTag(), in.tag);
  EXPECT_EQ(in.owner->cancels, 1);

  // A dialog the engine started itself cannot be cancelled by the peer.
  auto out = AddLeg(*pbx, phone, false, "");
  pbx->handle(Request("CANCEL", phone.Addr(), out.leg->callID(), "remote1", "", 7));
  EXPECT_EQ(phone.Recv()->Status, 481);
  EXPECT_EQ(out.owner->cancels, 0);
}

TEST_F(EngineTest, AckSessionDescriptionMovesTheMedia) {
  // The engine takes its media clock when it is constructed. With a manual one, packets leave on
  // `Tick` and not by real time.
  media = media::MediaClock::Manual(clock);
  Start();
  // `phone` signals, `elsewhere` is named only in the ACK with a foreign tag, `there` in the
  // genuine one.
  Peer phone, elsewhere, there;
  auto d = AddLeg(*pbx, phone, true, "c9");
  const auto sdpAt = [](const base::Addr& a) {
    return fmt::format("v=0\r\no=- 1 1 IN IP4 {0}\r\ns=-\r\nc=IN IP4 {0}\r\nt=0 0\r\nm=audio {1} RTP/AVP 0\r\n",
                       a.IP(), a.port);
  };
  pbx->handle(Request("ACK", phone.Addr(), "c9", "remote1", d.tag));  // no body
  auto strange = Request("ACK", phone.Addr(), "c9", "intruder", d.tag);
  strange.Body = sdpAt(elsewhere.Addr());
  pbx->handle(strange);
  auto bad = Request("ACK", phone.Addr(), "c9", "remote1", d.tag);
  bad.Body = "not a session description";
  pbx->handle(bad);
  d.leg->ch()->run();
  media->Tick();
  EXPECT_FALSE(elsewhere.RecvBytes(100ms));  // still nowhere to send to

  auto ack = Request("ACK", phone.Addr(), "c9", "remote1", d.tag);
  ack.Body = sdpAt(there.Addr());
  pbx->handle(ack);
  media->Tick();
  auto packet = there.RecvBytes(1000ms);
  ASSERT_TRUE(packet);
  // A 12-byte RTP header and 160 bytes of payload type 0: 20 ms of G.711 at 8000 samples a second,
  // one byte each.
  EXPECT_EQ(packet->size(), 12u + 160u);
  EXPECT_FALSE(elsewhere.RecvBytes());
  EXPECT_FALSE(phone.Recv());  // an ACK is never answered
}

TEST_F(EngineTest, RetransmittedOkIsAcknowledgedAgain) {
  Start();
  Peer phone;
  auto d = AddLeg(*pbx, phone, false, "");
  // The engine sent this INVITE, so in its responses From holds our tag and To the phone's.
  const auto response = [&](int status, std::string method, std::string from, std::string to) {
    sip::Msg r;
    r.Status = status;
    r.Src = phone.Addr();
    r.Add("Via", "SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKgone");
    r.Add("From", "<sip:100@127.0.0.1>;tag=" + from);
    r.Add("To", "<sip:101@127.0.0.1>;tag=" + to);
    r.Add("Call-ID", d.leg->callID());
    r.Add("CSeq", "1 " + method);
    return r;
  };
  // Only this one earns an ACK. The others fail one check each: 180 is not a 2xx, BYE is not
  // INVITE, and "forked" is not the tag of this dialog.
  pbx->handle(response(200, "INVITE", d.tag, "remote1"));
  pbx->handle(response(180, "INVITE", d.tag, "remote1"));
  pbx->handle(response(200, "BYE", d.tag, "remote1"));
  pbx->handle(response(200, "INVITE", d.tag, "forked"));
  auto ack = phone.Recv();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->Method, "ACK");
  // The ACK to a 2xx reuses the INVITE's number, 1, with its own method name.
  EXPECT_EQ(ack->CSeq(), (std::pair<std::int64_t, std::string>{1, "ACK"}));
  EXPECT_EQ(ack->ToTag(), "remote1");
  EXPECT_FALSE(phone.Recv());
}

TEST_F(EngineTest, LegIndexRemovesOnlyItsOwnEntry) {
  Start();
  Peer phone;
  auto first = AddLeg(*pbx, phone, true, "c11", "102");
  auto second = AddLeg(*pbx, phone, true, "c11", "102");  // replaces the entry
  // `removeLeg` compares the pointer as well as the Call-ID, so a late removal of the replaced leg
  // leaves its successor reachable.
  pbx->removeLeg(*first.leg);
  // The lookup does find a leg under "c11", but it is the second one, and the first leg's tag does
  // not match it.
  EXPECT_EQ(pbx->legFor(Request("BYE", phone.Addr(), "c11", "remote1", first.tag)), nullptr);
  auto bye = Request("BYE", phone.Addr(), "c11", "remote1", second.tag);
  EXPECT_EQ(pbx->legFor(bye), second.leg);
  pbx->removeLeg(*second.leg);
  EXPECT_EQ(pbx->legFor(bye), nullptr);
}

TEST_F(EngineTest, NoteOnceHoldsAKeyForTenMinutes) {
  Start();
  pbx->noteOnce("k", "строка {}", 1);
  clock.Advance(599s);
  pbx->noteOnce("k", "строка {}", 2);
  pbx->noteOnce("other", "другая");
  // 601 s after the first line but 2 s after the suppressed one: a held-back note does not restart
  // the period, or "строка 3" would be lost.
  clock.Advance(2s);
  pbx->noteOnce("k", "строка {}", 3);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"строка 1", "другая", "строка 3"}));
}

TEST_F(EngineTest, ReloadForgetsTheDevicesOfRemovedExtensions) {
  Start();
  const auto phone = At("127.0.0.1", 5071);
  ASSERT_EQ(Authenticated(Register(phone, "102"), "102", "pass102").Status, 200);
  ASSERT_EQ(Authenticated(Register(phone, "101", "", "", "Other"), "101", "s3cret").Status, 200);
  auto cfg = TestConfig();
  cfg.extensions.erase(cfg.extensions.begin() + 1);  // 102 goes
  // `Reload` drops registrations whose number has left the configuration and keeps the others, so
  // 101 need not register again.
  pbx->Reload(cfg);
  EXPECT_TRUE(pbx->allRegistrations("102").empty());
  EXPECT_EQ(pbx->allRegistrations("101").size(), 1u);
  EXPECT_EQ(pbx->config()->extensions.size(), 2u);
}

TEST_F(EngineTest, NothingNewIsAcceptedOnceClosing) {
  Start();
  pbx->Close();
  Peer phone;
  // `Close` has set the closing flag under the engine's mutex, and `addLeg` checks it under the
  // same mutex, so no leg can slip into the index after shutdown has begun.
  auto leg = pbx->newUASLegWith(Request("INVITE", phone.Addr()), "101", sip::SDP{}, 0, {});
  ASSERT_FALSE(leg);
  EXPECT_EQ(leg.error().Message(), "АТС остановлена");
  auto resp = pbx->registerReply(Register(At("127.0.0.1", 5072), "101"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Status, 503);
  pbx->Close();  // idempotent
}

TEST_F(EngineTest, DoNotDisturbComesFromTheConfigurationOnlyAtStart) {
  auto cfg = TestConfig();
  cfg.extensions[0].dnd = true;
  Start(cfg);
  EXPECT_TRUE(pbx->Extensions()[0].dnd);
  cfg.extensions[0].dnd = false;
  // `New` copies the flag into the extension's state once; `Reload` does not touch it, so a state
  // switched at run time survives a change of settings. From then on `SetDND` changes it.
  pbx->Reload(cfg);
  EXPECT_TRUE(pbx->Extensions()[0].dnd);
  pbx->SetDND("101", false);
  EXPECT_FALSE(pbx->Extensions()[0].dnd);
}

}  // namespace
}  // namespace orbalt::pbx::testing
