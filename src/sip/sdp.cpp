#include "sip/sdp.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "sip/text.h"

namespace orbalt::sip {

std::optional<int> SDP::Choose() const {
  for (int pt : PTs) {
    if (pt == 0 || pt == 8) return pt;
  }
  return std::nullopt;
}

base::Result<SDP> ParseSDP(std::string_view body) {
  SDP s;
  enum class Section { kSession, kUsedAudio, kOther } section = Section::kSession;
  std::string sessionIP;
  bool portTaken = false;

  std::size_t pos = 0;
  while (pos <= body.size()) {
    const auto nl = body.find('\n', pos);
    std::string_view line = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? body.size() + 1 : nl + 1;
    line = Trim(line);
    if (line.size() < 2 || line[1] != '=') continue;
    const char type = line[0];
    const std::string_view value = line.substr(2);

    if (type == 'm') {
      const auto f = Fields(value);
      const bool audio = f.size() >= 4 && f[0] == "audio";
      section = Section::kOther;
      if (audio && !portTaken) {
        const auto port = AtoiInt(f[1]);
        if (port && *port >= 1 && *port <= 65535) {
          portTaken = true;
          section = Section::kUsedAudio;
          s.Port = *port;
          for (std::size_t i = 3; i < f.size(); ++i) {
            if (const auto pt = AtoiInt(f[i])) s.PTs.push_back(*pt);
          }
        }
      }
    } else if (type == 'c') {
      const auto f = Fields(value);
      if (f.size() < 3) continue;
      std::string_view addr = f[2];
      if (const auto slash = addr.find('/'); slash != std::string_view::npos) addr = addr.substr(0, slash);
      if (section == Section::kUsedAudio) s.IP = std::string(addr);
      else if (section == Section::kSession) sessionIP = std::string(addr);
    } else if (type == 'a') {
      if (value == "sendonly" || value == "inactive") s.SendOnly = true;
      if (section == Section::kUsedAudio && value.starts_with("rtpmap:")) {
        const auto f = Fields(value.substr(7));
        if (f.size() == 2 && base::ToLower(f[1]).starts_with("telephone-event/8000")) {
          const auto pt = AtoiInt(f[0]);
          s.DTMF = pt ? *pt : 0;
        }
      }
    }
  }
  if (s.IP.empty()) s.IP = sessionIP;
  if (s.Port == 0 || s.IP.empty()) return base::Fail("в SDP нет аудио");
  return s;
}

std::string BuildSDP(std::string_view ip, int port, const std::vector<int>& pts, int dtmf,
                     std::int64_t sessionID, std::optional<std::int64_t> version) {
  std::string formats;
  const auto add = [&](int pt) {
    if (!formats.empty()) formats.push_back(' ');
    formats += std::to_string(pt);
  };
  for (int pt : pts) add(pt);
  if (dtmf >= 0) add(dtmf);
  std::string out = fmt::format("v=0\r\no=Orbalt {} {} IN IP4 {}\r\ns=Orbalt\r\nc=IN IP4 {}\r\nt=0 0\r\n"
                                "m=audio {} RTP/AVP {}\r\n",
                                sessionID, version.value_or(sessionID), ip, ip, port, formats);
  for (int pt : pts) {
    if (pt == 0) out += "a=rtpmap:0 PCMU/8000\r\n";
    else if (pt == 8) out += "a=rtpmap:8 PCMA/8000\r\n";
  }
  if (dtmf >= 0) out += fmt::format("a=rtpmap:{} telephone-event/8000\r\na=fmtp:{} 0-16\r\n", dtmf, dtmf);
  out += "a=ptime:20\r\na=sendrecv\r\n";
  return out;
}

}  // namespace orbalt::sip
