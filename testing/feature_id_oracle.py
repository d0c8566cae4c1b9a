"""Reference forms of map feature identities (see base/feature_id_test.cc).

Request "forms": input "cell fingerprint" in decimal; answers the hexadecimal
pair, the server string and the derived key, joined by "|", from Python's own
integer formatting. Request "parse": input a text; answers "cell fingerprint"
as Python's int() reads the decimal or "0x..:0x.." form, refused otherwise.
"""
import re
import sys
from oracle_batch import serve

M48 = (1 << 48) - 1


def rot(x):
    return ((x << 4) & M48) | (x >> 44)


def forms(cell, fp):
    pair = (cell << 64) | fp
    high, middle, low = pair >> 80, (pair >> 32) & M48, pair & 0xFFFFFFFF
    key = rot(rot(high) ^ middle) ^ low
    server = f"0x{cell:x}:0x{fp:x}" if cell else f"{fp:d}"
    return f"0x{cell:x}:0x{fp:x}|{server}|{key:d}"


def parse(text):
    m = re.fullmatch(r"0x([0-9a-fA-F]+):0x([0-9a-fA-F]+)", text)
    if m:
        cell, fp = int(m.group(1), 16), int(m.group(2), 16)
    elif re.fullmatch(r"[ \t\n\v\f\r]*[0-9]+", text) and len(text) <= 21:
        cell, fp = 0, int(text)
    else:
        return None
    if cell >= 1 << 64 or fp >= 1 << 64:
        return None
    return f"{cell} {fp}"


def answer(op, level, data):
    text = data.decode("ascii")
    if op == "forms":
        cell, fp = (int(x) for x in text.split())
        return forms(cell, fp).encode("ascii")
    if op == "parse":
        out = parse(text)
        return out.encode("ascii") if out is not None else None
    return None


if __name__ == "__main__":
    serve(sys.argv[1], answer, refused=(ValueError,))
