// modemsim: simulated modems for tests of the whole exchange. It lays out dev/ and sys/ for N
// modems under a folder (the exchange's device and sysfs roots), then takes one operation per
// line on its input and answers each with "ok" (and what was asked for) or "error …". Every
// modem's commands are appended to <folder>/modemN.commands as they come.
//
//   modemsim <folder> <N> [novoice] [usb=12d1:1001] [ifaces=2,1] [names=<control>|<voice>]
//
// The options place every modem's ports alike: the USB vendor and product, the interface
// numbers of the control and voice ports, and their interface names (none unless given).
//
// Operations (m is the modem's number from 1; a number "*" stands for every other number;
// fields after a tab may hold blanks):
//   ports m                                  ok <control> <voice>
//   identity m imei maker model revision imsi iccid
//   status m key=value...                    sim, simerror, pin, signal, reg, operator, radio, voice
//   answer m delay_ms cmd<TAB>final<TAB>line...   override (final empty: no final result)
//   clear m                                  every override gone
//   send m<TAB>line                          an unsolicited line
//   raw m count                              count bytes without a line end
//   ring m number [noclip]
//   deliver m pdu [direct]                   +CMTI (stored) or +CMT
//   store m index pdu [stat]
//   report m number status_hex now|never|delay_ms
//   ussd m result dcs inside|after|never [refusehex] [refuseplain]<TAB>text
//   call m number hangup|cend|noanswer|busy|busyfinal alert_ms connect_ms talk_ms cause
//   endcall m cause
//   refuse m k [final]
//   hang m on|off
//   unplug m | replug m
//   reset m leave_ms back_ms|never
//   voice m file                             raw 16-bit PCM the modem plays in calls
//   heard m file                             writes what the exchange sent to the voice port
//   wait m cmd [count]                       up to 10 s for a command (a prefix when it ends in *)
//   pdus m | dtmf m                          ok <values>
//   quit
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "modemsim/rig.h"

namespace {

using namespace orbalt::modemsim;
using namespace std::chrono_literals;

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

std::vector<std::string> tabs(const std::string& s) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    const auto t = s.find('\t', from);
    out.push_back(s.substr(from, t == std::string::npos ? std::string::npos : t - from));
    if (t == std::string::npos) return out;
    from = t + 1;
  }
}

std::string number(const std::string& n) { return n == "*" ? std::string() : n; }
Duration ms(const std::string& v) { return std::chrono::milliseconds(std::stol(v)); }

std::string run(Rig& rig, const std::string& line) {
  const auto parts = tabs(line);
  const auto w = words(parts[0]);
  if (w.empty()) return "error пустая операция";
  const std::string& op = w[0];
  if (w.size() < 2) return "error нет номера модема";
  const std::size_t idx = std::stoul(w[1]);
  if (idx < 1 || idx > rig.Size()) return "error нет такого модема";
  Modem& m = rig.At(idx - 1);
  auto need = [&](std::size_t n) {
    if (w.size() < n) throw std::invalid_argument("");
  };
  if (op == "ports") return "ok " + rig.ControlName(idx - 1) + " " + rig.VoiceName(idx - 1);
  if (op == "identity") {
    need(8);
    m.SetIdentity({w[2], w[3], w[4], w[5], w[6], w[7]});
  } else if (op == "status") {
    Status st = m.GetStatus();
    for (std::size_t i = 2; i < w.size(); ++i) {
      const auto eq = w[i].find('=');
      if (eq == std::string::npos) return "error " + w[i];
      const std::string k = w[i].substr(0, eq), v = w[i].substr(eq + 1);
      if (k == "sim") {
        st.SIM = v;
        for (char& c : st.SIM) c = c == '_' ? ' ' : c;  // SIM_PIN
      } else if (k == "simerror") st.SIMError = std::stoi(v);
      else if (k == "pin") st.PIN = v;
      else if (k == "signal") st.Signal = std::stoi(v);
      else if (k == "reg") st.Reg = std::stoi(v);
      else if (k == "operator") st.Operator = v;
      else if (k == "radio") st.Radio = v == "1" || v == "on";
      else if (k == "voice") st.Voice = std::stoi(v);
      else return "error неизвестный ключ " + k;
    }
    m.SetStatus(st);
  } else if (op == "answer") {
    need(4);
    if (parts.size() < 2) return "error нет финального ответа";
    Answer a = Answer::With(std::vector<std::string>(parts.begin() + 2, parts.end()), parts[1]);
    m.Override(w[3], a.Delayed(ms(w[2])));
  } else if (op == "clear") {
    m.ClearOverrides();
  } else if (op == "send") {
    if (parts.size() < 2) return "error нет строки";
    m.Send(parts[1]);
  } else if (op == "raw") {
    need(3);
    m.SendRaw(std::string(std::stoul(w[2]), 'x'));
  } else if (op == "ring") {
    need(3);
    m.Ring(w[2], !(w.size() > 3 && w[3] == "noclip"));
  } else if (op == "deliver") {
    need(3);
    m.Deliver(w[2], !(w.size() > 3 && w[3] == "direct"));
  } else if (op == "store") {
    need(4);
    m.Store(std::stoi(w[2]), w[3], w.size() > 4 ? std::stoi(w[4]) : 1);
  } else if (op == "report") {
    need(5);
    Report r;
    r.status = static_cast<std::uint8_t>(std::stoul(w[3], nullptr, 16));
    if (w[4] == "never") r.when = Report::When::Never;
    else if (w[4] != "now") {
      r.when = Report::When::Later;
      r.delay = ms(w[4]);
    }
    m.SetReport(number(w[2]), r);
  } else if (op == "ussd") {
    need(5);
    USSD u;
    u.m = std::stoi(w[2]);
    u.dcs = std::stoi(w[3]);
    u.when = w[4] == "inside" ? USSD::When::Inside : w[4] == "never" ? USSD::When::Never : USSD::When::AfterOK;
    for (std::size_t i = 5; i < w.size(); ++i) {
      u.refuseHex |= w[i] == "refusehex";
      u.refusePlain |= w[i] == "refuseplain";
    }
    u.text = parts.size() > 1 ? parts[1] : "";
    m.SetUSSD(u);
  } else if (op == "call") {
    need(8);
    CallScript cs;
    const std::string& e = w[3];
    cs.end = e == "cend" ? CallScript::End::Cend : e == "noanswer" ? CallScript::End::NoAnswer
             : e == "busy" ? CallScript::End::Busy : e == "busyfinal" ? CallScript::End::BusyFinal
                                                   : CallScript::End::Hangup;
    cs.alert = ms(w[4]);
    cs.connect = ms(w[5]);
    cs.talk = ms(w[6]);
    cs.cause = std::stoi(w[7]);
    m.ScriptCall(number(w[2]), cs);
  } else if (op == "endcall") {
    m.EndCall(w.size() > 2 ? std::stoi(w[2]) : 16);
  } else if (op == "refuse") {
    need(3);
    m.RefuseSend(std::stoi(w[2]), w.size() > 3 ? parts[0].substr(parts[0].find(w[3])) : "+CMS ERROR: 500");
  } else if (op == "hang") {
    need(3);
    m.Hang(w[2] == "on");
  } else if (op == "unplug") {
    m.Unplug();
  } else if (op == "replug") {
    m.Replug();
  } else if (op == "reset") {
    need(4);
    m.SetReset(ms(w[2]), w[3] == "never" ? std::nullopt : std::optional<Duration>(ms(w[3])));
  } else if (op == "voice") {
    need(3);
    std::ifstream f(w[2], std::ios::binary);
    if (!f) return "error нет файла " + w[2];
    m.PlayVoice(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {}));
  } else if (op == "heard") {
    need(3);
    const auto h = m.Heard();
    std::ofstream(w[2], std::ios::binary).write(reinterpret_cast<const char*>(h.data()),
                                                 static_cast<std::streamsize>(h.size()));
  } else if (op == "wait") {
    need(3);
    if (!m.WaitCommand(w[2], w.size() > 3 ? std::stoi(w[3]) : 1, 10s)) return "error не дождался";
  } else if (op == "pdus") {
    std::string out = "ok";
    for (const auto& p : m.PDUs()) out += " " + p;
    return out;
  } else if (op == "dtmf") {
    return "ok " + m.DTMF();
  } else {
    return "error неизвестная операция " + op;
  }
  return "ok";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: modemsim <folder> <N> [novoice] [usb=VVVV:PPPP] [ifaces=C,V] "
                         "[names=<control>|<voice>]\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];
  const int n = std::atoi(argv[2]);
  bool voice = true;
  Placement place;
  try {
    for (int i = 3; i < argc; ++i) {
      const std::string a = argv[i];
      if (a == "novoice") {
        voice = false;
      } else if (a.starts_with("usb=")) {
        place.vendor = static_cast<std::uint16_t>(std::stoul(a.substr(4, 4), nullptr, 16));
        place.product = static_cast<std::uint16_t>(std::stoul(a.substr(9, 4), nullptr, 16));
      } else if (a.starts_with("ifaces=")) {
        place.controlInterface = std::stoi(a.substr(7));
        place.voiceInterface = std::stoi(a.substr(a.find(',') + 1));
      } else if (a.starts_with("names=")) {
        const auto bar = a.find('|');
        place.controlName = a.substr(6, bar == std::string::npos ? std::string::npos : bar - 6);
        if (bar != std::string::npos) place.voiceName = a.substr(bar + 1);
      } else {
        std::fprintf(stderr, "modemsim: неизвестный параметр %s\n", a.c_str());
        return 2;
      }
    }
  } catch (const std::logic_error&) {
    std::fprintf(stderr, "modemsim: неверные параметры\n");
    return 2;
  }
  Rig rig(root);
  std::vector<std::unique_ptr<std::ofstream>> logs;
  std::mutex logMu;
  for (int i = 0; i < n; ++i) {
    Modem::Options o;
    o.voicePort = voice;
    o.placement = place;
    // Distinct identities: the IMEI keys a modem everywhere in the exchange.
    o.id.IMEI = "86123456789" + std::to_string(1000 + i).substr(0, 4);
    Modem& m = rig.Add(o);
    logs.push_back(std::make_unique<std::ofstream>(root / ("modem" + std::to_string(i + 1) + ".commands"),
                                                   std::ios::app));
    std::ofstream* log = logs.back().get();
    m.OnCommand([log, &logMu](const std::string& cmd) {
      std::lock_guard g(logMu);
      *log << cmd << std::endl;
    });
  }
  std::cout << "ok " << (root / "dev").string() << " " << (root / "sys").string() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    std::string answer;
    try {
      answer = run(rig, line);
    } catch (const std::logic_error&) {  // stoi and friends, or too few arguments
      answer = "error неверные аргументы";
    } catch (const std::exception& e) {
      answer = std::string("error ") + e.what();
    }
    std::cout << answer << std::endl;
  }
  for (std::size_t i = 0; i < rig.Size(); ++i) rig.At(i).OnCommand(nullptr);
  return 0;
}
