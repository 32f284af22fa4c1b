#!/usr/bin/python3
"""Makes the seed corpora of the fuzz programs with tools independent of the exchange: SIP
messages that SIPp sends and answers on loopback, digest answers computed with hashlib, RTP
packets packed with struct, encrypted streams and sealed lines made with python3-cryptography,
CSV files written by the csv module, workbook parts taken from the reader's test workbooks
(made with openpyxl), WAV files made by SoX, the configuration documents of the store's tests,
Refer-To values as phones send them, SMS PDUs made with python3-gammu, texts to translate,
the IP guard's rules and bans.json written by the json module, Range fields as browsers and
curl send them, form bodies encoded by urllib3 and WebSocket frames serialised by
python3-websockets as a browser masks them.
Run it from this folder after changing a case:
/usr/bin/python3 make_seeds.py
Running it again replaces the seeds (tags and nonces differ each time) and keeps the inputs
that once failed."""

import base64
import csv
import hashlib
import io
import json
import os
import socket
import struct
import subprocess
import time
import zipfile

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
KEY = b"0123456789abcdef0123456789abcdef"  # the fuzz programs' fixed key


def seed(target, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    name = hashlib.sha1(data).hexdigest()[:16]
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def fdp_strings(*parts):
    """Texts in FuzzedDataProvider's ConsumeRandomLengthString form: backslashes doubled, and a
    backslash with another character after each."""
    out = b""
    for p in parts:
        if isinstance(p, str):
            p = p.encode()
        out += p.replace(b"\\", b"\\\\") + b"\\|"
    return out


# ---- SIP: what SIPp sends and answers ----

def udp(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", port))
    s.settimeout(5)
    return s


def sipp(*args):
    return subprocess.Popen(["sipp", "-nostdin", "-m", "1", "-timeout", "10s", "-i", "127.0.0.1",
                             *args], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop(p, s):
    try:
        p.wait(15)
    except subprocess.TimeoutExpired:
        p.kill()
    s.close()


def header(msg, name):
    for line in msg.split(b"\r\n"):
        if line.lower().startswith(name.lower() + b":"):
            return line
    return b""


def reply(req, code, reason, extra=b"", body=b""):
    lines = [b"SIP/2.0 %d %s" % (code, reason)]
    for name in (b"Via", b"From", b"To", b"Call-ID", b"CSeq"):
        h = header(req, name)
        if name == b"To" and code > 100 and b"tag=" not in h:
            h += b";tag=ans42"
        lines.append(h)
    if extra:
        lines.append(extra)
    lines.append(b"Content-Length: %d" % len(body))
    return b"\r\n".join(lines) + b"\r\n\r\n" + body


SDP = (b"v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
       b"m=audio 40000 RTP/AVP 0 8 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
       b"a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-16\r\na=ptime:20\r\n")


def sipp_as_caller():
    """SIPp's caller: its INVITE, ACK and BYE."""
    s = udp(15098)
    p = sipp("-sn", "uac", "-p", "15097", "127.0.0.1:15098")
    got = []
    try:
        invite, peer = s.recvfrom(65535)
        got.append(invite)
        s.sendto(reply(invite, 100, b"Trying"), peer)
        s.sendto(reply(invite, 200, b"OK", b"Contact: <sip:callee@127.0.0.1:15098>\r\n"
                       b"Content-Type: application/sdp", SDP), peer)
        while len(got) < 3:
            msg, peer = s.recvfrom(65535)
            got.append(msg)
            if msg.startswith(b"BYE"):
                s.sendto(reply(msg, 200, b"OK"), peer)
    finally:
        stop(p, s)
    return got


def sipp_as_callee(invite):
    """SIPp's callee: its answers to an INVITE and to the BYE that ends the call."""
    s = udp(15095)
    p = sipp("-sn", "uas", "-p", "15096")
    time.sleep(0.5)
    got = []
    invite = invite.replace(b"127.0.0.1:15097", b"127.0.0.1:15095")
    try:
        s.sendto(invite, ("127.0.0.1", 15096))
        while True:
            msg, peer = s.recvfrom(65535)
            got.append(msg)
            if msg.startswith(b"SIP/2.0 200"):
                break
        def request(method, cseq):
            return (b"%s sip:service@127.0.0.1:15096 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:15095;"
                    b"branch=z9hG4bK-%d\r\n%s\r\n%s\r\n%s\r\nCSeq: %d %s\r\nMax-Forwards: 70\r\n"
                    b"Content-Length: 0\r\n\r\n" % (method, cseq, header(invite, b"From"),
                                                  header(msg, b"To"), header(invite, b"Call-ID"),
                                                  cseq, method))
        s.sendto(request(b"ACK", 1), peer)
        s.sendto(request(b"BYE", 2), peer)
        ok, _ = s.recvfrom(65535)
        got.append(ok)
    finally:
        stop(p, s)
    return got


def digest(user, realm, password, method, uri, nonce, cnonce=None):
    ha1 = hashlib.md5(f"{user}:{realm}:{password}".encode()).hexdigest()
    ha2 = hashlib.md5(f"{method}:{uri}".encode()).hexdigest()
    if cnonce is None:
        resp = hashlib.md5(f"{ha1}:{nonce}:{ha2}".encode()).hexdigest()
        return (f'Digest username="{user}", realm="{realm}", nonce="{nonce}", uri="{uri}", '
                f'response="{resp}", algorithm=MD5')
    resp = hashlib.md5(f"{ha1}:{nonce}:00000001:{cnonce}:auth:{ha2}".encode()).hexdigest()
    return (f'Digest username="{user}",realm="{realm}",nonce="{nonce}",uri="{uri}",'
            f'response="{resp}",cnonce="{cnonce}",nc=00000001,qop=auth,algorithm=MD5')


def register(auth=None):
    lines = ["REGISTER sip:pbx.local SIP/2.0",
             "Via: SIP/2.0/UDP 192.168.1.20:5062;branch=z9hG4bK1736;rport",
             "From: \"Офис 101\" <sip:101@pbx.local>;tag=1920",
             "To: <sip:101@pbx.local>",
             "Call-ID: 1920-reg@192.168.1.20",
             "CSeq: %d REGISTER" % (2 if auth else 1),
             "Contact: <sip:101@192.168.1.20:5062;line=a1>;expires=3600",
             "Max-Forwards: 70",
             "User-Agent: Deskphone 2.1",
             "Allow: INVITE, ACK, CANCEL, BYE, OPTIONS, NOTIFY, REFER"]
    if auth:
        lines.append("Authorization: " + auth)
    return "\r\n".join(lines) + "\r\nContent-Length: 0\r\n\r\n"


def sip_seeds():
    caller = sipp_as_caller()
    callee = sipp_as_callee(caller[0])
    for msg in caller + callee:
        seed("sip_message", msg)
    challenge = 'Digest realm="orbalt", nonce="5f1c9e0a7b3d2e48", algorithm=MD5, qop="auth"'
    auth = digest("101", "orbalt", "пароль", "REGISTER", "sip:pbx.local", "5f1c9e0a7b3d2e48",
                  "0a4f113b")
    seed("sip_message", register())
    seed("sip_message", register(auth))
    seed("sip_message", reply(register().encode(), 401, b"Unauthorized",
                              b"WWW-Authenticate: " + challenge.encode()))
    # Compact names, folding and a Via list in one header, as some phones write them.
    seed("sip_message", "OPTIONS sip:101@pbx.local SIP/2.0\nv: SIP/2.0/UDP 10.0.0.2;branch=z9hG4bKa,"
                        " SIP/2.0/UDP 10.0.0.3;branch=z9hG4bKb\nf: <sip:x@y>;tag=1\nt: <sip:101@pbx.local>\n"
                        "i: abc\nSubject: long\n\tfolded\nCSeq: 7 OPTIONS\nl: 0\n\n")
    for name in ("wsinv.txt", "esc01.txt", "lwsdisp.txt", "longreq.txt", "dblreq.txt",
                 "mcl01.txt", "semiuri.txt", "transports.txt", "unreason.txt", "noreason.txt",
                 "badinv01.txt", "clerr.txt", "bigcode.txt", "badvers.txt"):
        path = os.path.join(ROOT, "src", "sip", "testdata", "torture", name)
        if os.path.exists(path):
            with open(path, "rb") as f:
                seed("sip_message", f.read())

    for msg in caller + callee:
        body = msg.split(b"\r\n\r\n", 1)[1]
        if body:
            seed("sip_sdp", body)
    seed("sip_sdp", SDP)
    seed("sip_sdp", "v=0\no=- 2 3 IN IP4 10.1.1.1\ns=-\nc=IN IP4 0.0.0.0\nt=0 0\n"
                    "m=video 9000 RTP/AVP 96\nc=IN IP4 10.1.1.9\nm=audio 0 RTP/AVP 0\n"
                    "m=audio 7078 RTP/AVP 8 18 100\nc=IN IP4 10.1.1.2/127\n"
                    "a=rtpmap:100 TELEPHONE-EVENT/8000/1\na=sendonly\n")
    seed("sip_sdp", "v=0\r\no=provider 17 17 IN IP4 203.0.113.5\r\ns=call\r\nc=IN IP4 203.0.113.5\r\n"
                    "t=0 0\r\nm=audio 16384 RTP/AVP 9 0\r\na=inactive\r\n")

    seed("sip_digest", fdp_strings("orbalt", "5f1c9e0a7b3d2e48", "101", "пароль", "sip:pbx.local",
                                   auth))
    seed("sip_digest", fdp_strings("asterisk", "2b0c5f3e", "trunk", "s3cret", "sip:8800@sip.example",
                                   'Digest realm="asterisk",nonce="2b0c5f3e"'))
    seed("sip_digest", fdp_strings("a", "b", "c", "d", "e", digest("Ivan", "x", "y", "INVITE",
                                                                     "sip:1@x", "n")))


# ---- RTP ----

def rtp(pt, payload, seq=1, ts=160, ssrc=0x1234, marker=False, csrc=(), ext=None, pad=0):
    first = 0x80 | (0x20 if pad else 0) | (0x10 if ext is not None else 0) | len(csrc)
    out = struct.pack("!BBHII", first, (0x80 if marker else 0) | pt, seq, ts, ssrc)
    out += b"".join(struct.pack("!I", c) for c in csrc)
    if ext is not None:
        out += struct.pack("!HH", 0xBEDE, len(ext) // 4) + ext
    out += payload
    if pad:
        out += b"\x00" * (pad - 1) + bytes([pad])
    return out


def rtp_seeds():
    seed("rtp_packet", rtp(0, b"\xff" * 160, marker=True))
    seed("rtp_packet", rtp(8, b"\xd5" * 160, seq=65535))
    seed("rtp_packet", rtp(101, struct.pack("!BBH", 5, 0x0a, 800)))  # DTMF "5"
    seed("rtp_packet", rtp(0, b"\x7f" * 80, csrc=(1, 2, 3)))
    seed("rtp_packet", rtp(8, b"\x55" * 40, ext=b"\x10\xaa\x00\x00"))
    seed("rtp_packet", rtp(0, b"\x00" * 20, pad=4))
    seed("rtp_packet", rtp(13, b"\x40"))  # comfort noise


# ---- encrypted streams and sealed lines ----

OPS = bytes(range(3, 3 + 110))  # read operations, taken from the end by the fuzz program


def stream(plain):
    aead = AESGCM(KEY)
    prefix = os.urandom(8)
    pieces = [plain[i:i + 65536] for i in range(0, len(plain), 65536)] or [b""]
    out = b"oRLTv1s\x00" + prefix
    for i, piece in enumerate(pieces):
        last = i == len(pieces) - 1
        out += aead.encrypt(prefix + i.to_bytes(4, "big"), piece, b"\x01" if last else b"\x00")
    return out


def sealed_line(text):
    nonce = os.urandom(12)
    raw = nonce + AESGCM(KEY).encrypt(nonce, text.encode(), b"line")
    return "~" + base64.b64encode(raw).decode().rstrip("=")


def vault_seeds():
    # The last byte is even: the bytes are a stream file as it is, not a plaintext to seal.
    seed("vault_stream", stream(b"") + OPS + b"\x00")
    seed("vault_stream", stream("журнал звонков\n".encode() * 40) + OPS + b"\x00")
    big = stream(bytes(range(256)) * 600)  # three chunks
    seed("vault_stream", big + OPS + b"\x00")
    seed("vault_stream", big[:16 + 65552] + OPS + b"\x00")  # cut after the first chunk
    seed("vault_stream", "записи, которые надо зашифровать".encode() + OPS + b"\x01")
    for text in ("", "2024-01-01 12:00:00 звонок 101 -> 8800", "x" * 300):
        seed("vault_line", sealed_line(text).encode() + b"\x00")
    seed("vault_line", b"2024-01-01 plain line\x00")


# ---- spreadsheets and CSV ----

def csv_text(rows, delimiter=","):
    out = io.StringIO()
    csv.writer(out, delimiter=delimiter, lineterminator="\r\n").writerows(rows)
    return out.getvalue()


def xlsx_seeds():
    rows = [["Имя", "Телефон", "Комментарий"], ["Иванов", "+79001234567", 'сказал "да", перезвонить'],
            ["Петров", "89001234567", "две\nстроки"], ["", "", ""]]
    seed("xlsx_csv", csv_text(rows))
    seed("xlsx_csv", "\ufeff" + csv_text(rows, ";"))
    seed("xlsx_csv", csv_text(rows, ";").encode("cp1251"))
    seed("xlsx_csv", 'a,"b""c",d\n"не закрыта,1\n')
    testdata = os.path.join(ROOT, "src", "xlsx", "testdata")
    for name in ("openpyxl.xlsx", "prefixed.xlsx", "fallback.xlsx", "far_column.xlsx"):
        path = os.path.join(testdata, name)
        with open(path, "rb") as f:
            seed("xlsx_workbook", f.read())
        with zipfile.ZipFile(path) as z:
            names = set(z.namelist())
            def part(n):
                return z.read(n) if n in names else b""
            parts = [part("xl/workbook.xml"), part("xl/_rels/workbook.xml.rels"),
                     part("xl/sharedStrings.xml")]
            for n in sorted(names):
                if n.startswith("xl/worksheets/") and n.endswith(".xml"):
                    parts += [n, z.read(n)]
            seed("xlsx_parts", fdp_strings(*parts))


# ---- sounds and configuration ----

def sox_seeds():
    # The first two bytes (from the end) say: not sealed, not behind our own header.
    tail = b"\x00\x00"
    for args in (["-r", "8000", "-c", "1", "-b", "16"], ["-r", "8000", "-c", "2", "-b", "16"],
                 ["-r", "44100", "-c", "1", "-b", "16"], ["-r", "8000", "-c", "1", "-b", "8"],
                 ["-r", "8000", "-c", "1", "-e", "u-law"]):
        out = subprocess.run(["sox", "-q", "-n", *args, "-t", "wav", "-", "synth", "0.02",
                              "sine", "440"], check=True, capture_output=True).stdout
        seed("audio_wav", out + tail)
    seed("audio_wav", b"\x10\x20" * 50 + b"\x01\x01")  # raw audio behind our header, sealed


def config_seeds():
    testdata = os.path.join(ROOT, "src", "store", "testdata")
    for name in sorted(os.listdir(testdata)):
        if name.endswith(".json"):
            with open(os.path.join(testdata, name), "rb") as f:
                seed("store_config", f.read())
    seed("store_config", "{}")
    seed("store_config", '{"Extensions":[{"number":"101","name":"Офис"}],"ext_from":100,'
                         '"ext_to":199,"backup_key":null,"modems":null}')


def refer_seeds():
    """Refer-To values as phones send them: blind to a number, and attended with the Replaces of
    RFC 5589's examples (percent-encoded, and once with the literal ";" some phones write)."""
    for value in (
        "<sip:102@192.168.1.10>",
        "sip:500@pbx.example.com",
        '"Reception" <sip:101@10.0.0.1:5060;user=phone;transport=udp>',
        "<tel:+74951234567>",
        "<sip:+7 (495) 123-45-67@10.0.0.1>",
        "<sips:transfertarget@chicago.example.com?Replaces=090459243588173445%3Bto-tag%3D7553452"
        "%3Bfrom-tag%3D31431>",
        "<sip:103@10.0.0.1?Replaces=3c2a7f10b1%40192.168.1.21%3Bto-tag%3Dx7kq2%3Bfrom-tag%3D8f2a"
        "&Require=replaces>",
        "<sip:103@10.0.0.1?Replaces=3c2a7f10b1@192.168.1.21;to-tag=x7kq2;from-tag=8f2a>",
        "<sip:10.0.0.1?Replaces=a+b%3Bto-tag%3D1%3Bfrom-tag%3D2>",
    ):
        seed("pbx_refer", value)


def gsm_seeds():
    """Deliver PDUs that gammu makes (7-bit, UCS-2, 8- and 16-bit references), status reports and
    odd senders by hand; USSD answers as networks send them; numbers and texts to send."""
    import datetime
    import gammu

    pdus = []
    when = datetime.datetime(2024, 5, 6, 7, 8, 9)
    for entry, text, unicode in (("Text", "Hello", False), ("Text", "Привет", True),
                                 ("ConcatenatedTextLong", "Long text " * 20, False),
                                 ("ConcatenatedTextLong16bit", "Длинный текст " * 8, True),
                                 ("ConcatenatedTextLong", "Mixed € {x} " * 16, False)):
        info = {"Class": -1, "Unicode": unicode, "Entries": [{"ID": entry, "Buffer": text}]}
        for part in gammu.EncodeSMS(info)[:2]:
            part["Type"] = "Deliver"
            part["SMSC"] = {"Number": "+79168999100"}
            part["Number"] = "+79161234567"
            part["DateTime"] = when
            pdus.append(gammu.EncodePDU(part, Layout="Deliver"))
    pdus += [bytes.fromhex(h) for h in (
        "00062A0B919761214365F7425060708090214250607080952141",        # status report
        "00040DD0C272999D76970100004250607080908A05E8329BFD06",        # alphanumeric sender
        "000405811A00FB00F44250607080902103414243",                    # 8-bit data
        "00440B919761214365F700084250607080902114110102000000030901020804001005040703"
        "0416",                                                         # several header elements
        "0011000B919761214365F70000AA0161",                            # a submit
    )]
    for pdu in pdus:
        seed("gsm_decode", pdu)
    seed("gsm_decode", "h 07919761989901F0040B919761214365F70000425060708090210AE8329BFD4697D9EC37\r\n")
    seed("gsm_decode", "h0G")

    # Answer text, then the hexadecimal flag and the scheme (taken from the end).
    for text, hexflag, scheme in ((b"AA180C3602", 0, 15), (b"AA18ACA68A8D00", 0, 15),
                                  (b"04110430043B0430043D0441", 0, 0x48),
                                  (b"727504110430043B", 0, 0x11), ("Баланс 100 р.".encode(), 0, 15),
                                  ("Баланс".encode("utf-16-be"), 1, 0x44),
                                  (b"Hello world", 1, 0x44), (b"\x1b\xc5\x46", 1, 15)):
        seed("gsm_ussd", text + bytes([hexflag, scheme]))

    # Number, then the text, then the reference, UCS-2 flag and report flag (taken from the end).
    for number, text, ref, ucs2, report in (("+79161234567", "Hello", 1, 0, 0),
                                            ("8 (916) 123-45-67", "Привет", 2, 0, 1),
                                            ("0079161234567", "x" * 161, 3, 0, 0),
                                            ("+12345", "€" * 81, 4, 0, 1),
                                            ("*100#", "Ж" * 66 + "😀" + "ы" * 10, 5, 0, 0),
                                            ("+12345", "abc", 6, 1, 0), ("12a", "a", 7, 0, 0)):
        seed("gsm_submit", fdp_strings(number) + text.encode() + bytes([ref, ucs2, report]))


def translation_seeds():
    """Texts as the exchange writes them: the dictionary's own keys, pictograms and bullets in
    front, messages joined by every separator, templates with Russian and other parts, white
    space around, and broken UTF-8."""
    import json
    with open(os.path.join(ROOT, "src", "i18n", "hy.json"), encoding="utf-8") as f:
        keys = list(json.load(f))
    for key in keys[:12]:
        seed("i18n_to", key)
    for value in (
        "  \u26d4 Orbalt остановлен\n",
        "Запуск Orbalt 1.9.2, данные: /var/lib/orbalt",
        "\u26a0 звук «Привет»: время ожидания истекло",
        "Очередь «Продажи»: 101 ждал 30 с, никто не ответил",
        "\u2714 Телефон 101 в сети: 10.0.0.5:5060 (Yealink) · ok",
        "клиенты: чат: заявки: не удалось открыть SIP-порт 5060: адрес занят",
        "Ошибка. Что-то другое, ещё — и так\nдалее",
        "• 101 → 79001234567: номер в чёрном списке",
        "{} {} {}",
        "«(\"Сохранено\")»",
        "abc 123",
    ):
        seed("i18n_to", value)
    seed("i18n_to", b"\xd0\xff\xd0\x96 \xd0\xb1\xd0\xb8\xd1\x82")


def http_seeds():
    """Request targets as browsers and curl write them (escaped by urllib.parse), and Cookie
    headers as http.cookies writes them."""
    import http.cookies
    from urllib.parse import quote, urlencode
    for target in (
        "/",
        "/api/ping",
        "/api/audit?" + urlencode({"q": "вход в панель", "limit": "500"}),
        "/api/cdr?" + urlencode({"from": "2024-01-01", "to": "2024-01-31", "q": "+7 (495) 123"}),
        "/" + quote("записи/2024-01-01/вызов 1.wav"),
        "/op/?x=1&x=2&flag&=empty#frag",
        "http://127.0.0.1:1995/api/session?a=b",
        "/a%zz?bad=%zz&good=1",
        "/a;b?c=d;e",
    ):
        seed("http_decode", target)
    jar = http.cookies.SimpleCookie()
    jar["orbalt_session"] = "0123456789abcdef0123456789abcdef0123456789abcdef"
    jar["lang"] = "hy"
    jar["quoted"] = "a b,c"
    seed("http_decode", jar.output(header="", sep=";").strip())
    seed("http_decode", 'orbalt_session="abc"; bad name=1; x=y\\z; =empty; lone')


def ipguard_seeds():
    # A rule and an address to try it on, then mode 0; bans.json as it is, then mode 1.
    rules = [
        ("192.168.1.0/24", "192.168.1.77"), ("192.168.1.5/24", "192.168.2.1"),
        ("fd00::/8", "fd12::1"), ("10.0.0.0/8", "::ffff:10.1.2.3"),
        ("192.168.1.*", "192.168.1.200"), ("10.*.5.*", "10.1.200.3"), ("10.*.5.*", "10.9.5.9"),
        ("1.2.3.0*", "1.2.3.0"), ("192.168.*", "192.168.0.1"),
        ("192.168.1.50-192.168.1.10", "192.168.1.20"), ("fe80::1-fe80::9", "fe80::2"),
        ("-10.0.0.1", "10.0.0.1"), (" 10.0.0.7 ", "10.0.0.7"), ("::1", "::1"),
        ("2001:db8::1", "2001:0db8:0:0:0:0:0:1"), ("", ""), ("300.1.1.1", "1.1.1.1"),
        ("1.2.3.4/33", "1.2.3.4"), ("::/0", "::"), ("0.0.0.0/0", "255.255.255.255"),
    ]
    for rule, address in rules:
        seed("ipguard_rules", fdp_strings(rule, address) + b"\x00")
    t = "2026-12-13T10:00:00+04:00"
    tables = [
        [],
        [{"ip": "10.0.0.7", "since": t, "until": "0001-01-01T00:00:00Z",
          "reason": "заблокирован администратором", "manual": True}],
        [{"ip": "203.0.113.9", "since": "2026-12-13T09:58:00.123456789+04:00",
          "until": "2026-12-13T10:58:00.123456789+04:00", "reason": "5 неверных паролей (SIP 101)",
          "manual": False},
         {"ip": "2001:db8::7", "since": t, "until": "2026-12-13T09:00:00+04:00",
          "reason": "ended", "manual": False},
         {"ip": "::ffff:10.0.0.8", "since": t, "until": "0001-01-01T00:00:00Z", "reason": "",
          "manual": True},
         {"ip": "10.0.0.7", "since": t, "until": "0001-01-01T00:00:00Z", "reason": "first"},
         {"ip": "10.0.0.7", "since": "2026-12-12T10:00:00Z", "until": "0001-01-01T00:00:00Z",
          "reason": "second"}],
    ]
    for table in tables:
        seed("ipguard_rules", json.dumps(table, ensure_ascii=False, indent=1).encode() + b"\x01")
    seed("ipguard_rules", b'{"ip":"10.0.0.7"}\x01')
    seed("ipguard_rules", b'[{"IP":"10.0.0.7","Since":"not a time"}]\x01')


def range_seeds():
    # Eight bytes of content size (little-endian), then the field.
    for size, field in ((1000, "bytes=0-43"), (1000, "bytes=40-47"), (3, "bytes=-500"),
                        (100, "bytes=0-3,10-11"), (100, "bytes=0-9,5-14"), (5, "bytes=9-"),
                        (115200044, "bytes=57600000-"), (1000, "Bytes= 1-2 ,, -3"),
                        (0, "bytes=0-0"), (1000, "Sun, 06 Nov 1994 08:49:37 GMT"),
                        (1000, "Sunday, 06-Nov-94 08:49:37 GMT"), (1000, "Sun Nov  6 08:49:37 1994")):
        seed("app_range", struct.pack("<q", size) + field.encode())


def multipart_seeds():
    import urllib3
    forms = (
        {"name": "Приветствие", "file": ("hello.wav", b"RIFF\x24\x00\x00\x00WAVE" + bytes(64), "audio/wav")},
        {"file": ("Клиенты.csv", "Телефон;Имя\r\n+37491000001;Анна\r\n".encode(), "text/csv")},
        {"file": ("C:\\fakepath\\a.xlsx", b"PK\x03\x04" + b"\r\n--b0undar" * 3, "application/octet-stream"),
         "other": ("b.txt", b"skipped", "text/plain")},
        {"empty": ""},
    )
    for fields in forms:
        body, _ = urllib3.encode_multipart_formdata(fields, boundary="b0undary")
        for step in (0, 6):
            seed("app_multipart", bytes([step]) + body)
    seed("app_multipart", b"\x00preamble\r\n--b0undary  \r\nContent-Disposition: form-data; name=file; "
         b"filename*=UTF-8''%D0%90.wav\r\n\r\nx\r\n--b0undary--\r\nepilogue")


def filename_seeds():
    # Names as browsers and file managers send them, and ones that reach the length limits.
    for name in ("report.pdf", "C:\\Users\\Анна\\Documents\\Отчёт за май.docx", "/home/anna/scan 1.png",
                 "a<b>:c?.txt", "...", " ", "_", "C:", "dir/sub/", ".meta.json", "..\\..\\x",
                 "x" * 200 + ".docx", "я" * 130 + ".pdf", "n" * 100 + "." + "e" * 40,
                 "b" * 109 + " " + "c" * 30, "bad\udcff\udcfe.txt"):
        seed("app_filename", name.encode("utf-8", "surrogateescape"))



# ---- WebSocket: frames as a browser sends them ----

def ws_seeds():
    from websockets.frames import Frame, Opcode, Close

    def frames(*fs):
        return b"".join(f.serialize(mask=True, extensions=[]) for f in fs)

    seed("ws_frame", frames(Frame(Opcode.TEXT, b'{"cmd":"call","number":"102"}')))
    seed("ws_frame", frames(Frame(Opcode.BINARY, bytes(320))))
    seed("ws_frame", frames(Frame(Opcode.TEXT, b'{"cmd":', fin=False), Frame(Opcode.PING, b"p"),
                            Frame(Opcode.CONT, b'"dtmf",', fin=False), Frame(Opcode.CONT, b'"digits":"1"}')))
    seed("ws_frame", frames(Frame(Opcode.TEXT, b"unfinished", fin=False), Frame(Opcode.BINARY, bytes(40))))
    seed("ws_frame", frames(Frame(Opcode.CONT, b"alone")))
    seed("ws_frame", frames(Frame(Opcode.BINARY, bytes(200))))  # the 16-bit length form
    seed("ws_frame", frames(Frame(Opcode.PONG, b""), Frame(Opcode.CLOSE, Close(1000, "bye").serialize())))
    # A 64-bit length far past the limit, and an unmasked frame.
    seed("ws_frame", b"\x82\xff" + (1 << 62).to_bytes(8, "big") + b"abcd")
    seed("ws_frame", b"\x81\x02hi")

def main():
    # Inputs that once failed ("crash-*") stay: they are the regression cases.
    for target in ("sip_message", "sip_sdp", "sip_digest", "rtp_packet", "vault_stream",
                   "vault_line", "xlsx_csv", "xlsx_workbook", "xlsx_parts", "audio_wav",
                   "store_config", "pbx_refer", "gsm_decode", "gsm_ussd", "gsm_submit",
                   "i18n_to", "http_decode", "ipguard_rules", "app_range", "app_multipart", "app_filename"):
        folder = os.path.join(HERE, "corpus", target)
        for name in os.listdir(folder) if os.path.isdir(folder) else []:
            if not name.startswith("crash-"):
                os.remove(os.path.join(folder, name))
    sip_seeds()
    rtp_seeds()
    vault_seeds()
    xlsx_seeds()
    sox_seeds()
    config_seeds()
    refer_seeds()
    gsm_seeds()
    translation_seeds()
    http_seeds()
    ipguard_seeds()
    range_seeds()
    multipart_seeds()
    filename_seeds()
    ws_seeds()


if __name__ == "__main__":
    main()
