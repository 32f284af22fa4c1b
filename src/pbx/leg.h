// A dialog leg as the engine core sees it: the identity that in-dialog requests are matched
// against, the flag that ends it once, and the owner that hears about the peer's actions. The
// dialog work itself (sending and answering INVITEs, ACKs, re-INVITE answers, the RTP session,
// the audio channel and the release of the leg) is done by the concrete legs through the
// virtual operations.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/net.h"
#include "sip/message.h"

namespace orbalt::pbx {

class Leg;

// Whatever owns a leg: told about the peer's BYE (once), CANCEL, hold and REFER. Called on the
// task of the request that caused it, with no engine or leg lock held.
class legOwner {
 public:
  virtual ~legOwner() = default;
  virtual void legBye(const std::shared_ptr<Leg>& leg) = 0;
  virtual void legCancel(const std::shared_ptr<Leg>& leg) = 0;
  virtual void legHold(const std::shared_ptr<Leg>& leg, bool on) = 0;
  // The owner answers the REFER itself.
  virtual void legRefer(const std::shared_ptr<Leg>& leg, const sip::Msg& refer) = 0;
};

class Leg : public std::enable_shared_from_this<Leg> {
 public:
  // What a leg is created with.
  struct Identity {
    bool uas = false;          // the engine answers the INVITE (incoming leg)
    std::string callID;
    std::string localTag;      // the engine's tag in the dialog
    std::string remoteTag;     // the peer's tag: an incoming INVITE's From tag; empty for an
                               // outgoing leg until its 2xx
    std::int64_t inviteCSeq = 0;  // an incoming INVITE's CSeq number, which its CANCEL repeats
    std::string ext;           // the extension the leg belongs to; empty for trunk legs
  };

  virtual ~Leg() = default;
  Leg(const Leg&) = delete;
  Leg& operator=(const Leg&) = delete;

  bool uas() const { return id_.uas; }
  const std::string& callID() const { return id_.callID; }
  const std::string& localTag() const { return id_.localTag; }
  const std::string& ext() const { return id_.ext; }
  std::string remoteTag() const;
  // An outgoing leg learns the peer's tag from the To of the 2xx to its INVITE.
  void setRemoteTag(std::string tag);

  std::shared_ptr<legOwner> owner() const;
  void setOwner(std::weak_ptr<legOwner> owner);

  // Marks the dialog ended; returns whether it had already ended.
  bool markEnded();
  bool isEnded() const;

  // Whether a request (BYE, INFO, REFER, NOTIFY, re-INVITE, UPDATE, ACK) belongs to this
  // dialog: its From tag is the peer's and its To tag ours (RFC 3261 12.2.2). Knowing the
  // Call-ID alone is not enough.
  bool matchesRequest(const sip::Msg& req) const;
  // Whether a CANCEL cancels this leg's incoming INVITE: same From tag and CSeq number.
  bool matchesCancel(const sip::Msg& cancel) const;
  // Whether a response answers this leg's outgoing INVITE in its dialog: From tag ours and
  // To tag the peer's.
  bool matchesResponse(const sip::Msg& resp) const;

  // The dialog work of the concrete legs.
  // Stops the leg's audio, tells the engine the extension's leg ended and closes the leg a
  // little later; once per leg.
  virtual void release() = 0;
  // Answers a re-INVITE or UPDATE of the peer.
  virtual void reinvite(const sip::Msg& req) = 0;
  // Acknowledges a 2xx to the leg's INVITE (again).
  virtual void sendACK(const sip::Msg& resp, std::int64_t cseq) = 0;
  // Offers a key to the leg's digit queue without waiting.
  virtual void digit(char key) = 0;
  // Where the leg's RTP goes from now on (the address of an SDP in an ACK).
  virtual void setRemoteMedia(const base::Addr& addr) = 0;

 protected:
  explicit Leg(Identity id) : id_(std::move(id)) {}

  // The leg's lock: guards the fields below and those of the concrete leg. Never held while
  // taking the engine mutex, calling the owner or waiting for the network.
  mutable std::mutex mu_;
  bool ended_ = false;

 private:
  Identity id_;  // fixed at creation except remoteTag, which is under mu_
  std::weak_ptr<legOwner> owner_;
};

}  // namespace orbalt::pbx
