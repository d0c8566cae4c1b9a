"""Reference codecs for the C++ oracle tests (see codec_oracle.h).

Reads DIR/requests (lines "op level index") and DIR/in-INDEX, writes
DIR/out-INDEX; a request the reference refuses leaves no output file.
"""
import base64
import binascii
import gzip
import sys
import urllib.parse
import zlib
from oracle_batch import serve


def raw_deflate(data, level):
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


OPS = {
    "zlib": lambda d, l: zlib.compress(d, l),
    "gzip": lambda d, l: gzip.compress(d, compresslevel=l, mtime=0),
    "raw": raw_deflate,
    "inflate": lambda d, l: zlib.decompress(d, 47),
    "rawinflate": lambda d, l: zlib.decompress(d, -15),
    "b16encode": lambda d, l: base64.b16encode(d),
    "b16decode": lambda d, l: base64.b16decode(d, casefold=True),
    "b32encode": lambda d, l: base64.b32encode(d),
    "b32decode": lambda d, l: base64.b32decode(d),
    "b32hexencode": lambda d, l: base64.b32hexencode(d),
    "b32hexdecode": lambda d, l: base64.b32hexdecode(d),
    "b64encode": lambda d, l: base64.b64encode(d),
    "b64decode": lambda d, l: base64.b64decode(d, validate=True),
    "urlsafe_b64encode": lambda d, l: base64.urlsafe_b64encode(d),
    "urlsafe_b64decode": lambda d, l: base64.urlsafe_b64decode(d),
    "quote": lambda d, l: urllib.parse.quote(d.decode("utf-8"), safe="").encode("ascii"),
}


def main(directory):
    serve(directory, lambda op, level, data: OPS[op](data, int(level)),
          refused=(zlib.error, binascii.Error, ValueError))


if __name__ == "__main__":
    main(sys.argv[1])
