"""An independent reading and writing of the batch format of the binary
server protocol, over Debian's protocol-buffer library. Must run with
/usr/bin/python3.

Written from the format's description, not from the library's code: a body
is a 16-bit version, a 64-bit cookie, four counted strings (a 16-bit byte
count, then modified UTF-8) and entries (a 16-bit request id, then the
request's bytes); every request but the user-cookie one (15) writes one
length-prefixed protocol-buffer frame (a signed 32-bit length; negative means
the bytes are zlib or gzip). A reply is a 16-bit version and, per request,
its id and its reply: 8 bytes of cookie for 15, a frame for the others.

Used two ways:
- as an oracle through testing/oracle_batch.py (testing/codec_oracle.h):
    decode 0     input: a body; output: JSON (see decode_body)
    reply 0      input: JSON reply spec; output: reply bytes (see build_reply)
    answer 0     input: a JSON options line, a newline, then a body; output:
                 the reply a map service gives to that body (see answer)
- as a module, by the loopback map service.
"""
import gzip
import json
import os
import struct
import subprocess
import sys
import tempfile
import zlib

from google.protobuf import descriptor_pb2, descriptor_pool, json_format, message_factory

HERE = os.path.dirname(os.path.abspath(__file__))
SCHEMAS = os.path.join(HERE, "..", "protobuf", "schemas")
VERSION = 24

# Request id -> (request message, reply message), full names.
KINDS = {
    62: ("vdwclientproperties.VDWClientPropertiesRequestProto", "vdwclientproperties.VDWClientPropertiesResponseProto"),
    75: ("vdwclientparameters.VDWClientParametersRequestProto", "vdwclientparameters.VDWClientParametersResponseProto"),
    39: ("vdwresourcerequest.VDWResourceRequestProto", "vdwresourcerequest.VDWResourceResponseProto"),
    145: ("vdwuserevent3request.VDWUserEvent3RequestProto", "vdwuserevent3request.VDWUserEvent3ResponseProto"),
}
FILES = ["vdwclientproperties.proto", "vdwclientparameters.proto", "vdwresourcerequest.proto",
         "vdwuserevent3request.proto", "loculocationdescriptor.proto"]
DESCRIPTOR = "loculocationdescriptor.LOCULocationDescriptor"

_classes = None


def classes():
    global _classes
    if _classes is None:
        with tempfile.NamedTemporaryFile(suffix=".pb") as out:
            subprocess.run(["protoc", "-I" + SCHEMAS, "--include_imports", "--descriptor_set_out=" + out.name, *FILES],
                           check=True, cwd=SCHEMAS)
            protos = descriptor_pb2.FileDescriptorSet.FromString(open(out.name, "rb").read()).file
        pool = descriptor_pool.DescriptorPool()
        for fp in protos:
            pool.Add(fp)
        factory = message_factory.MessageFactory(pool)
        _classes = {}
        for request, reply in KINDS.values():
            for name in (request, reply):
                _classes[name] = factory.GetPrototype(pool.FindMessageTypeByName(name))
        _classes[DESCRIPTOR] = factory.GetPrototype(pool.FindMessageTypeByName(DESCRIPTOR))
    return _classes


def descriptor_class():
    return classes()[DESCRIPTOR]


def message_class(request_id, reply):
    return classes()[KINDS[request_id][1 if reply else 0]]


# ---------------------------------------------------------------- reading

class Short(Exception):
    pass


class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, n):
        if n < 0 or self.at + n > len(self.data):
            raise Short("needed %d bytes at %d of %d" % (n, self.at, len(self.data)))
        out = self.data[self.at:self.at + n]
        self.at += n
        return out

    def u16(self):
        return struct.unpack(">H", self.take(2))[0]

    def i32(self):
        return struct.unpack(">i", self.take(4))[0]

    def i64(self):
        return struct.unpack(">q", self.take(8))[0]

    def utf(self):
        return modified_utf8_decode(self.take(self.u16()))

    def frame(self):
        """(message bytes, "plain"|"zlib"|"gzip")."""
        length = self.i32()
        raw = self.take(abs(length))
        if length >= 0:
            return raw, "plain"
        if raw[:2] == b"\x1f\x8b":
            return gzip.decompress(raw), "gzip"
        return zlib.decompress(raw), "zlib"


def modified_utf8_decode(raw):
    # C0 80 is U+0000; surrogates come as separate 3-byte sequences.
    return raw.replace(b"\xc0\x80", b"\x00").decode("utf-8", "surrogatepass").encode("utf-16", "surrogatepass").decode(
        "utf-16")


def modified_utf8_encode(text):
    out = bytearray()
    for unit in struct.unpack("<%dH" % (len(text.encode("utf-16-le")) // 2), text.encode("utf-16-le")):
        if unit == 0:
            out += b"\xc0\x80"
        elif unit < 0x80:
            out.append(unit)
        elif unit < 0x800:
            out += bytes([0xC0 | unit >> 6, 0x80 | unit & 0x3F])
        else:
            out += bytes([0xE0 | unit >> 12, 0x80 | (unit >> 6) & 0x3F, 0x80 | unit & 0x3F])
    return bytes(out)


def to_dict(message):
    return json_format.MessageToDict(message, preserving_proto_field_name=True, use_integers_for_enums=True)


def decode_body(body):
    """The body as a dictionary: version, cookie, the four strings and the
    entries, each {"id", and for frames "framing" and "message"}."""
    r = Reader(body)
    out = {"version": r.u16(), "cookie": r.i64(), "language": r.utf(), "platform": r.utf(), "software": r.utf(),
           "channel": r.utf(), "entries": []}
    while r.at < len(r.data):
        request_id = r.u16()
        entry = {"id": request_id}
        if request_id != 15:
            raw, framing = r.frame()
            entry["framing"] = framing
            if request_id in KINDS:
                m = message_class(request_id, False)()
                m.ParseFromString(raw)
                entry["message"] = to_dict(m)
            else:
                entry["hex"] = raw.hex()
        out["entries"].append(entry)
    return out


# ---------------------------------------------------------------- writing

def frame(raw, framing="plain", length=None, positive=False):
    if framing == "zlib":
        raw = zlib.compress(raw)
    elif framing == "gzip":
        raw = gzip.compress(raw)
    if length is None:
        length = len(raw) if framing == "plain" or positive else -len(raw)
    return struct.pack(">i", length) + raw


def reply_message(entry):
    """The reply message of one spec entry."""
    request_id = entry["id"]
    m = message_class(request_id, True)()
    if request_id == 62:
        for key, field in (("cohort", "new_cohort"), ("legal_country", "new_legal_country"),
                           ("hamsel", "new_hamsel_zuv_cookie")):
            if key in entry:
                setattr(m, field, entry[key])
        if "dunmerry" in entry:
            m.dunmerry_token.zuv = entry["dunmerry"]
            m.dunmerry_token.issue_timestamp = 1
    elif request_id == 75:
        hashes = entry.get("hashes", {})
        for group_type in entry.get("groups", []):
            g = m.parameter_group.add()
            g.type = group_type
            if str(group_type) in hashes:
                g.hash = hashes[str(group_type)]
            if group_type == 2:
                for name, value in entry.get("switches", {}).items():
                    setattr(g.enable_features, name, value)
    elif request_id == 39:
        for url in entry.get("urls", []):
            response = m.response.add()
            response.url = url
            response.response_code = 200
            response.hash = 1
            response.body = url.encode()
            response.content_type = "image/png"
    return m


def build_reply(spec):
    """Reply bytes from a spec:
    {"version": 24, "framing": "plain"|"zlib"|"gzip",
     "entries": [{"id": 15, "cookie": 7} | {"id": 62, "cohort"...} | {"id": 75, "groups": [2, 16]}
                 | {"id": 39, "urls": [...]} | {"id": 145} | {"id": n, "raw": "hex"}, ...],
     "trailing": "hex"}
    An entry may set "framing", "garbage" (bytes that are no message),
    "length" (the frame's length field as given), "positive" (a compressed
    frame behind a positive length), "wire_id" (the id
    written in its place)."""
    out = bytearray(struct.pack(">H", spec.get("version", VERSION)))
    for entry in spec.get("entries", []):
        out += struct.pack(">H", entry.get("wire_id", entry["id"]) & 0xFFFF)
        if "raw" in entry:
            out += bytes.fromhex(entry["raw"])
        elif entry["id"] == 15:
            out += struct.pack(">q", entry.get("cookie", 0))
        else:
            if entry.get("garbage"):
                raw = b"\xff\xff\xff"
            elif entry["id"] in KINDS:
                raw = reply_message(entry).SerializeToString()
            else:
                # A kind this codec does not know: the empty message, or
                # "filler" zero bytes (a frame of that size, for long replies).
                raw = bytes(entry.get("filler", 0))
            out += frame(raw, entry.get("framing", spec.get("framing", "plain")), entry.get("length"),
                         entry.get("positive", False))
    out += bytes.fromhex(spec.get("trailing", ""))
    return bytes(out)


def answer_entries(decoded, options):
    """Spec entries answering every entry of a decoded body. A 75 reply
    carries the asked groups' types; options["client_parameters"] may give
    "hashes" ({"2": hash, ...}), "switches" ({"bicycling": false, ...}, set
    in group 2's enable_features) and "groups" (the types answered instead)."""
    entries = []
    for entry in decoded["entries"]:
        request_id = entry["id"]
        if request_id == 15:
            entries.append({"id": 15, "cookie": options.get("cookie", 1234567)})
        elif request_id == 62:
            e = {"id": 62}
            e.update(options.get("client_properties", {}))
            entries.append(e)
        elif request_id == 75:
            groups = entry.get("message", {}).get("parameter_group", [])
            e = {"id": 75, "groups": [g.get("type", 0) for g in groups]}
            e.update(options.get("client_parameters", {}))
            entries.append(e)
        elif request_id == 39:
            entries.append({"id": 39, "urls": [entry.get("message", {}).get("url", "")]})
        else:
            entries.append({"id": request_id, "filler": options.get("filler", 0)})
    return entries


def answer(body, options):
    decoded = decode_body(body)
    spec = dict(options)
    spec["entries"] = answer_entries(decoded, options)
    return build_reply(spec)


def main(directory):
    sys.path.insert(0, HERE)
    from oracle_batch import serve

    def op(name, level, data):
        if name == "decode":
            return json.dumps(decode_body(data), sort_keys=True).encode()
        if name == "reply":
            return build_reply(json.loads(data))
        if name == "answer":
            line, body = data.split(b"\n", 1)
            return answer(body, json.loads(line))
        return None

    serve(directory, op)


if __name__ == "__main__":
    main(sys.argv[1])
