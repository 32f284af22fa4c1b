/*
 * Exercises the SIP parser, the writer and the header helpers by comparing their results with
 * fixed texts and numbers. The torture test reads stored messages from the source tree, undoes
 * their notation, parses them, and then either compares the error text or runs a check and sends
 * the message through Bytes and Parse again. The other tests work on short messages written in
 * place, mostly as tables of input and expected result. No test hands anything to another: each
 * builds its own messages, so they can run in any order.
 */
#include "sip/message.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "base/testutil/temp_dir.h"

namespace orbalt::sip {
namespace {

// The torture messages are kept in the notation of their source: LF line ends (sent as CR LF),
// <hex>..</hex> for bytes that cannot be typed and <repeat count=N>..</repeat> for long runs.
std::string LoadTorture(const std::string& name) {
  // Binary mode keeps the bytes as stored, so the LF to CR LF step below is the one place where
  // line ends change.
  const auto path = testutil::SourceDir() / "src/sip/testdata/torture" / (name + ".txt");
  std::ifstream in(path, std::ios::binary);
  // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. With
  // a missing file the failure is recorded and the text stays empty, so the caller goes on to
  // parse an empty message.
  EXPECT_TRUE(in) << path;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str(), out;
  // Line ends are converted before the tags are expanded, so an LF byte written as <hex>0A</hex>
  // stays a lone LF and gets no CR.
  for (char c : text) {
    if (c == '\n') out += "\r\n";
    else out.push_back(c);
  }
  // Expand <repeat count=N>..</repeat> and <hex>..</hex>; neither nests nor spans lines.
  const auto expand = [&](const std::string& open, auto body) {
    // Replaces the first tag found and searches again from the start, until none is left. The text
    // that body returns must therefore not contain the same opening, or the loop would not end.
    for (std::size_t at; (at = out.find(open)) != std::string::npos;) {
      const auto close = out.find('>', at);
      // The bare tag name, for building the closing tag. "<repeat count=" has its blank at 7,
      // which gives "repeat"; "<hex" has neither blank nor ">", so the count is huge and substr
      // stops at the end, giving "hex".
      const std::string tag = open.substr(1, open.find_first_of(" >") - 1);
      const std::string end = "</" + tag + ">";
      const auto stop = out.find(end, close);
      // For "<repeat count=3>ab</repeat>" at position 0 the opening is 14 long, close is 15 and
      // stop is 18: attr is the one character "3" and inner the two characters "ab". For <hex>
      // attr is empty.
      const std::string attr = out.substr(at + open.size(), close - at - open.size());
      const std::string inner = out.substr(close + 1, stop - close - 1);
      out.replace(at, stop + end.size() - at, body(attr, inner));
    }
  };
  // Repeats are expanded before hex, so bytes produced by <hex> are never searched for a repeat
  // tag.
  expand("<repeat count=", [](const std::string& count, const std::string& inner) {
    std::string rep;
    for (int i = 0; i < std::stoi(count); ++i) rep += inner;
    return rep;
  });
  expand("<hex", [](const std::string&, const std::string& h) {
    std::string bytes;
    // Two digits make one byte: "C3BF" gives C3 and BF. A single digit left over at the end is
    // dropped by the i + 1 bound.
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
      bytes.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    }
    return bytes;
  });
  return out;
}

// Sets the fields directly, without the filtering of SetURI and without changing the case of the
// method. Headers, Body and Src stay empty.
Msg NewRequest(std::string method, std::string uri) {
  Msg m;
  m.Request = true;
  m.Method = std::move(method);
  m.URI = std::move(uri);
  return m;
}

// One stored message and its expected outcome. The name is both the file name without ".txt" and
// the trace text printed with a failure.
struct TortureCase {
  std::string name;
  std::string error;  // empty: accepted
  // Runs on the parsed message before the round trip, and not for a refused one. Null when
  // acceptance and the round trip are the whole test.
  std::function<void(const Msg&)> check;
};

TEST(ParseTorture, AcceptsWhatTheLeniencyAllowsAndRefusesTheRest) {
  const std::vector<TortureCase> cases = {
      {"wsinv", "", [](const Msg& m) {
         EXPECT_EQ(m.Method, "INVITE");
         EXPECT_EQ(m.URI, "sip:vivekg@chair-dnrc.example.com;unknownparam");
         EXPECT_EQ(m.CallID(), "wsinv.ndaksdj@192.0.2.1");
         EXPECT_EQ(m.CSeq(), std::make_pair(std::int64_t{9}, std::string("INVITE")));
         // The value is kept as text, leading zeros included; nothing reads it as a number here.
         EXPECT_EQ(m.Get("Max-Forwards"), "0068");
         // A fold after an empty value keeps the joining space.
         EXPECT_EQ(m.Get("To"), " sip:vivekg@chair-dnrc.example.com ;   tag    = 1918181833n");
         EXPECT_EQ(m.ToTag(), "") << "no blanks are allowed around '='";
         EXPECT_EQ(m.Get("NewFangledHeader"), "newfangled value continued newfangled value");
         EXPECT_EQ(m.Get("UnknownHeaderWithUnusualValue"), ";;,,;;,;");
         EXPECT_EQ(m.Get("Subject"), "");
         // Get gives the same empty text for an absent header and an empty one. GetAll tells them
         // apart: one entry here means that Subject is present. The compact name "s" finds it too.
         EXPECT_EQ(m.GetAll("s").size(), 1u);
         EXPECT_EQ(m.Get("Route"), " <sip:services.example.com;lr;unknownwith=value;unknown-no-value>");
         const auto vias = m.GetAll("Via");
         // A Via is split when its first line is read; a comma on a folded line stays inside.
         ASSERT_EQ(vias.size(), 2u);
         // Blanks inside a value are kept as they came; trimming touches the ends alone.
         EXPECT_EQ(vias[0], "SIP  /   2.0 /UDP 192.0.2.2;branch=390skdjuw");
         EXPECT_EQ(vias[1],
                   "SIP  / 2.0  / TCP     spindle.example.com   ; branch  =   z9hG4bK9ikj8  , "
                   "SIP  /    2.0   / UDP  192.168.255.111   ; branch= z9hG4bK30239");
         EXPECT_EQ(m.Branch(), "390skdjuw");
         EXPECT_EQ(AddrURI(m.Get("Contact")), "sip:jdrosen@example.com");
         EXPECT_EQ(AddrURI(m.Get("From")), "sip:jdrosen@example.com");
         EXPECT_EQ(m.Body.size(), 150u);
       }},
      {"intmeth", "", [](const Msg& m) {
         EXPECT_EQ(m.Method, "!INTERESTING-METHOD0123456789_*+`.%INDEED'~");
         EXPECT_EQ(m.CSeq().second, m.Method);
         EXPECT_EQ(m.CallID(), "intmeth.word%ZK-!.*_+'@word`~)(><:\\/\"][?}{");
         EXPECT_EQ(m.Branch(), "z9hG4bK-.!%66*_+`'~");
         EXPECT_EQ(m.FromTag(), "_token~1'+`*%!-.");
         EXPECT_EQ(Param(m.Get("From"), "fromParam''~+*_!.-%"), "работающий");
         // The length 20 is given because the text holds a NUL, where a plain literal would end.
         // The backslashes show that DisplayName takes off the outer quotes but does not undo
         // escapes.
         EXPECT_EQ(DisplayName(m.Get("To")), std::string("BEL:\\\x07 NUL:\\\0 DEL:\\\x7F", 20));
         // The first three bytes are a UTF-8 byte order mark. It counts as part of the value and
         // is not trimmed like white space.
         EXPECT_EQ(m.Get("Extensionheader-!.%*+_`'~"), "\xEF\xBB\xBF大停電");
         EXPECT_TRUE(m.Body.empty());
       }},
      {"esc01", "", [](const Msg& m) {
         EXPECT_EQ(m.CallID(), "esc01.239409asdfakjkn23onasd0-3234");
         EXPECT_EQ(m.Get("Content-Type"), "application/sdp");
         EXPECT_EQ(AddrURI(m.Get("Contact")), "sip:cal%6Cer@host5.example.net;%6C%72;n%61me=v%61lue%25%34%31");
         // Percent escapes are not decoded, so "%40" does not end the user part as a real "@"
         // would.
         EXPECT_EQ(URIUser(m.URI), "sips%3Auser%40example.com");
         EXPECT_EQ(m.Body.size(), 150u);
       }},
      {"escnull", "", [](const Msg& m) {
         EXPECT_EQ(m.GetAll("Contact").size(), 2u);
         EXPECT_EQ(URIUser(m.Get("To")), "null-%00-null");
       }},
      {"esc02", "", [](const Msg& m) {
         // An escaped letter in a method stays escaped, so this is a method of its own and not
         // REGISTER.
         EXPECT_EQ(m.Method, "RE%47IST%45R");
         EXPECT_EQ(m.GetAll("Contact").size(), 2u);
         // The same holds for header names: "C%6fntact" is a separate header and does not add to
         // the two Contacts counted above.
         EXPECT_EQ(m.Get("C%6fntact"), "<sip:alias2@host2.example.com>");
         EXPECT_EQ(DisplayName(m.Get("To")), "%Z%45");
       }},
      {"lwsdisp", "", [](const Msg& m) { EXPECT_EQ(DisplayName(m.Get("From")), "caller"); }},
      {"longreq", "", [](const Msg& m) {
         const auto vias = m.GetAll("Via");
         ASSERT_EQ(vias.size(), 34u);
         EXPECT_EQ(vias[0], "SIP/2.0/TCP sip33.example.com");
         EXPECT_EQ(vias[32], "SIP/2.0/TCP sip1.example.com");
         // Branch reads the top Via alone, and vias[0] above has no parameters.
         EXPECT_EQ(m.Branch(), "");
         EXPECT_EQ(m.FromTag().size(), 155u);
         EXPECT_EQ(URIHostPort(AddrURI(m.Get("To"))).second, 6000);
         EXPECT_EQ(m.Body.size(), 150u);
       }},
      {"dblreq", "", [](const Msg& m) {
         EXPECT_EQ(m.Method, "REGISTER");
         EXPECT_EQ(m.CallID(), "dblreq.0ha0isndaksdj99sdfafnl3lk233412");
         EXPECT_TRUE(m.Body.empty()) << "the INVITE after Content-Length 0 is noise";
       }},
      {"semiuri", "", [](const Msg& m) {
         EXPECT_EQ(URIUser(m.URI), "user");
         EXPECT_EQ(m.Get("Accept"),
                   "application/sdp, application/pkcs7-mime, multipart/mixed, multipart/signed, "
                   "message/sip, message/sipfrag");
       }},
      {"transports", "", [](const Msg& m) {
         EXPECT_EQ(m.GetAll("Via").size(), 5u);
         EXPECT_EQ(m.CallID(), "transports.kijh4akdnaqjkwendsasfdj");
       }},
      {"unreason", "", [](const Msg& m) {
         EXPECT_EQ(m.Status, 200);
         EXPECT_EQ(m.Reason, "= 2**3 * 5**2 но сто девяносто девять - простое");
         EXPECT_EQ(m.Body.size(), 154u);
       }},
      {"noreason", "", [](const Msg& m) {
         EXPECT_EQ(m.Status, 100);
         EXPECT_EQ(m.Reason, "");
       }},
      {"badinv01", "", [](const Msg& m) {
         // Empty pieces between commas are kept: "a;;,;,," splits into "a;;", ";", "" and "". A
         // broken Via list still counts its pieces and does not refuse the message.
         EXPECT_EQ(m.GetAll("Via"), (std::vector<std::string>{"SIP/2.0/UDP 192.0.2.15;;", ";", "", ""}));
       }},
      {"clerr", "", [](const Msg& m) { EXPECT_EQ(m.Body.size(), 154u) << "all that arrived"; }},
      {"ncl", "", [](const Msg& m) { EXPECT_EQ(m.Body.size(), 152u); }},
      {"scalar02", "", [](const Msg& m) { EXPECT_EQ(m.CSeq(), std::make_pair(std::int64_t{0}, std::string("REGISTER"))); }},
      {"scalarlg", "", [](const Msg& m) {
         EXPECT_EQ(m.Status, 503);
         // A CSeq number that cannot be read gives 0; the message itself is still accepted.
         EXPECT_EQ(m.CSeq().first, 0);
       }},
      {"quotbal", "", [](const Msg& m) { EXPECT_EQ(AddrURI(m.Get("To")), "sip:j.user@example.com"); }},
      {"ltgtruri", "", [](const Msg& m) { EXPECT_EQ(m.URI, "<sip:user@example.com>"); }},
      {"lwsruri", "не SIP", nullptr},
      {"lwsstart", "не SIP", nullptr},
      {"trws", "", [](const Msg& m) { EXPECT_EQ(m.URI, "sip:remote-target@example.com"); }},
      {"escruri", "", [](const Msg& m) { EXPECT_EQ(URIHostPort(m.URI).first, "example.com"); }},
      {"baddate", "", nullptr},
      {"regbadct", "", [](const Msg& m) {
         // Neither "?" nor the escaped brackets end the URI; they stay in the result.
         EXPECT_EQ(AddrURI(m.Get("Contact")), "sip:user@example.com?Route=%3Csip:sip.example.com%3E");
       }},
      {"badaspec", "", [](const Msg& m) { EXPECT_EQ(AddrURI(m.Get("To")), " sip:t.watson@example.org "); }},
      {"baddn", "", [](const Msg& m) { EXPECT_EQ(DisplayName(m.Get("From")), "Bell, Alexander"); }},
      {"badvers", "не SIP", nullptr},
      {"mismatch01", "", [](const Msg& m) {
         // Parse does not compare the method of the first line with the one in CSeq. Both are
         // reported as received, so code that needs them equal has to compare them.
         EXPECT_EQ(m.Method, "OPTIONS");
         EXPECT_EQ(m.CSeq().second, "INVITE");
       }},
      {"mismatch02", "", [](const Msg& m) { EXPECT_EQ(m.Body.size(), 138u); }},
      {"bigcode", "неверный код ответа", nullptr},
      {"badbranch", "", [](const Msg& m) { EXPECT_EQ(m.Branch(), "z9hG4bK"); }},
      {"insuf", "", [](const Msg& m) {
         // Missing headers do not make Parse fail. The accessors answer with empty text, and the
         // caller has to check for it.
         EXPECT_EQ(m.CallID(), "");
         EXPECT_EQ(m.Get("From"), "");
       }},
      {"unkscm", "", nullptr},
      {"novelsc", "", [](const Msg& m) { EXPECT_EQ(m.URI, "soap.beep://192.0.2.103:3002"); }},
      {"unksm2", "", [](const Msg& m) { EXPECT_EQ(URIUser(m.Get("To")), ""); }},
      {"bext01", "", nullptr},
      {"invut", "", [](const Msg& m) { EXPECT_EQ(m.Body, "<audio>\r\n <pcmu port=\"443\"/>\r\n</audio>\r\n"); }},
      {"regaut01", "", [](const Msg& m) {
         EXPECT_EQ(m.Get("Authorization"), "NoOneKnowsThisScheme opaque-data=here");
       }},
      {"multi01", "", [](const Msg& m) {
         // With repeated headers the accessors take the first one, while GetAll still returns
         // both.
         EXPECT_EQ(m.CallID(), "multi01.98asdh@192.0.2.1");
         EXPECT_EQ(m.CSeq().first, 5);
         EXPECT_EQ(m.GetAll("CSeq").size(), 2u);
       }},
      {"mcl01", "", [](const Msg& m) { EXPECT_EQ(m.Body, "There's no wa") << "the first one counts"; }},
      {"bcast", "", [](const Msg& m) { EXPECT_EQ(m.GetAll("Via").size(), 2u); }},
      {"zeromf", "", nullptr},
      {"cparam01", "", [](const Msg& m) { EXPECT_EQ(AddrURI(m.Get("Contact")), "sip:+19725552222@gw1.example.net"); }},
      {"cparam02", "", [](const Msg& m) {
         // Inside angle brackets a parameter belongs to the URI and stays. Without brackets the
         // first ";" would end the URI.
         EXPECT_EQ(AddrURI(m.Get("Contact")), "sip:+19725552222@gw1.example.net;unknownparam");
       }},
      {"regescrt", "", [](const Msg& m) { EXPECT_EQ(m.GetAll("Contact").size(), 1u); }},
      {"sdp01", "", nullptr},
      {"inv2543", "", [](const Msg& m) {
         EXPECT_EQ(m.Branch(), "");
         EXPECT_EQ(m.Body.size(), 105u) << "no Content-Length: the rest of the datagram";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = LoadTorture(c.name);
    auto m = Parse(data);
    if (!c.error.empty()) {
      // A failing ASSERT leaves the whole test, so the cases after this one do not run.
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    // An ASSERT inside check returns from check alone, so the round trip below runs even after it
    // has failed.
    if (c.check) c.check(*m);
    // Whatever was accepted must survive our own writer and come back the same.
    auto again = Parse(m->Bytes());
    ASSERT_TRUE(again.has_value());
    // Fields are compared and not bytes, because the first writing may differ from the datagram:
    // Bytes drops the received Content-Length and puts a computed one last.
    EXPECT_EQ(again->Method, m->Method);
    EXPECT_EQ(again->Status, m->Status);
    EXPECT_EQ(again->Body, m->Body);
    EXPECT_EQ(again->CallID(), m->CallID());
    // After one pass through the writer the form is stable.
    auto third = Parse(again->Bytes());
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(third->Bytes(), again->Bytes());
  }
}

TEST(Parse, BareLineFeedsAndMissingBlankLine) {
  auto lf = Parse("OPTIONS sip:a@b SIP/2.0\nVia: SIP/2.0/UDP h;branch=z9hG4bKx\nl: 3\n\nabcdef");
  ASSERT_TRUE(lf);
  EXPECT_EQ(lf->Branch(), "z9hG4bKx");
  // With bare LF the header ends at two LFs in a row, and the compact "l: 3" cuts "abcdef" to
  // "abc".
  EXPECT_EQ(lf->Body, "abc");

  // Without a blank line the headers run to the end of the data: the last line counts although no
  // line end follows it, and the body is empty.
  auto none = Parse("OPTIONS sip:a@b SIP/2.0\r\nCall-ID: x\r\nCSeq: 1 OPTIONS");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->CallID(), "x");
  EXPECT_EQ(none->CSeq(), std::make_pair(std::int64_t{1}, std::string("OPTIONS")));
  EXPECT_TRUE(none->Body.empty());
}

TEST(Parse, HeaderNamesComeOutCanonical) {
  auto m = Parse(
      "INVITE sip:a@b SIP/2.0\r\ni: id1\r\nCSEQ: 2 invite\r\nwww-authenticate: Digest x\r\n"
      "x-my-header: 1\r\nCONTENT-ENCODING: gzip\r\nv: SIP/2.0/UDP a\r\nf: <sip:x@y>;tag=1\r\n\r\n");
  ASSERT_TRUE(m);
  std::vector<std::string> names;
  for (const auto& h : m->Headers) names.push_back(h.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Call-ID", "CSeq", "WWW-Authenticate", "X-My-Header",
                                             "Content-Encoding", "Via", "From"}));
  // The case of the method is changed when CSeq is read; the wire said "invite".
  EXPECT_EQ(m->CSeq().second, "INVITE");
  EXPECT_EQ(m->Get("call-id"), "id1");
  // Get brings the asked name to canonical form as well, so a compact letter in either case finds
  // the header.
  EXPECT_EQ(m->Get("I"), "id1");
}

// Covers the compact letters, the names that plain word capitals would spell wrongly (Call-ID,
// CSeq), and the general rule of a capital after each "-". Empty parts between dashes survive, as
// in "A--B-", and a letter with no long form, such as "x", is just put in upper case.
TEST(CanonName, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"i", "Call-ID"}, {"M", "Contact"}, {" t ", "To"}, {"l", "Content-Length"},
      {"c", "Content-Type"}, {"k", "Supported"}, {"s", "Subject"}, {"e", "Content-Encoding"},
      {"call-id", "Call-ID"}, {"CSEQ", "CSeq"}, {"proxy-authenticate", "Proxy-Authenticate"},
      {"PROXY-AUTHORIZATION", "Proxy-Authorization"}, {"user-agent", "User-Agent"},
      {"max-forwards", "Max-Forwards"}, {"record-route", "Record-Route"},
      {"x-my-header", "X-My-Header"}, {"a--b-", "A--B-"}, {"x", "X"}, {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonName(in), want) << in;
}

TEST(Parse, ViaSplitsAtTopLevelCommasOnly) {
  auto m = Parse(
      "OPTIONS sip:a@b SIP/2.0\r\n"
      "Via: SIP/2.0/UDP a;branch=z9hG4bK1, SIP/2.0/UDP b;x=\"p,q\";branch=z9hG4bK2\r\n"
      "Contact: <sip:a@b;x=1,2>, <sip:c@d>\r\n\r\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->GetAll("Via"),
            (std::vector<std::string>{"SIP/2.0/UDP a;branch=z9hG4bK1", "SIP/2.0/UDP b;x=\"p,q\";branch=z9hG4bK2"}));
  EXPECT_EQ(m->GetAll("Contact").size(), 1u) << "only Via is split";
  // Brackets and quotes each hide their comma, and the blank before the last comma is trimmed off
  // its piece.
  EXPECT_EQ(SplitComma("<a,b>, \"c,d\" ,e"), (std::vector<std::string>{"<a,b>", "\"c,d\"", "e"}));
  EXPECT_EQ(SplitComma(""), std::vector<std::string>{""});
  // The bytes of a multi-byte UTF-8 letter are never equal to a comma, so splitting by bytes
  // cannot cut a letter in two.
  EXPECT_EQ(SplitComma("ж,ё"), (std::vector<std::string>{"ж", "ё"}));
}

TEST(Parse, FoldedLinesAndEarlyContinuation) {
  auto m = Parse("OPTIONS sip:a@b SIP/2.0\r\nSubject: one\r\n\ttwo\r\n   three\r\n\r\n");
  ASSERT_TRUE(m);
  // Each fold becomes one space, whether the line began with a tab or with three blanks.
  EXPECT_EQ(m->Get("Subject"), "one two three");

  // Before any header a leading blank does not fold: the line is read as a header of its own.
  auto early = Parse("OPTIONS sip:a@b SIP/2.0\r\n Call-ID: x\r\nnocolon\r\n:novalue\r\n\r\n");
  ASSERT_TRUE(early);
  // "nocolon" has no colon and ":novalue" has no name. Both lines are dropped without an error,
  // which leaves Call-ID.
  ASSERT_EQ(early->Headers.size(), 1u);
  EXPECT_EQ(early->CallID(), "x");

  // A name of blanks only is no header, also before the first one.
  auto blank = Parse("OPTIONS sip:a@b SIP/2.0\r\n \t : v\r\nCall-ID: x\r\n\r\n");
  ASSERT_TRUE(blank);
  ASSERT_EQ(blank->Headers.size(), 1u);
  EXPECT_EQ(blank->CallID(), "x");
}

TEST(Parse, ContentLength) {
  const std::string head = "MESSAGE sip:a@b SIP/2.0\r\n";
  struct Case {
    std::string header;
    std::string want;
  };
  // A length that fits cuts the body, and one beyond the data (100 of 8) gives what arrived. A
  // negative, non-numeric or overflowing length acts as if the header were absent and takes the
  // rest of the datagram. A leading plus is accepted.
  const Case cases[] = {
      {"Content-Length: 4", "abcd"},
      {"Content-Length: 0", ""},
      {"Content-Length: 100", "abcdefgh"},
      {"Content-Length: -1", "abcdefgh"},
      {"Content-Length: five", "abcdefgh"},
      {"l: 2", "ab"},
      {"Content-Length: +3", "abc"},
      {"Content-Length: 99999999999999999999999", "abcdefgh"},
      {"X-Other: 1", "abcdefgh"},
  };
  for (const auto& c : cases) {
    auto m = Parse(head + c.header + "\r\n\r\nabcdefgh");
    ASSERT_TRUE(m) << c.header;
    EXPECT_EQ(m->Body, c.want) << c.header;
  }
  // Only the first Content-Length counts.
  auto two = Parse(head + "Content-Length: 2\r\nContent-Length: 5\r\n\r\nabcdefgh");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->Body, "ab");
}

TEST(Parse, StartLineErrors) {
  struct Case {
    std::string data;
    std::string error;  // empty: accepted
  };
  // The first line needs two spaces: "SIP/2.0 200" is refused, but "SIP/2.0 200 " passes with an
  // empty reason. A double space before the code makes the code itself empty, hence the code
  // error. In the quoted line control bytes and invalid UTF-8 become escapes, and so does the
  // no-break space, while Cyrillic letters stay readable.
  const Case cases[] = {
      {"", "пустое сообщение"},
      {"\r\nVia: x\r\n\r\n", "пустое сообщение"},
      {"SIP/2.0 200", "неверная первая строка: \"SIP/2.0 200\""},
      {"OPTIONS\tsip:a SIP/2.0", "неверная первая строка: \"OPTIONS\\tsip:a SIP/2.0\""},
      {std::string("A\x01\"\\ \xff", 6), "неверная первая строка: \"A\\x01\\\"\\\\ \\xff\""},
      {"ПРИВЕТ\xC2\xA0мир", "неверная первая строка: \"ПРИВЕТ\\u00a0мир\""},
      {"SIP/2.0 200 ", ""},
      {"SIP/2.0 099 Low", "неверный код ответа"},
      {"SIP/2.0 abc OK", "неверный код ответа"},
      {"SIP/2.0  200 OK", "неверный код ответа"},
      {"OPTIONS sip:a@b SIP/3.0", "не SIP"},
      {"OPTIONS sip:a@b HTTP/1.1", "не SIP"},
      {"options sip:a@b SIP/2.0", ""},
      {"OPTIONS sip:a@b SIP/2.0 trailing words", ""},
  };
  for (const auto& c : cases) {
    auto m = Parse(c.data);
    if (c.error.empty()) {
      EXPECT_TRUE(m.has_value()) << c.data;
    } else {
      ASSERT_FALSE(m.has_value()) << c.data;
      EXPECT_EQ(m.error().Message(), c.error);
    }
  }
  auto lower = Parse("options sip:a@b SIP/2.0");
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->Method, "OPTIONS");
  auto resp = Parse("SIP/2.0 486 Busy  Here\r\n\r\n");
  ASSERT_TRUE(resp);
  // Only the first two spaces split the line, so a double space inside the reason is kept.
  EXPECT_EQ(resp->Reason, "Busy  Here");
  EXPECT_FALSE(resp->Request);
}

TEST(Bytes, OneTrueContentLengthLast) {
  Msg m = NewRequest("MESSAGE", "sip:a@b");
  // Add stores this header and the compact "l" below under the same canonical name. Bytes leaves
  // out both and writes the size of the body, 5.
  m.Add("Content-Length", "999");
  m.Add("Call-ID", "x");
  m.Add("l", "1");
  m.Body = "hello";
  EXPECT_EQ(m.Bytes(), "MESSAGE sip:a@b SIP/2.0\r\nCall-ID: x\r\nContent-Length: 5\r\n\r\nhello");

  // Request is false by default, so a Status and a Reason are enough for a response. An empty body
  // still gets its Content-Length of 0.
  Msg r;
  r.Status = 200;
  r.Reason = "OK";
  EXPECT_EQ(r.Bytes(), "SIP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n");
}

TEST(Bytes, ValuesCannotBreakLines) {
  Msg m = NewRequest("INVITE", "");
  // With CR and LF gone the first line reads "INVITE sip:1@h SIP/2.0X-Evil: 1 SIP/2.0". It is
  // still one line, and Parse accepts it because it allows text after the version.
  m.SetURI("sip:1@h SIP/2.0\r\nX-Evil: 1\r\n");
  m.Add("From", "\"Иван\r\nVia: SIP/2.0/UDP evil\" <sip:1@h>");
  // Bypasses Add, so here the filter inside Bytes is what removes the line break. The length 23
  // carries the text past its NUL.
  m.Headers.push_back({"To", std::string("a\0\r\nContact: <sip:evil>", 23)});  // set directly
  const std::string wire = m.Bytes();
  auto back = Parse(wire);
  ASSERT_TRUE(back) << wire;
  EXPECT_EQ(back->GetAll("Via").size(), 0u);
  EXPECT_EQ(back->GetAll("Contact").size(), 0u);
  EXPECT_EQ(back->GetAll("X-Evil").size(), 0u);
  // The characters are removed, not replaced by a space, so the injected text joins the name and
  // stays part of the value.
  EXPECT_EQ(back->Get("From"), "\"ИванVia: SIP/2.0/UDP evil\" <sip:1@h>");
  EXPECT_EQ(back->Get("To"), "aContact: <sip:evil>");

  Msg r;
  r.Status = 480;
  r.SetReason("Нет\r\nX: y");
  EXPECT_EQ(r.Reason, "НетX: y");
  r.Reason = "raw\nZ: 1";  // set directly: still written on one line
  EXPECT_EQ(r.Bytes(), "SIP/2.0 480 rawZ: 1\r\nContent-Length: 0\r\n\r\n");
}

TEST(Bytes, RoundTrip) {
  // The text is already in the writer's own form: canonical names, one space after each colon, and
  // a correct Content-Length in last place. Any other form would be normalized and the byte
  // comparison would fail.
  const std::string wire =
      "INVITE sip:100@10.0.0.1:5060 SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 10.0.0.2:5062;branch=z9hG4bKabc;rport\r\n"
      "From: \"Anna\" <sip:200@10.0.0.1>;tag=111\r\n"
      "To: <sip:100@10.0.0.1>\r\n"
      "Call-ID: c1@x\r\n"
      "CSeq: 1 INVITE\r\n"
      "Content-Type: application/sdp\r\n"
      "Content-Length: 4\r\n\r\nv=0\n";
  auto m = Parse(wire);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Bytes(), wire);
}

TEST(Msg, AccessorsOnMissingHeaders) {
  Msg m;
  EXPECT_EQ(m.CallID(), "");
  EXPECT_EQ(m.CSeq(), std::make_pair(std::int64_t{0}, std::string()));
  EXPECT_EQ(m.Branch(), "");
  EXPECT_EQ(m.ToTag(), "");
  EXPECT_TRUE(m.GetAll("Via").empty());
  m.Add("cseq", "x");
  EXPECT_EQ(m.CSeq(), std::make_pair(std::int64_t{0}, std::string()));
  // Needed because CSeq reads the first such header: the one-word "x" would otherwise still give
  // the answer.
  m.Headers.clear();
  // An unreadable number does not hide the method: the number is 0 and the second word is still
  // returned, in upper case.
  m.Add("CSeq", "abc  bye ");
  EXPECT_EQ(m.CSeq(), std::make_pair(std::int64_t{0}, std::string("BYE")));
}

TEST(NewResponse, CopiesDialogHeadersAndTags) {
  auto req = Parse(
      "INVITE sip:1@h SIP/2.0\r\nVia: SIP/2.0/UDP a;branch=z9hG4bK1\r\nVia: SIP/2.0/UDP b\r\n"
      "From: <sip:2@h>;tag=f\r\nTo: <sip:1@h>\r\nCall-ID: c\r\nCSeq: 7 INVITE\r\n"
      "Contact: <sip:2@a>\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(req);
  // Set so that the check on Src below means something: a response must not take over the address
  // of the request.
  req->Src = Addr{0x7f000001, 5060};

  // Code 100 gets no To tag even though one is offered; the 180 below, with the same tag, does.
  Msg trying = NewResponse(*req, 100, "t1");
  EXPECT_EQ(trying.Get("To"), "<sip:1@h>");
  EXPECT_EQ(trying.Reason, "Trying");
  EXPECT_TRUE(trying.Src.Empty());

  Msg ringing = NewResponse(*req, 180, "t1");
  // Both Vias are copied in their order, and the Contact of the request is not.
  EXPECT_EQ(ringing.Bytes(),
            "SIP/2.0 180 Ringing\r\nVia: SIP/2.0/UDP a;branch=z9hG4bK1\r\nVia: SIP/2.0/UDP b\r\n"
            "From: <sip:2@h>;tag=f\r\nTo: <sip:1@h>;tag=t1\r\nCall-ID: c\r\nCSeq: 7 INVITE\r\n"
            "Content-Length: 0\r\n\r\n");

  // Index 3 is To, after the two Vias and From, so this depends on the header order in the request
  // above. A tag already present wins over the one passed in.
  req->Headers[3].Value = "<sip:1@h>;tag=old";
  EXPECT_EQ(NewResponse(*req, 200, "new").ToTag(), "old");
  EXPECT_EQ(NewResponse(*req, 200, "").Get("To"), "<sip:1@h>;tag=old");
  EXPECT_EQ(NewResponse(*req, 299, "x").Reason, "Unknown");
  // From, To, Call-ID and CSeq are written even when the request lacks them, with empty values,
  // and the tag is appended to the empty To.
  EXPECT_EQ(NewResponse(Msg{}, 404, "x").Bytes(),
            "SIP/2.0 404 Not Found\r\nFrom: \r\nTo: ;tag=x\r\nCall-ID: \r\nCSeq: \r\nContent-Length: 0\r\n\r\n");
}

TEST(Param, Table) {
  struct Case {
    const char* value;
    const char* name;
    const char* want;
  };
  // Parameters inside angle brackets are not seen, the first of two equal names wins, and the text
  // before the first ";" is not a parameter. Blanks around the whole parameter are trimmed, but
  // those next to "=" are not, so " expires = 60" is not found. A flag such as rport gives the
  // same empty text as an absent parameter.
  const Case cases[] = {
      {"<sip:a@b;transport=udp>;tag=abc", "tag", "abc"},
      {"<sip:a@b;tag=inner>", "tag", ""},
      {"SIP/2.0/UDP h;BRANCH=z9hG4bK1;rport", "branch", "z9hG4bK1"},
      {"SIP/2.0/UDP h;branch=z9hG4bK1;rport", "rport", ""},
      {"Digest realm=\"x\";nonce=\"\"\"n\"\"\"", "nonce", "n"},
      {"sip:a@b;tag=1;tag=2", "TAG", "1"},
      {"sip:a@b ; expires = 60", "expires", ""},
      {"sip:a@b;  q=0.5  ", "q", "0.5"},
      {"sip:a@b", "tag", ""},
      {"tag=first;other=1", "tag", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Param(c.value, c.name), c.want) << c.value << " / " << c.name;
}

TEST(AddrParts, Table) {
  EXPECT_EQ(AddrURI("\"Bob\" <sip:bob@h;transport=udp>;tag=1"), "sip:bob@h;transport=udp");
  EXPECT_EQ(AddrURI("  sip:bob@h;tag=1"), "sip:bob@h");
  EXPECT_EQ(AddrURI("sip:bob@h"), "sip:bob@h");
  // Without a closing ">" there is no bracketed URI, so the value is returned with its "<".
  EXPECT_EQ(AddrURI("<sip:unclosed"), "<sip:unclosed");
  // A ">" before the "<" does not make a pair either, so the value is cut at ";" like a bare URI.
  EXPECT_EQ(AddrURI("x> <y;z"), "x> <y");

  EXPECT_EQ(DisplayName("\"Иван Петров\" <sip:1@h>"), "Иван Петров");
  EXPECT_EQ(DisplayName("Bob <sip:1@h>"), "Bob");
  EXPECT_EQ(DisplayName("<sip:1@h>"), "");
  EXPECT_EQ(DisplayName("sip:1@h"), "");

  EXPECT_EQ(URIUser("sip:100@h"), "100");
  EXPECT_EQ(URIUser("SIPS:alice:secret@h"), "alice");
  // The user part ends at ":" or ";", which drops a password or a phone parameter.
  EXPECT_EQ(URIUser("sip:+7495;phone-context=x@h"), "+7495");
  EXPECT_EQ(URIUser("tel:+74951234567"), "");
  EXPECT_EQ(URIUser("tel:+7495@h"), "+7495");
  EXPECT_EQ(URIUser("200@h"), "200");
  EXPECT_EQ(URIUser("sip:h"), "");

  using HP = std::pair<std::string, int>;
  EXPECT_EQ(URIHostPort("sip:100@10.0.0.1"), (HP{"10.0.0.1", 5060}));
  EXPECT_EQ(URIHostPort("sip:100@10.0.0.1:5070;transport=udp"), (HP{"10.0.0.1", 5070}));
  EXPECT_EQ(URIHostPort("sip:h:abc"), (HP{"h", 5060}));
  EXPECT_EQ(URIHostPort("sip:h:5080?x=y"), (HP{"h", 5080}));
  EXPECT_EQ(URIHostPort("sip:h:5080>"), (HP{"h", 5080}));
  EXPECT_EQ(URIHostPort("SIPS:[::1]:5061"), (HP{"::1", 5061}));
  // The brackets of an IPv6 host go away when a port follows, as above, but stay when there is
  // none. Code that compares hosts has to expect both forms.
  EXPECT_EQ(URIHostPort("sip:[::1]"), (HP{"[::1]", 5060}));
  EXPECT_EQ(URIHostPort("h.example.com:7000"), (HP{"h.example.com", 7000}));
  // More than one colon outside brackets is not taken as host and port: the whole text is the
  // host.
  EXPECT_EQ(URIHostPort("sip:a:b:c"), (HP{"a:b:c", 5060}));
}

TEST(Random, TagsAndBranches) {
  const std::string tag = NewTag(), branch = NewBranch();
  EXPECT_EQ(tag.size(), 12u);
  // The fixed prefix of 7 characters and 16 random ones.
  EXPECT_EQ(branch.size(), 23u);
  EXPECT_TRUE(branch.starts_with("z9hG4bK"));
  EXPECT_EQ(tag.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Twelve hexadecimal digits allow 2^48 tags, so two equal ones by chance are not a practical
  // concern.
  EXPECT_NE(NewTag(), tag);
  EXPECT_EQ(RandHex(16).size(), 32u);
}

TEST(Msg, CSeqNumberAndMethod) {
  // Words may be separated by a tab as well as a space, words after the second are ignored, and a
  // lone number gives 0 because the method is missing.
  const struct {
    std::string_view value;
    std::int64_t number;
    std::string method;
  } cases[] = {
      {"1 INVITE", 1, "INVITE"}, {" 20\tbye ", 20, "BYE"}, {"7 ACK extra", 7, "ACK"},
      {"x OPTIONS", 0, "OPTIONS"}, {"5", 0, ""}, {"", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Msg m;
    m.Add("CSeq", c.value);
    EXPECT_EQ(m.CSeq(), std::make_pair(c.number, c.method));
  }
}

TEST(TraceText, HidesDigestAnswers) {
  Msg m = NewRequest("REGISTER", "sip:h");
  m.Add("Authorization", "Digest username=\"100\", response=\"abcdef\"");
  m.Add("Proxy-Authorization", "Digest response=\"123\"");
  m.Add("WWW-Authenticate", "Digest realm=\"x\"");
  m.Body = "v=0";
  const std::string t = TraceText(m);
  EXPECT_EQ(t.find("abcdef"), std::string::npos);
  EXPECT_EQ(t.find("123"), std::string::npos);
  EXPECT_NE(t.find("Authorization: ***\r\n"), std::string::npos);
  // A challenge from the server stays readable; it is the answers to it that are hidden.
  EXPECT_NE(t.find("Digest realm=\"x\""), std::string::npos);
  EXPECT_TRUE(t.ends_with("Content-Length: 3\r\n\r\nv=0"));
}

// The transport traces a sent message from its wire bytes whenever TraceHides says nothing is
// hidden: the two must then be the same bytes.
TEST(TraceText, HidesExactlyWhatTraceHidesSays) {
  const struct {
    const char* header;
    // The empty name at the end of the table adds no header and stands for a message with nothing
    // to hide.
    bool hides;
  } cases[] = {{"Authorization", true}, {"proxy-authorization", true}, {"WWW-Authenticate", false},
               {"Proxy-Authenticate", false}, {"Authentication-Info", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    Msg m = NewRequest("INVITE", "sip:101@h");
    m.Add("Via", "SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1");
    if (*c.header) m.Add(c.header, "Digest response=\"secret\"");
    m.Body = "v=0";
    EXPECT_EQ(TraceHides(m), c.hides);
    // Checks both directions: equal bytes when nothing is hidden, and different bytes when
    // something is.
    EXPECT_EQ(TraceText(m) == m.Bytes(), !c.hides);
  }
}

}  // namespace
}  // namespace orbalt::sip
