"""Multipart MIME reference for the C++ oracle tests, on Python's email package.

Speaks the request protocol of codec_oracle.py (DIR/requests with lines
"op level index", DIR/in-INDEX, DIR/out-INDEX). Inputs and outputs are
sequences of netstrings ("<length>:<bytes>"). Operations:

parse     in: boundary, body. The body is read as the payload of a
          multipart message with that boundary. out: the number of parts,
          then per part the number of headers, each name and value, and
          the decoded body.
generate  in: boundary, number of parts, then per part the number of
          headers, each name and value, and the body. out: the body of a
          multipart message with those parts (after its own header block).
"""
import email.generator
import email.message
import email.parser
import email.policy
import io
import sys
from oracle_batch import serve


def read_netstrings(data):
    items, pos = [], 0
    while pos < len(data):
        colon = data.index(b":", pos)
        length = int(data[pos:colon])
        items.append(data[colon + 1:colon + 1 + length])
        pos = colon + 1 + length
    return items


def netstrings(items):
    return b"".join(str(len(i)).encode() + b":" + i for i in items)


def parse(data):
    boundary, body = read_netstrings(data)
    head = b'Content-Type: multipart/mixed; boundary="' + boundary + b'"\r\n'
    message = email.parser.BytesParser(policy=email.policy.compat32).parsebytes(head + body)
    if not message.is_multipart():
        raise ValueError("not multipart")
    out = [str(len(message.get_payload())).encode()]
    for part in message.get_payload():
        items = part.items()
        out.append(str(len(items)).encode())
        for name, value in items:
            out += [name.encode("utf-8", "surrogateescape"), value.encode("utf-8", "surrogateescape")]
        out.append(part.get_payload(decode=True))
    return netstrings(out)


def generate(data):
    items = read_netstrings(data)
    boundary = items[0].decode()
    count, pos = int(items[1]), 2
    message = email.message.Message()
    message["Content-Type"] = "multipart/mixed"
    message.set_boundary(boundary)
    for _ in range(count):
        part = email.message.Message()
        headers = int(items[pos])
        pos += 1
        for _ in range(headers):
            part[items[pos].decode()] = items[pos + 1].decode()
            pos += 2
        part.set_payload(items[pos].decode("ascii", "surrogateescape"))
        pos += 1
        message.attach(part)
    buffer = io.BytesIO()
    policy = email.policy.compat32.clone(linesep="\r\n")
    email.generator.BytesGenerator(buffer, mangle_from_=False, policy=policy).flatten(message)
    whole = buffer.getvalue()
    return whole[whole.index(b"\r\n\r\n") + 4:]


OPS = {"parse": parse, "generate": generate}


def main(directory):
    serve(directory, lambda op, _level, data: OPS[op](data), refused=(ValueError, IndexError, UnicodeError))


if __name__ == "__main__":
    main(sys.argv[1])
