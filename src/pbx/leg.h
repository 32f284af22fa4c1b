// SIP dialog legs: one dialog of the engine with one peer, together with its RTP session and its
// audio channel. A leg is outgoing (the engine sends the INVITE, to a registered phone or a
// trunk's provider) or incoming (it answers an INVITE the engine received). It hides the dialog
// mechanics from the calls built on it: tags, CSeq numbering, route set, session versions, ACKs,
// CANCEL, BYE, re-INVITE answers with hold detection, one digest retry of in-dialog requests,
// keys received as RFC 4733 events or in band, local progress tones on an answered outgoing leg,
// and the delayed release of its Call-ID and RTP port.
//
// Lock order: the engine mutex before the leg's lock, never after; the leg's lock is never held
// while calling the owner, a hook or waiting for the network. The one transport call made under
// it is the hand-over of the INVITE, which only sends one datagram and registers the
// transaction, so that a concurrent cancel sees either no transaction or this one; a cancel also
// asks the transaction under it whether its final has come (the transaction's own lock, taken
// last).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/net.h"
#include "base/sync.h"
#include "base/time.h"
#include "media/dtmf.h"
#include "pbx/chan.h"
#include "rtp/session.h"
#include "sip/message.h"
#include "sip/sdp.h"
#include "sip/transport.h"

namespace orbalt::pbx {

class Leg;
class PBX;

// Whatever owns a leg: told about the peer's BYE (once), CANCEL, hold and REFER. Called on the
// task of the request that caused it, with no engine or leg lock held. The leg holds its owner
// weakly: whoever makes an owner keeps it alive.
class legOwner {
 public:
  virtual ~legOwner() = default;
  virtual void legBye(const std::shared_ptr<Leg>& leg) = 0;
  // The peer cancelled its INVITE on an incoming leg; the CANCEL is answered already.
  virtual void legCancel(const std::shared_ptr<Leg>& leg) = 0;
  virtual void legHold(const std::shared_ptr<Leg>& leg, bool on) = 0;
  // The owner answers the REFER itself.
  virtual void legRefer(const std::shared_ptr<Leg>& leg, const sip::Msg& refer) = 0;
};

// An owner whose new legs should sit on the media threads of a leg it already has, so that
// both sides of one conversation are received by one loop and sent by one clock.
class mediaHome {
 public:
  virtual ~mediaHome() = default;
  // The media shard of the owner's first leg; -1 when it has none.
  virtual int mediaShard() = 0;
};

// An owner whose legs join those of another owner (the call they are rung or picked up for),
// as long as that one lives.
class mediaGuest : public mediaHome {
 public:
  explicit mediaGuest(std::weak_ptr<mediaHome> host) : host_(std::move(host)) {}
  int mediaShard() override {
    const auto host = host_.lock();
    return host ? host->mediaShard() : -1;
  }

 private:
  const std::weak_ptr<mediaHome> host_;
};

// User and password for answering 401 and 407 challenges to in-dialog requests.
struct creds {
  std::string user;
  std::string pass;
};

// Text that goes between the double quotes of a display name in From or To (CRM names, numbers
// from modems and providers): double quotes, backslashes and control characters are left out,
// so that outside text can neither close the quoted string nor escape out of it.
std::string safeDisplay(std::string_view name);
// The user part of a SIP URI made from outside text: only the characters a URI user may carry
// unescaped are kept (";" and "?" excepted, which would start parameters or headers for many
// parsers); "anonymous" when nothing is left.
std::string safeUser(std::string_view user);

class Leg : public std::enable_shared_from_this<Leg> {
 public:
  // Called with the final status of an outgoing leg's INVITE, on the task watching it.
  using FinalFn = std::function<void(const std::shared_ptr<Leg>& leg, int status)>;
  // The creator's settings applied to a new leg before it is entered in the index (a trunk's
  // media address, codecs, credentials and key handling).
  using SetupFn = std::function<void(Leg& leg)>;

  static constexpr auto kCloseAfter = std::chrono::seconds(5);
  // How long an INVITE is waited for once its CANCEL went out.
  static constexpr auto kCancelWait = std::chrono::seconds(32);
  static constexpr auto kRingbackEvery = std::chrono::milliseconds(200);
  static constexpr std::size_t kRingbackLow = 3200;
  static constexpr int kBusyCycles = 5;
  static constexpr auto kBusyStep = std::chrono::milliseconds(100);
  static constexpr int kBusySteps = 50;
  static constexpr int kDTMFPT = 101;
  static constexpr std::string_view kAllow = "INVITE, ACK, CANCEL, BYE, OPTIONS, INFO, REFER, NOTIFY";

  ~Leg();
  Leg(const Leg&) = delete;
  Leg& operator=(const Leg&) = delete;

  // ---- Fixed at creation.
  bool uas() const { return uas_; }
  const std::string& callID() const { return callID_; }
  const std::string& localTag() const { return localTag_; }
  // The extension the leg belongs to; empty for trunk legs.
  const std::string& ext() const { return ext_; }
  const std::shared_ptr<rtp::Session>& rtp() const { return rtp_; }
  const std::shared_ptr<sipChan>& ch() const { return ch_; }
  // The engine's media shard the leg sits on, and its clock, which also ticks the bridge,
  // the recording and the music of the leg's call.
  int shard() const { return shard_; }
  const std::shared_ptr<media::MediaClock>& mediaClock() const { return mediaClock_; }
  const base::Time& created() const { return created_; }
  std::int64_t sessID() const { return sessID_; }

  // ---- Set by the creator before the leg is used (its INVITE sent or answered); read
  // ---- without the lock afterwards.
  FinalFn onFinal;
  // Extra headers of the INVITE, in order (auto-answer headers and the like).
  std::vector<sip::Header> extraHdr;
  // The address announced in SDP instead of our address as the peer sees it.
  std::string mediaIP;
  // Payload types offered in the INVITE, in order; empty means PCMU, then PCMA.
  std::vector<int> codecs;
  std::optional<pbx::creds> creds;

  // ---- Dialog state, each read or written under the leg's lock.
  std::shared_ptr<legOwner> owner() const;
  void setOwner(std::weak_ptr<legOwner> owner);
  // The G.711 payload type in use (0 or 8); the channel follows it.
  int pt() const;
  void setPT(int pt);
  // The RFC 4733 payload type; negative means none.
  int dtmfPT() const;
  void setDTMFPT(int pt);
  // Whether received G.711 audio is also searched for keys in band.
  bool detect() const;
  void setDetect(bool on);
  // Where every datagram of the dialog goes, whatever host the remote target names.
  base::Addr addr() const;
  void setAddr(const base::Addr& a);
  // The remote target: the Request-URI of every in-dialog request.
  std::string target() const;
  void setTarget(std::string uri);
  // Our header value with our tag (From of our requests) and the peer's (To of our requests).
  std::string localHdr() const;
  void setLocalHdr(std::string value);
  std::string remoteHdr() const;
  void setRemoteHdr(std::string value);
  // The peer's tag: an incoming INVITE's From tag; for an outgoing leg the To tag of its 2xx.
  std::string remoteTag() const;
  std::vector<std::string> routeSet() const;
  void setRoutes(std::vector<std::string> routes);
  // An early session description went out in a 183.
  bool earlySDP() const;
  void setEarlySDP(bool on);
  bool isConfirmed() const;
  bool isEnded() const;
  bool onHold() const;
  // Marks the dialog ended; returns whether it had already ended.
  bool markEnded();

  // ---- Dialog matching for the dispatcher.
  // Whether a request (BYE, INFO, REFER, NOTIFY, re-INVITE, UPDATE, ACK) belongs to this
  // dialog: its From tag is the peer's and its To tag ours (RFC 3261 12.2.2). Knowing the
  // Call-ID alone is not enough.
  bool matchesRequest(const sip::Msg& req) const;
  // Whether a CANCEL cancels this leg's incoming INVITE: same From tag and CSeq number.
  bool matchesCancel(const sip::Msg& cancel) const;
  // Whether a response answers this leg's outgoing INVITE in its dialog: From tag ours and To
  // tag the peer's.
  bool matchesResponse(const sip::Msg& resp) const;

  // ---- The dialog.
  // Sends the INVITE of an outgoing leg (caller number and name shown to the phone) and starts
  // watching its answers. Nothing is sent when the leg was cancelled before.
  void sendInvite(std::string_view number, std::string_view name);
  // Hands an INVITE built by the creator to the transport under the leg's lock, so that a
  // concurrent cancel sees either no transaction or this one; null when the leg has ended.
  std::shared_ptr<sip::ClientTx> startInvite(sip::Msg invite);
  // Reads the INVITE's answers until its final (or until the wait after a CANCEL runs out):
  // ACK and dialog state on 2xx, release on failure, CANCEL at the first provisional answer of
  // a cancelled leg, ACK and BYE for a 2xx that comes after the cancel.
  void watchInvite(const std::shared_ptr<sip::ClientTx>& tx, std::stop_token stop);
  // The next answer to the INVITE handed over last, provisional or final, after what the leg
  // does about it on its own: the CANCEL of a cancelled leg goes out at the first provisional
  // answer, and once it went out the final is waited for 32 s at most (the transaction is then
  // given up). Nothing when no answer is left: the transaction ended, was given up, or the
  // engine is closing. For creators that read the answers themselves (trunk calls).
  std::optional<sip::Msg> nextAnswer(const std::shared_ptr<sip::ClientTx>& tx, std::stop_token stop);
  // The dialog a 2xx to our INVITE confirms: the peer's To and tag, the remote target from its
  // Contact when it names one; the 2xx is acknowledged. Returns whether the leg had already
  // ended (cancelled while the answer was under way), which then wants BYE.
  bool confirm(const sip::Msg& resp);
  // The CSeq number last used: the INVITE's until an in-dialog request is sent.
  std::int64_t cseq() const;
  // Moves the CSeq number on by one (the INVITE sent again with credentials) and returns it.
  std::int64_t nextCSeq();
  // Acknowledges a 2xx to the leg's INVITE (again, for every retransmission).
  void sendACK(const sip::Msg& resp, std::int64_t cseq);
  // Answers the INVITE of an incoming leg; on an outgoing leg, call-progress tones.
  void respond(int status);
  // Local call-progress tones on an answered outgoing leg: 180-199 ringback until the next
  // progress or the end, 300 and above busy tone and then BYE, 2xx silence.
  void progress(int status);
  // An in-dialog request with the next CSeq number; null only when the engine is gone.
  std::shared_ptr<sip::ClientTx> request(std::string_view method, const std::vector<sip::Header>& extra = {},
                                         std::optional<std::string> body = std::nullopt,
                                         std::string_view contentType = {});
  // Waits for the final answer to an in-dialog request and, when it is a 401 or 407 and the
  // leg has credentials, sends the request once more with them (answers to that are not read).
  void drain(const std::shared_ptr<sip::ClientTx>& tx, std::string_view method,
             const std::vector<sip::Header>& extra, std::string_view contentType,
             std::optional<std::string> body, std::stop_token stop = {});
  // Ends the dialog the way its state calls for: cancel an unanswered outgoing INVITE (487 on
  // an incoming leg), BYE on an answered one, 480 for an incoming leg not answered (hangup).
  void cancel();
  void bye();
  void hangup();
  // Answers a re-INVITE or UPDATE of the peer, with hold detection.
  void reinvite(const sip::Msg& req);
  // Transfer progress to the peer ("200 OK" and the like).
  void notifyRefer(std::string_view status, bool final);
  // The RTP session's packet callback (media I/O loop): audio, RFC 4733 events, in-band keys.
  void onRTP(int pt, std::span<const std::uint8_t> payload);
  // Our session description, with a direction other than "sendrecv" when given.
  std::string sdp(std::string_view direction = {});
  // Offers a key to the channel's digit queue without waiting (SIP INFO).
  void digit(char key);
  // Where the leg's RTP goes from now on (the SDP of an ACK).
  void setRemoteMedia(const base::Addr& a);
  // Once: stops the audio, tells the engine the extension's leg ended and closes the leg 5 s
  // later on the engine's clock, so late BYEs, ACKs and retransmitted 2xx still find it.
  void release();
  // Once: closes the RTP session (its port goes back to the pool) and leaves the index.
  void close();

 private:
  friend class PBX;

  struct Init {
    std::weak_ptr<PBX> p;
    bool uas = false;
    std::string callID;
    std::string ext;
    std::shared_ptr<rtp::Session> rtp;
    std::shared_ptr<media::MediaClock> mediaClock;
    int shard = 0;
    base::Clock* clock = nullptr;
    base::Time created;
  };
  explicit Leg(Init init);

  // The last steps of both constructors: the creator's settings, the RTP side and the index. A
  // leg that does not get that far gives its port back at once.
  static base::Result<std::shared_ptr<Leg>> enter(PBX& p, std::shared_ptr<Leg> leg, const SetupFn& setup);
  // Opens the leg's RTP side: the callback installed and the session receiving.
  base::Result<> startRTP();
  void runRingback(const std::shared_ptr<base::Signal>& stop, std::stop_token st);
  void runBusy(std::stop_token st);
  // A task of the engine that reads a transaction's answers and drops them.
  void discard(const std::shared_ptr<sip::ClientTx>& tx);
  std::optional<sip::Msg> cancelRequestLocked() const;
  void setRemoteHdrLocked(std::string value);

  const std::weak_ptr<PBX> p_;
  const bool uas_;
  const std::string callID_;
  const std::string localTag_;
  const std::string ext_;
  const std::shared_ptr<rtp::Session> rtp_;
  const int shard_;
  const std::shared_ptr<media::MediaClock> mediaClock_;
  const std::shared_ptr<sipChan> ch_;
  base::Clock& clock_;
  const base::Time created_;
  const std::int64_t sessID_;
  // In-band key detection; used only on the media I/O loop.
  media::DTMFDetector detector_;
  // Read for every received packet, so without the leg's lock.
  std::atomic<int> dtmfPT_{kDTMFPT};  // the RFC 4733 payload type, negative for none
  std::atomic<bool> detect_{false};   // listen for keys in the audio
  // Wakes the INVITE's watcher when the leg is cancelled, so that it starts counting the wait
  // for the final from the CANCEL on.
  std::stop_source kick_;

  // The leg's lock: guards every field below. Never held while taking the engine mutex,
  // calling the owner or waiting for the network.
  mutable std::mutex mu_;
  std::weak_ptr<legOwner> owner_;
  int pt_ = 0;
  base::Addr addr_;
  std::string target_;
  std::string localHdr_;
  std::string remoteHdr_;
  std::string remoteTag_;
  std::int64_t inviteCSeq_ = 0;  // an incoming INVITE's CSeq number, which its CANCEL repeats
  std::vector<std::string> routes_;
  sip::Msg invite_;
  std::shared_ptr<sip::ClientTx> inviteTx_;
  std::shared_ptr<base::Signal> rbStop_;
  std::int64_t sessVer_ = 0;
  std::int64_t cseq_ = 1;
  bool earlySDP_ = false;
  bool confirmed_ = false;
  bool finalSent_ = false;
  bool ended_ = false;
  bool released_ = false;
  bool closed_ = false;
  bool inDTMF_ = false;
  bool hold_ = false;
  bool provisional_ = false;  // the INVITE has had a provisional answer
  bool cancelSent_ = false;
  base::Clock::TimePoint cancelAt_{};
};

}  // namespace orbalt::pbx
