#!/usr/bin/python3
"""Cross-check of the exchange's SMS PDUs against python-gammu, an independent implementation.

Usage: gammu_check.py DIR

Reads DIR/ours.json, a list of messages that the exchange encoded for sending:
  {"number": ..., "text": ..., "ucs2": bool, "ref": int, "parts": [hex, ...]}
and checks that gammu reads every part as an SMS-SUBMIT to that number with that coding, the
same concatenation reference on every part, parts numbered 1..N of N, and texts that join to
the whole text. Then writes DIR/theirs.json for the exchange to read:
  {"deliver": [{"number", "text", "ref", "bits", "parts": [{"hex", "text", "seq", "total",
                "ref"}]}],
   "status": {"hex", "number", "mr", "status"}}
with SMS-DELIVER PDUs that gammu made, and a status report built by hand with gammu's reading.
Prints "ok" and exits 0 when everything matched; prints the problems and exits 1 otherwise.
"""

import datetime
import json
import os
import sys

import gammu

problems = []


def check(cond, what):
    if not cond:
        problems.append(what)


EXTENSION = set("\f^{}\\[~]|€")


def gsm_text(text):
    """gammu turns TP-UDL septets into as many characters, so a part with k escaped characters
    reads k characters past its end: the text is the longest prefix that explains the rest."""
    for k in range(len(text) + 1):
        prefix = text[:len(text) - k]
        if sum(c in EXTENSION for c in prefix) == k:
            return prefix
    return text


def check_ours(messages):
    for i, m in enumerate(messages):
        name = "message %d (%r...)" % (i, m["text"][:20])
        parts = [gammu.DecodePDU(bytes.fromhex(h), SMSC=True) for h in m["parts"]]
        coding = "Unicode_No_Compression" if m["ucs2"] else "Default_No_Compression"
        single = len(parts) == 1
        for n, p in enumerate(parts, 1):
            where = "%s part %d" % (name, n)
            check(p["Type"] == "Submit", where + ": type " + p["Type"])
            check(p["Number"] == m["number"], where + ": number " + p["Number"])
            check(p["Coding"] == coding, where + ": coding " + p["Coding"])
            udh = p["UDH"]
            if single:
                check(udh["Type"] == "NoUDH", where + ": header " + udh["Type"])
            else:
                check(udh["Type"] == "ConcatenatedMessages", where + ": header " + udh["Type"])
                check(udh["ID8bit"] == m["ref"], where + ": reference %d" % udh["ID8bit"])
                check(udh["PartNumber"] == n, where + ": part %d" % udh["PartNumber"])
                check(udh["AllParts"] == len(parts), where + ": total %d" % udh["AllParts"])
        texts = [p["Text"] if m["ucs2"] else gsm_text(p["Text"]) for p in parts]
        text = "".join(texts)
        check(text == m["text"], name + ": text %r" % text[:80])


def deliver_parts(text, unicode, entry, number):
    info = {"Class": -1, "Unicode": unicode, "Entries": [{"ID": entry, "Buffer": text}]}
    out = []
    when = datetime.datetime(2024, 5, 6, 7, 8, 9)
    for p in gammu.EncodeSMS(info):
        p["Type"] = "Deliver"  # else gammu keeps the SMS-SUBMIT type octet in the deliver layout
        p["SMSC"] = {"Number": "+79168999100"}
        p["Number"] = number
        p["DateTime"] = when
        udh = p["UDH"]
        out.append({
            "hex": gammu.EncodePDU(p, Layout="Deliver").hex().upper(),
            "text": p["Text"],
            "seq": udh["PartNumber"],
            "total": udh["AllParts"],
            "ref": udh["ID16bit"] if entry.endswith("16bit") else udh["ID8bit"],
        })
        when += datetime.timedelta(seconds=1)
    return out


def make_theirs():
    latin = "Hello, this is a long message from the network. " * 9
    cyrillic = "Здравствуйте! Ваш баланс 100 рублей. " * 6
    cases = []
    for entry in ("ConcatenatedTextLong", "ConcatenatedTextLong16bit"):
        for text, unicode in ((latin, False), (cyrillic, True), (latin, True)):
            number = "+79161234567"
            parts = deliver_parts(text, unicode, entry, number)
            cases.append({"number": number, "text": text, "parts": parts,
                          "ref": parts[0]["ref"], "bits": 16 if entry.endswith("16bit") else 8})
    # A status report for message reference 0x2A to +79161234567, status 0x41 (failed).
    status_hex = "00062A0B919761214365F7" + "42506070809021" + "42506070809521" + "41"
    s = gammu.DecodePDU(bytes.fromhex(status_hex), SMSC=True)
    check(s["Type"] == "Status_Report", "status report: type " + s["Type"])
    status = {"hex": status_hex, "number": s["Number"], "mr": s["MessageReference"],
              "status": s["DeliveryStatus"]}
    return {"deliver": cases, "status": status}


def main():
    folder = sys.argv[1]
    with open(os.path.join(folder, "ours.json"), encoding="utf-8") as f:
        check_ours(json.load(f))
    theirs = make_theirs()
    with open(os.path.join(folder, "theirs.json"), "w", encoding="utf-8") as f:
        json.dump(theirs, f, ensure_ascii=False)
    if problems:
        print("\n".join(problems))
        sys.exit(1)
    print("ok")


main()
