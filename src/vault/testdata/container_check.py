#!/usr/bin/python3
"""Independent check of the password-keyed container and the data key file, written from their
description alone.

Usage: container_check.py DIR

Reads DIR/password.hex (the password's UTF-8 bytes), DIR/datakey.hex and the machine secret
DIR/machine/secret. Checks every container DIR/ours/backup-*.bin against DIR/ours/plain-*.bin, and the key
file DIR/ours/data/key.dat with its copy: exact layout, the password-wrapped key and the key
protected under the machine secret. Then writes a container and a key file of its own into
DIR/theirs for the other side to open. Prints "ok" and exits 0 when everything matched; prints
the problem and exits 1 otherwise.
"""

import base64
import hashlib
import json
import os
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

sys.dont_write_bytecode = True  # nothing is left beside the scripts in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from format_check import (  # noqa: E402
    check, check_files, open_stream, pattern, run, seal_stream)

BACKUP_SIGNATURE = b"oRLTbak1"
# The program's fixed optional entropy of the machine protection (34 bytes).
ENTROPY = b"Calmora Orbalt: data key, machine."
MIN_ITER, MAX_ITER = 1000, 10000000


def derive(password, salt, count):
    return hashlib.pbkdf2_hmac("sha256", password, salt, count, 32)


def b64(data):
    return base64.b64encode(data).decode()


def unb64(text):
    raw = base64.b64decode(text, validate=True)
    check(b64(raw) == text, "Base64 not in its padded standard form: %r" % text)
    return raw


def open_backup(password, data):
    check(len(data) >= 28 and data[:8] == BACKUP_SIGNATURE, "container signature")
    salt = data[8:24]
    count = int.from_bytes(data[24:28], "big")
    check(MIN_ITER <= count <= MAX_ITER, "iteration count %d" % count)
    return open_stream(AESGCM(derive(password, salt, count)), data[28:])


def protect(secret, data):
    nonce = os.urandom(12)
    return b"\x01" + nonce + AESGCM(secret).encrypt(nonce, data, ENTROPY)


def unprotect(secret, blob):
    check(len(blob) >= 29 and blob[0] == 1, "protected blob header")
    return AESGCM(secret).decrypt(blob[1:13], blob[13:], ENTROPY)


def wrap(password, key, salt, count):
    nonce = os.urandom(12)
    ct = nonce + AESGCM(derive(password, salt, count)).encrypt(nonce, key, b"wrap")
    return {"salt": b64(salt), "iter": count, "ct": b64(ct)}


def check_key_file(root, password, data_key, secret):
    folder = os.path.join(root, "ours", "data")
    with open(os.path.join(folder, "key.dat"), "rb") as f:
        text = f.read().decode()
    with open(os.path.join(folder, "key.dat.bak"), "rb") as f:
        check(f.read().decode() == text, "the copy differs from key.dat")
    record = json.loads(text, object_pairs_hook=lambda pairs: pairs)
    check([k for k, _ in record] == ["v", "dpapi", "wrap", "ui_port"], "key order %r" % record)
    fields = dict(record)
    check([k for k, _ in fields["wrap"]] == ["salt", "iter", "ct"], "wrap key order")
    # One space of indentation, ": " after keys, "," between members, no final line feed.
    as_dicts = json.loads(text)
    check(json.dumps(as_dicts, indent=1) == text, "layout of key.dat:\n%s" % text)
    check(fields["v"] == 1, "version")

    check(unprotect(secret, unb64(fields["dpapi"])) == data_key, "protected key")
    w = dict(fields["wrap"])
    ct = unb64(w["ct"])
    check(len(ct) == 60, "wrapped key of %d bytes" % len(ct))
    key = AESGCM(derive(password, unb64(w["salt"]), w["iter"])).decrypt(ct[:12], ct[12:], b"wrap")
    check(key == data_key, "wrapped key")


def main(root):
    with open(os.path.join(root, "password.hex")) as f:
        password = bytes.fromhex(f.read().strip())
    with open(os.path.join(root, "datakey.hex")) as f:
        data_key = bytes.fromhex(f.read().strip())
    with open(os.path.join(root, "machine", "secret"), "rb") as f:
        secret = f.read()
    check(len(secret) == 32, "machine secret of %d bytes" % len(secret))

    ours = os.path.join(root, "ours")
    check_files(ours, "backup-", lambda data: open_backup(password, data))

    check_key_file(root, password, data_key, secret)

    theirs = os.path.join(root, "theirs")
    os.makedirs(os.path.join(theirs, "data"), exist_ok=True)
    plain = pattern(150000, 11)
    salt = os.urandom(16)
    with open(os.path.join(theirs, "plain.bin"), "wb") as f:
        f.write(plain)
    with open(os.path.join(theirs, "backup.orbk"), "wb") as f:
        f.write(BACKUP_SIGNATURE + salt + MIN_ITER.to_bytes(4, "big") +
                seal_stream(AESGCM(derive(password, salt, MIN_ITER)), plain))

    their_key = os.urandom(32)
    record = {"v": 1, "dpapi": b64(protect(secret, their_key)),
              "wrap": wrap(password, their_key, os.urandom(16), MIN_ITER), "ui_port": 1996}
    text = json.dumps(record, indent=1)
    for name in ("key.dat", "key.dat.bak"):
        with open(os.path.join(theirs, "data", name), "w") as f:
            f.write(text)
    with open(os.path.join(theirs, "datakey.hex"), "w") as f:
        f.write(their_key.hex())


if __name__ == "__main__":
    run(main)
