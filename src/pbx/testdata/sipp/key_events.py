"""Writes a capture of telephone events (RFC 4733) for SIPp's play_pcap_audio.

usage: key_events.py OUT.pcap KEYS [PT]

Each key is pressed for 100 ms: an event packet every 20 ms with the same timestamp (the
event's start), the marker on the first, then three end packets, as providers send them. The
presses are 300 ms apart. SIPp puts its own addresses and ports into the packets.
"""
import struct
import sys

CODES = {**{str(d): d for d in range(10)}, "*": 10, "#": 11, "A": 12, "B": 13, "C": 14, "D": 15}


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def frame(payload):
    udp = struct.pack("!HHHH", 40000, 40002, 8 + len(payload), 0) + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0x4000, 64, 17, 0,
                     bytes([127, 0, 0, 1]), bytes([127, 0, 0, 1]))
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    return b"\0" * 12 + b"\x08\x00" + ip + udp


def main():
    out, keys = sys.argv[1], sys.argv[2]
    pt = int(sys.argv[3]) if len(sys.argv) > 3 else 101
    packets = []  # (microseconds, rtp packet)
    seq, ssrc, at, ts = 1000, 0x4F52424C, 0, 16000
    for key in keys:
        code = CODES[key]
        sends = [(n * 20_000, False, 160 * (n + 1), n == 0) for n in range(5)]
        sends += [(100_000 + n * 20_000, True, 800, False) for n in range(3)]
        for offset, end, duration, marker in sends:
            head = struct.pack("!BBHII", 0x80, (0x80 if marker else 0) | pt, seq, ts, ssrc)
            body = struct.pack("!BBH", code, (0x80 if end else 0) | 10, duration)
            packets.append((at + offset, head + body))
            seq += 1
        at += 300_000
        ts += 2400
    with open(out, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for micros, rtp in packets:
            data = frame(rtp)
            f.write(struct.pack("<IIII", 1_700_000_000 + micros // 1_000_000, micros % 1_000_000, len(data), len(data)))
            f.write(data)


if __name__ == "__main__":
    main()
