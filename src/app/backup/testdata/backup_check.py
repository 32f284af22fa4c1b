#!/usr/bin/python3
"""Reads a backup from outside: the password container opened with Python's cryptography
package, the ZIP archive inside with Python's zipfile, written from their description alone.

Usage: backup_check.py DIR

DIR/check.json holds "password" (hex of its UTF-8 bytes), "backup" (the copy's path) and either
"entries", the archive's exact content in order ({"name", "method" 0 or 8, "mtime" in Unix
seconds, "plain": a file of DIR with the expected content}), or "count", the number of entries
(each then read to its end). Prints "ok" and exits 0 when everything matched.
"""

import hashlib
import io
import json
import os
import sys
import time
import zipfile

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

sys.dont_write_bytecode = True  # nothing is left beside the scripts in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "..", "vault", "testdata"))
from format_check import check, open_stream, run  # noqa: E402


def open_backup(password, data):
    check(data[:8] == b"oRLTbak1", "container signature")
    count = int.from_bytes(data[24:28], "big")
    key = hashlib.pbkdf2_hmac("sha256", password, data[8:24], count, 32)
    return open_stream(AESGCM(key), data[28:])


def main(root):
    with open(os.path.join(root, "check.json"), encoding="utf-8") as f:
        want = json.load(f)
    with open(want["backup"], "rb") as f:
        plain = open_backup(bytes.fromhex(want["password"]), f.read())
    z = zipfile.ZipFile(io.BytesIO(plain))
    check(z.testzip() is None, "damaged entry")
    infos = z.infolist()
    if "count" in want:
        check(len(infos) == want["count"], "%d entries, want %d" % (len(infos), want["count"]))
        check(len({i.filename for i in infos}) == len(infos), "repeated names")
        return
    names = [i.filename for i in infos]
    check(names == [e["name"] for e in want["entries"]], "names %r" % names)
    for info, e in zip(infos, want["entries"]):
        check(info.flag_bits & 0x800 or info.filename.isascii(), "%s without the UTF-8 flag" % e["name"])
        check(info.compress_type == e["method"], "%s: method %d" % (e["name"], info.compress_type))
        t = time.localtime(e["mtime"])
        dos = (t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec // 2 * 2)
        check(info.date_time == dos, "%s: time %r, want %r" % (e["name"], info.date_time, dos))
        with open(os.path.join(root, e["plain"]), "rb") as f:
            check(z.read(info) == f.read(), "%s: content" % e["name"])


if __name__ == "__main__":
    run(main)
