// The one call of a Phone, shared by its registration and call code.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "rtp/session.h"
#include "sip/message.h"
#include "sip/sdp.h"
#include "sip/transport.h"
#include "softphone/phone.h"

namespace orbalt::softphone {

struct Phone::dialog {
  // Fixed once the dialog is made current.
  std::string callID;
  std::string localTag;
  std::string localHdr;
  bool uas = false;
  sip::Msg invite;  // received: the INVITE; placed: the challenge to the first INVITE
  sip::SDP offer;   // received: the caller's offer
  std::shared_ptr<rtp::Session> rtp;
  std::int64_t sessID = 0;
  std::string ip;

  // Under the phone's mu_.
  std::string remoteHdr;
  std::string target;
  std::int64_t cseq = 1;
  std::shared_ptr<sip::ClientTx> tx;
  bool proceeding = false;  // placed: `tx` has had a provisional answer, so it may be cancelled
  int pt = 0;
  int dtmfPT = 101;
  bool confirmed = false;
  bool ended = false;
  std::int64_t sessVer = 0;

  // Decoded audio of one packet; used by the media loop alone, so that receiving allocates
  // nothing.
  std::array<std::uint8_t, 4096> pcm{};
};

}  // namespace orbalt::softphone
