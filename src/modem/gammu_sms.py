#!/usr/bin/python3
"""PDUs for the modem driver's tests, made and read by python-gammu, an independent implementation.

  gammu_sms.py deliver NUMBER HEXTEXT
      prints the SMS-DELIVER PDUs (with a service centre) that carry the text from NUMBER, one a
      line; HEXTEXT is the text's UTF-8 in hexadecimal; a long text becomes concatenated parts
      with an 8-bit reference, and a text outside the GSM alphabet goes as UCS-2.
  gammu_sms.py submit HEX...
      prints one JSON line for every SMS-SUBMIT PDU given (with its service-centre octet):
      {"number", "text", "ref", "part", "parts"}, the last three -1, 1, 1 without a header.
"""

import datetime
import json
import sys

import gammu

GSM = set("@£$¥èéùìòÇ\nØø\rÅåΔ_ΦΓΛΩΠΨΣΘΞÆæßÉ !\"#¤%&'()*+,-./0123456789:;<=>?¡"
          "ABCDEFGHIJKLMNOPQRSTUVWXYZÄÖÑÜ§¿abcdefghijklmnopqrstuvwxyzäöñüà")


def deliver(number, text):
    unicode = any(c not in GSM for c in text)
    info = {"Class": -1, "Unicode": unicode,
            "Entries": [{"ID": "ConcatenatedTextLong", "Buffer": text}]}
    when = datetime.datetime(2024, 5, 6, 7, 8, 9)
    for p in gammu.EncodeSMS(info):
        p["Type"] = "Deliver"  # else gammu keeps the SMS-SUBMIT type octet in the deliver layout
        p["SMSC"] = {"Number": "+79168999100"}
        p["Number"] = number
        p["DateTime"] = when
        print(gammu.EncodePDU(p, Layout="Deliver").hex().upper())


def submit(pdus):
    for h in pdus:
        p = gammu.DecodePDU(bytes.fromhex(h), SMSC=True)
        if p["Type"] != "Submit":
            raise SystemExit("not a submit: " + p["Type"])
        udh = p["UDH"]
        concatenated = udh["Type"] == "ConcatenatedMessages"
        print(json.dumps({
            "number": p["Number"],
            "text": p["Text"],
            "ref": udh["ID8bit"] if concatenated else -1,
            "part": udh["PartNumber"] if concatenated else 1,
            "parts": udh["AllParts"] if concatenated else 1,
        }, ensure_ascii=False))


def main():
    if sys.argv[1] == "deliver":
        deliver(sys.argv[2], bytes.fromhex(sys.argv[3]).decode("utf-8"))
    elif sys.argv[1] == "submit":
        submit(sys.argv[2:])
    else:
        raise SystemExit("usage: gammu_sms.py deliver NUMBER HEXTEXT | submit HEX...")


main()
