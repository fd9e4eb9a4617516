#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into fuzz/corpus/<target>/.

The seeds are real exchanges: frames with their CRC, in the line-script
notation of fuzz/support/fuzz_line.h (FF FF a literal FF, FF 00 carrier
lost, FF 01 the ESC key, FF 02 our output stalls, FF 03 a stop signal, FF n
n*10 hundredths of silence). Run it again
after changing a seed; the files are small and kept in the repository.
"""
import os
import struct
import sys

SOH, EOT, ACK, CAN, SENDER_READY, RECEIVER_READY = 0x01, 0x04, 0x06, 0x18, 0xAE, 0x43
FCB, RESTART, DATA, ABORT, SKIP, EOF, EOF_ACK, FCB_NAK = range(1, 9)
MAGIC = 2


def crc16(data):
    crc = 0
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def frame(kind, offset=0, block=b"", crc=None):
    head = struct.pack("<HiHHH", kind, offset, len(block), crc16(block) if crc is None else crc, MAGIC)
    return bytes([SOH]) + head + block


def lit(data):
    return bytes(data).replace(b"\xff", b"\xff\xff")


def silence(hsec):
    out = b""
    while hsec > 0:
        n = min(254, max(4, hsec // 10))
        out += bytes([0xFF, n])
        hsec -= n * 10
    return out


HANG_UP = b"\xff\x00"
KEY = b"\xff\x01"
STALL = b"\xff\x02"
SIGNAL = b"\xff\x03"


def stamp(y, mo, d, h, mi, s):
    return ((y - 1980) << 9) | (mo << 5) | d, (h << 11) | (mi << 5) | (s // 2)


# The seeded upload directory of fuzz/support/hostile_dir.h.
PART1 = stamp(2020, 1, 15, 12, 30, 0)
PART2 = stamp(1995, 6, 1, 8, 0, 20)
FULL = stamp(2024, 3, 3, 23, 59, 58)
TARGET = stamp(2022, 2, 2, 2, 2, 4)


def header(name, size, st):
    return ("%s %d %d %d" % (name, size, st[0], st[1])).encode("latin-1")


def body(n, seed=1):
    x, out = seed, bytearray()
    for _ in range(n):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out.append(x >> 24)
    return bytes(out)


def offer_file(name, size, st, content_from=0, content=None, tail=True):
    """The sender's side of one file that the receiver accepts."""
    content = body(size) if content is None else content
    s = lit([SENDER_READY, SENDER_READY]) + silence(100)
    s += lit(frame(FCB, 0, header(name, size, st))) + silence(50)
    pos = content_from
    while pos < size:
        block = content[pos:pos + 8192]
        s += lit(frame(DATA, pos, block))
        pos += len(block)
    if tail:
        s += lit(frame(EOF, size)) + silence(50)
    return s


def receiver_seeds():
    new = stamp(2021, 5, 5, 5, 5, 6)
    seeds = {
        "new_file": offer_file("NEW.TXT", 40, new) + lit([EOT]),
        "two_files": offer_file("A.TXT", 20, new) + offer_file("B.ZIP", 300, new) + lit([EOT]),
        "resume_part1": offer_file("PART1.TXT", 1400, PART1, content_from=1000) + lit([EOT]),
        "skip_full": lit([SENDER_READY]) + silence(100) + lit(frame(FCB, 0, header("full.dat", 300, FULL)))
        + silence(50) + lit([EOT]),
        "link_resume": lit([SENDER_READY]) + silence(100)
        + lit(frame(FCB, 0, header("LINK.TXT", 5000, TARGET))) + silence(50) + lit([EOT]),
        "dangling_link": offer_file("DANGLE.TXT", 10, new),
        "dir_named_like_file": offer_file("DIR.TXT", 10, new),
        "link_dir_path": offer_file("LINKDIR/evil.txt", 10, new),
        "dos_path": offer_file("C:\\DOS\\..\\EVIL.TXT", 10, new),
        "dot_dot": offer_file("..", 10, new),
        "escape_in_name": offer_file("\x9b2J\xe9t\xe9.TXT", 10, new),
        "bad_crc_then_good": lit([SENDER_READY]) + silence(100)
        + lit(frame(FCB, 0, header("C.TXT", 100, new))) + silence(50)
        + lit(frame(DATA, 0, body(100), crc=0x1234)) + silence(250)
        + lit(frame(DATA, 0, body(100))) + lit(frame(EOF, 100)) + silence(50) + lit([EOT]),
        "premature_eof": lit([SENDER_READY]) + silence(100)
        + lit(frame(FCB, 0, header("D.TXT", 100, new))) + silence(50)
        + lit(frame(DATA, 0, body(50))) + lit(frame(EOF, 100)) + silence(2500),
        "carrier_lost_mid_file": offer_file("E.TXT", 2000, new, tail=False)[:-1000] + HANG_UP,
        "keep_off_carrier_lost": offer_file("PART2.ZIP", 9000, PART2, content_from=8192, tail=False)[:-200]
        + HANG_UP,
        "key_abort": offer_file("F.TXT", 1500, new, tail=False)[:-500] + KEY + silence(100),
        "data_flow_timeout": lit([SENDER_READY]) + silence(100)
        + lit(frame(FCB, 0, header("G.TXT", 100, new))) + silence(3000),
        "false_start": lit([SENDER_READY]) + silence(100) + lit(frame(DATA, 0, body(10))),
        "repeated_header": lit([SENDER_READY]) + silence(100) + lit(frame(FCB, 0, header("H.TXT", 9, new)))
        + silence(50) + lit(frame(FCB, 0, header("H.TXT", 9, new))) + lit(frame(DATA, 0, body(9)))
        + lit(frame(EOF, 9)) + silence(50) + lit([EOT]),
        "oversized_lengths": lit([SENDER_READY]) + silence(100)
        + lit(frame(FCB, 0, header("I.TXT", 9, new))[:7] + b"\xff\xff" + frame(FCB, 0, b"x")[9:])
        + silence(100) + lit(frame(FCB, 0, header("I.TXT", 9, new))) + silence(50)
        + lit(frame(DATA, 0, b"")[:7] + b"\x01\x20" + b"\x00\x00\x02\x00") + silence(300),
        "unknown_frames": lit([SENDER_READY]) + silence(100) + lit(frame(9)) + lit(frame(0xFFFF))
        + lit(frame(ABORT)) + lit(frame(FCB, 0, header("J.TXT", 1, new))) + silence(50)
        + lit(frame(ABORT)) + silence(50),
        "signal_mid_file": offer_file("L.TXT", 1500, new, tail=False)[:-500] + SIGNAL + silence(100),
        "stalled_after_file": offer_file("K.TXT", 10, new) + STALL + lit([EOT]),
        "eot_only": lit([EOT]),
        "nothing": b"",
    }
    # The settings byte first: most plain, a few with /K, /F or the terminal.
    settings = {"keep_off_carrier_lost": 1, "key_abort": 2, "two_files": 4, "escape_in_name": 8}
    return {k: bytes([settings.get(k, 0)]) + v for k, v in seeds.items()}


def sender_seeds():
    ready = lit([RECEIVER_READY, RECEIVER_READY]) + silence(150)
    seeds = {
        # size index 1: 100 bytes; 2: 8192; 3: 12000; 0: empty
        "accept_all": (1, ready + lit(frame(RESTART, 0)) + silence(50) + lit(frame(EOF_ACK))),
        "accept_empty": (0, ready + lit(frame(RESTART, 0)) + silence(50) + lit(frame(EOF_ACK))),
        "two_blocks": (3, ready + lit(frame(RESTART, 0)) + silence(100) + lit(frame(EOF_ACK))),
        "resume_at_end": (2, ready + lit(frame(RESTART, 8192)) + silence(50) + lit(frame(EOF_ACK))),
        "resume_middle": (3, ready + lit(frame(RESTART, 4096)) + silence(100) + lit(frame(EOF_ACK))),
        "restart_in_stream": (3, ready + lit(frame(RESTART, 0)) + lit(frame(RESTART, 100)) + silence(200)
                              + lit(frame(EOF_ACK))),
        "restart_after_eof": (3, ready + lit(frame(RESTART, 0)) + silence(300) + lit(frame(RESTART, 8192))
                              + silence(300) + lit(frame(EOF_ACK))),
        "restart_out_of_range": (1, ready + lit(frame(RESTART, 101)) + silence(100) + lit(frame(RESTART, -1))
                                 + silence(100) + lit(frame(RESTART, 0)) + silence(50) + lit(frame(EOF_ACK))),
        "header_nak": (1, ready + lit(frame(FCB_NAK)) + silence(300) + lit(frame(RESTART, 0)) + silence(50)
                       + lit(frame(EOF_ACK))),
        "skip": (2, ready + lit(frame(SKIP))),
        "abort_at_header": (2, ready + lit(frame(ABORT))),
        "abort_in_stream": (3, ready + lit(frame(RESTART, 0)) + lit(frame(ABORT))),
        "early_eof_ack": (3, ready + lit(frame(RESTART, 0)) + lit(frame(EOF_ACK)) + silence(9500)),
        "cancels": (1, lit([CAN]) + silence(110) + lit([CAN]) + silence(110) + lit([CAN]) + silence(110)
                    + lit([CAN])),
        "no_answer": (1, silence(4100)),
        "carrier_lost_in_stream": (3, ready + lit(frame(RESTART, 0)) + HANG_UP),
        "key_in_stream": (3, ready + lit(frame(RESTART, 0)) + KEY + silence(50)),
        "signal_at_start": (1, SIGNAL + silence(100)),
        "signal_in_final_wait": (3, ready + lit(frame(RESTART, 0)) + silence(50) + SIGNAL + silence(50)),
        # Past the restarts a file may cost, the sender gives it up.
        "many_restarts": (1, ready + lit(frame(RESTART, 0)) + silence(50) + lit(frame(RESTART, 100)) * 36
                          + silence(4000)),
        "stalled_header": (1, ready + STALL + silence(7000)),
        "stalled_stream": (3, ready + lit(frame(RESTART, 0)) + STALL + silence(100) + lit(frame(RESTART, 0))
                           + silence(100)),
        "key_in_final_wait": (1, ready + lit(frame(RESTART, 0)) + silence(50) + KEY + silence(50)),
    }
    return {k: bytes([size]) + v for k, (size, v) in seeds.items()}


def header_seeds():
    return {
        "new": header("NEW.TXT", 100, stamp(2021, 1, 1, 0, 0, 0)),
        "resume_part1": header("PART1.TXT", 1500, PART1),
        "resume_part2_lower_case": header("part2.zip", 9000, PART2),
        "partial_other_stamp": header("PART1.TXT", 1500, PART2),
        "partial_shorter": header("PART1.TXT", 999, PART1),
        "full": header("FULL.DAT", 300, FULL),
        "link": header("LINK.TXT", 5000, TARGET),
        "dangle": header("DANGLE.TXT", 10, PART1),
        "dangle_other_case": b"DaNGLE.TXT 798 4710 78",
        "dir": header("DIR.TXT", 10, PART1),
        "dir_other_case": header("dir.txt", 10, PART1),
        "link_dir": header("LINKDIR", 10, PART1),
        "through_link_dir": header("LINKDIR/target.txt", 10, PART1),
        "dos_path": header("A:\\UP\\..\\X.ZIP", 10, PART1),
        "dot_dot": header("..", 10, PART1),
        "trailing_slash": header("dir/", 10, PART1),
        "size_too_big": b"X 2147483648 1 1",
        "size_negative": b"X -1 1 1",
        "date_too_big": b"X 1 65536 1",
        "plus_sign": b"X +5 1 1",
        "three_fields": b"X 1 1",
        "tabs": b"\tX\t1\v2\f3\r",
        "nul_inside": b"X 1\x00 2 3",
        "control_in_name": b"\x1b[2J 1 1 1",
        "long_name": b"N" * 300 + b" 1 1 1",
        "empty": b"",
    }


def command_line_seeds():
    return {
        "receive": b"/B38400\n/P1\n/Uincoming\n/R\x00COMDRV=FOSSIL\nBRAXEN=/bbs\nQTRAK_COM1=-",
        "send": b"-b2400\n-l115200\n/P2\n/DS\n/TW\n/N3\n/K\n/F\n/S\n@list\x00QTRAK_COM2=fd:3,telnet",
        "help": b"--help",
        "version": b"--version",
        "short_help": b"-h",
        "dos_help": b"/?",
        "help_not_alone": b"--help\n/R",
        "ports": b"/P0\n/P-1\n/P65537\n/P\n/B 9600\n/B+4294967297\n/R",
        "line_specs": b"fd:3,telnet\n-,telnet\nfd:99999999999\nfd:\nfd:-1\n-,\n-,telnet,,\n/dev/ttyS0,telnet",
        "environment": b"/DX\n/R\x00=x\nNOEQUALS\ncomdrv=digi\nxBRAXENx=\nDSZLOG=/tmp/d",
        "upload_dirs": b"/U\n/U/\n/U\\\n/Uup//\n/R",
    }


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    for target, seeds in (("receiver", receiver_seeds()), ("sender", sender_seeds()),
                          ("header", header_seeds()), ("command_line", command_line_seeds())):
        d = os.path.join(root, target)
        os.makedirs(d, exist_ok=True)
        for old in os.listdir(d):
            os.remove(os.path.join(d, old))
        for name, data in seeds.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
