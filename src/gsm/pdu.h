// Text messages in PDU mode: the count of parts a text costs, the SMS-SUBMIT PDUs that send it,
// and the SMS-DELIVER and SMS-STATUS-REPORT PDUs that a modem hands back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace orbalt::gsm {

// What a decoded PDU was.
enum Kind : int {
  KindDeliver = 0,  // SMS-DELIVER
  KindStatus = 1,   // SMS-STATUS-REPORT
  KindOther = 2,
};

// One decoded PDU, or a whole concatenated message.
struct Message {
  gsm::Kind Kind = KindOther;
  // The sender of a delivered message, the recipient of a status report: "+" and digits, or
  // an alphanumeric name.
  std::string From;
  std::string Text;  // empty for a status report
  // The service centre's time stamp in the zone it gave; the zero time when absent or invalid.
  base::Time Time;
  int Ref = 0;    // concatenation reference; -1 without one
  int Total = 0;  // parts of the concatenated message; 1 without one
  int Seq = 0;    // this part's number from 1; 1 without one
  int MR = 0;     // a status report's message reference
  std::uint8_t Status = 0;  // a status report's TP-ST
};

// One PDU for AT+CMGS.
struct SubmitPart {
  std::string Hex;  // "00" (the modem's stored service centre), then the TPDU in upper case
  int TPDULen = 0;  // the TPDU's octets without that "00": the number AT+CMGS is given
};

// The parts a text needs (no upper limit) and whether it goes as UCS-2. An empty text is one part.
std::pair<int, bool> Parts(std::string_view text);

// The PDUs that send `text` to `number`, in order; more than 10 parts are refused. `ucs2`
// forces UCS-2 even for a text the GSM alphabet carries; `reference` is shared by all parts
// of one long message; `report` asks for a status report.
base::Result<std::vector<SubmitPart>> EncodeSubmit(std::string_view number, std::string_view text,
                                                   bool report, std::uint8_t reference, bool ucs2);

// A PDU in hexadecimal. With `withSMSC` it begins with the service-centre information, as
// modems deliver it. A text cut short inside its user data gives the part that is there.
base::Result<Message> Decode(std::string_view hex, bool withSMSC);

// The Russian words for a status report's TP-ST.
std::string StatusText(std::uint8_t status);

}  // namespace orbalt::gsm
