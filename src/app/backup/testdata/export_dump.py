#!/usr/bin/python3
"""Reads an export from outside: the password container opened with Python's cryptography
package, the ZIP archive inside with Python's zipfile.

Usage: export_dump.py PASSWORD_HEX FILE

Prints one JSON object: "entries", the archive's entries in order, each {"name", "method",
"date_time"}, and "texts", the content of every entry whose name ends in ".json", by name.
"""

import json
import os
import sys
import zipfile
import io

sys.dont_write_bytecode = True  # nothing is left beside the scripts in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from backup_check import open_backup  # noqa: E402


def main(password_hex, path):
    with open(path, "rb") as f:
        plain = open_backup(bytes.fromhex(password_hex), f.read())
    z = zipfile.ZipFile(io.BytesIO(plain))
    if z.testzip() is not None:
        raise SystemExit("damaged entry")
    out = {"entries": [], "texts": {}}
    for info in z.infolist():
        out["entries"].append({"name": info.filename, "method": info.compress_type,
                               "date_time": list(info.date_time)})
        if info.filename.endswith(".json"):
            out["texts"][info.filename] = z.read(info).decode("utf-8")
    print(json.dumps(out, ensure_ascii=False))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
