#!/usr/bin/python3
"""Independent check of the encrypted data formats, written from their description alone.

Usage: format_check.py DIR

Reads DIR/key.hex, checks every DIR/ours/stream-*.bin against DIR/ours/plain-*.bin and every
sealed line of DIR/ours/lines.txt against DIR/ours/lines.hex, checks DIR/ours/pbkdf2.txt, then
writes streams and sealed lines of its own into DIR/theirs for the other side to read.
Prints "ok" and exits 0 when everything matched; prints the problem and exits 1 otherwise.
"""

import base64
import hashlib
import os
import re
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

SIGNATURE = b"oRLTv1s\x00"
CHUNK = 65536
SEALED = CHUNK + 16


class Mismatch(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Mismatch(what)


def open_stream(aead, data):
    check(data[:8] == SIGNATURE, "signature")
    prefix = data[8:16]
    body = data[16:]
    chunks = [body[i:i + SEALED] for i in range(0, len(body), SEALED)] or [b""]
    out = []
    for i, chunk in enumerate(chunks):
        last = i == len(chunks) - 1
        check(len(chunk) >= 16, "chunk %d shorter than its tag" % i)
        if not last:
            check(len(chunk) == SEALED, "chunk %d not full" % i)
        nonce = prefix + i.to_bytes(4, "big")
        out.append(aead.decrypt(nonce, chunk, b"\x01" if last else b"\x00"))
    plain = b"".join(out)
    expected_size = 16 + len(plain) + 16 * max(1, -(-len(plain) // CHUNK))
    check(len(data) == expected_size, "stream size %d, want %d" % (len(data), expected_size))
    # A plaintext that is a multiple of the chunk ends with a full last chunk, never an empty one.
    if plain:
        check(len(out[-1]) > 0, "empty last chunk after full ones")
    return plain


def seal_stream(aead, plain):
    prefix = os.urandom(8)
    pieces = [plain[i:i + CHUNK] for i in range(0, len(plain), CHUNK)] or [b""]
    out = [SIGNATURE, prefix]
    for i, piece in enumerate(pieces):
        last = i == len(pieces) - 1
        out.append(aead.encrypt(prefix + i.to_bytes(4, "big"), piece, b"\x01" if last else b"\x00"))
    return b"".join(out)


def check_files(folder, prefix, open_file):
    """Opens every folder/PREFIX-NAME with open_file and compares it with folder/plain-NAME."""
    names = sorted(n for n in os.listdir(folder) if n.startswith(prefix))
    check(names, "no %s files to check" % prefix)
    for name in names:
        with open(os.path.join(folder, name), "rb") as f:
            data = f.read()
        with open(os.path.join(folder, "plain-" + name[len(prefix):]), "rb") as f:
            want = f.read()
        try:
            got = open_file(data)
        except Mismatch as e:
            raise Mismatch("%s: %s" % (name, e))
        check(got == want, "%s: plaintext differs" % name)


def b64raw_decode(text):
    check(re.fullmatch(r"[A-Za-z0-9+/]*", text) is not None, "line alphabet or padding: %r" % text)
    return base64.b64decode(text + "=" * (-len(text) % 4), validate=True)


def open_line(aead, line):
    check(line.startswith("~"), "line without ~")
    raw = b64raw_decode(line[1:])
    check(len(raw) >= 28, "sealed line too short")
    return aead.decrypt(raw[:12], raw[12:], b"line")


def seal_line(aead, plain):
    nonce = os.urandom(12)
    raw = nonce + aead.encrypt(nonce, plain, b"line")
    return "~" + base64.b64encode(raw).decode().rstrip("=")


def pattern(n, seed):
    x = (seed * 2654435761 + 1) & 0xFFFFFFFF
    out = bytearray(n)
    for i in range(n):
        x = (x * 1664525 + 1013904223) & 0xFFFFFFFF
        out[i] = x >> 24
    return bytes(out)


def main(root):
    with open(os.path.join(root, "key.hex")) as f:
        aead = AESGCM(bytes.fromhex(f.read().strip()))
    ours = os.path.join(root, "ours")
    theirs = os.path.join(root, "theirs")
    os.makedirs(theirs, exist_ok=True)

    check_files(ours, "stream-", lambda data: open_stream(aead, data))

    with open(os.path.join(ours, "lines.txt")) as f:
        sealed = f.read().split("\n")[:-1]
    with open(os.path.join(ours, "lines.hex")) as f:
        plain = [bytes.fromhex(h) for h in f.read().split("\n")[:-1]]
    check(len(sealed) == len(plain) and sealed, "line counts")
    for s, p in zip(sealed, plain):
        check(open_line(aead, s) == p, "sealed line differs: %r" % s)
        check(len(s) == 1 + -(-(28 + len(p)) * 4 // 3), "sealed line length %d" % len(s))

    with open(os.path.join(ours, "pbkdf2.txt")) as f:
        for row in f.read().split("\n")[:-1]:
            password, salt, count, length, result = row.split(" ")
            want = hashlib.pbkdf2_hmac("sha256", bytes.fromhex(password), bytes.fromhex(salt),
                                       max(int(count), 1), int(length))
            check(want.hex() == result, "PBKDF2 %s" % row)

    for n in (0, 5, CHUNK, CHUNK + 1, 3 * CHUNK + 7):
        data = pattern(n, n + 7)
        with open(os.path.join(theirs, "plain-%d.bin" % n), "wb") as f:
            f.write(data)
        with open(os.path.join(theirs, "stream-%d.bin" % n), "wb") as f:
            f.write(seal_stream(aead, data))
    lines = [b"", b"x", "журнал ☎".encode(), pattern(300, 3)]
    with open(os.path.join(theirs, "lines.txt"), "w") as f:
        f.write("".join(seal_line(aead, p) + "\n" for p in lines))
    with open(os.path.join(theirs, "lines.hex"), "w") as f:
        f.write("".join(p.hex() + "\n" for p in lines))


def run(main):
    """Runs main on the folder named on the command line; prints "ok", or the mismatch."""
    try:
        main(sys.argv[1])
    except Exception as e:  # any failure, decryption included, is a mismatch of the formats
        print("mismatch: %s: %s" % (type(e).__name__, e))
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    run(main)
