"""A loopback map service for the server connection's end-to-end tests and
the demo, around the independent batch codec (zoma_codec.py). Must run with
/usr/bin/python3.

  /usr/bin/python3 testing/zoma_map_service.py DIR

It serves HTTP on 127.0.0.1 at an ephemeral port and is driven through DIR:
- DIR/port          written once listening (the port number)
- DIR/plan.json     a JSON list of answers, one per POST /batch in turn; the
                    last one repeats. Rewriting the file starts the list over.
- DIR/texts.json    {path: text} served to GET requests of those paths
- DIR/log.jsonl     one JSON line per batch received (headers, decoded body,
                    decoded X-Geo), written before it is answered
- DIR/summary.txt   one line per batch, "key=value" fields, for quick checks
It ends when its standard input closes (its parent went away).

An answer (every key optional):
  status (200), content_type ("application/binary"; null: no header),
  html (the body of a status that is not 200),
  cookie, framing ("plain"|"zlib"|"gzip"), client_properties,
      client_parameters: what the replies carry (see zoma_codec.answer_entries),
  version (24), truncate_after (entries kept), swap_ids (entry i carries the
      id of entry i+1), garbage (entry i's message bytes are garbage),
      positive_gzip (entry i is gzip behind a positive length),
  close_after (bytes of the body sent before the connection closes),
  chunks ([sizes]: the body in pieces), chunk_delay (seconds between pieces),
  chunked (answer with Transfer-Encoding: chunked),
  stall (seconds to wait after the headers, at most 30),
  filler (bytes in each frame of a request kind the codec does not know).
"""
import base64
import hashlib
import http.server
import json
import os
import socketserver
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zoma_codec  # noqa: E402

LOCK = threading.Lock()
STATE = {"plan": [], "plan_hash": None, "next": 0, "count": 0}


def write_atomically(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def read_json(path, default):
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except FileNotFoundError:
        return default, None
    return json.loads(raw or b"null") or default, hashlib.sha1(raw).hexdigest()


def next_answer(directory):
    with LOCK:
        plan, digest = read_json(os.path.join(directory, "plan.json"), [])
        if digest != STATE["plan_hash"]:
            STATE.update(plan=plan, plan_hash=digest, next=0)
        plan = STATE["plan"]
        if not plan:
            return {}
        answer = plan[min(STATE["next"], len(plan) - 1)]
        STATE["next"] += 1
        return answer


def decode_xgeo(value):
    items = []
    parts = value.split(" ")
    if len(parts) % 2:
        return [{"error": "odd item count"}]
    cls = zoma_codec.descriptor_class()
    for letter, text in zip(parts[0::2], parts[1::2]):
        if letter != "w" or "=" in text:
            items.append({"error": "bad item"})
            continue
        raw = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
        m = cls()
        m.ParseFromString(raw)
        items.append(zoma_codec.to_dict(m))
    return items


def summary_line(n, headers, decoded, xgeo, chunked):
    fields = ["n=%d" % n]
    if "error" in decoded:
        fields.append("error=" + decoded["error"].replace(" ", "_"))
    else:
        fields.append("version=%d" % decoded["version"])
        fields.append("cookie=%d" % decoded["cookie"])
        fields.append("lang=" + decoded["language"])
        fields.append("ids=" + ",".join(str(e["id"]) for e in decoded["entries"]))
        groups = [len(e.get("message", {}).get("parameter_group", [])) for e in decoded["entries"] if e["id"] == 75]
        fields.append("groups=" + ",".join(map(str, groups)))
    fields.append("auth=" + headers.get("authorization", "-").replace(" ", "_"))
    fields.append("ua=" + ("yes" if headers.get("user-agent") else "no"))
    fields.append("chunked=%d" % chunked)
    fields.append("xgeo=" + ";".join("%s:%s:%s" % (x.get("producer", 0), x.get("loc", ""), int(x.get("radius", 0)))
                                     for x in xgeo))
    return " ".join(fields)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    directory = None

    def log_message(self, *args):
        pass

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = bytearray()
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(out), True
                out += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length", "0"))), False

    def do_GET(self):
        texts, _ = read_json(os.path.join(self.directory, "texts.json"), {})
        text = texts.get(self.path.split("?")[0])
        if text is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = text.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        body, chunked = self.read_body()
        headers = {k.lower(): v for k, v in self.headers.items()}
        try:
            decoded = zoma_codec.decode_body(body)
        except Exception as e:  # a body our decoder refuses is logged as such
            decoded = {"error": "%s: %s" % (type(e).__name__, e)}
        xgeo = decode_xgeo(headers["x-geo"]) if "x-geo" in headers else []
        with LOCK:
            STATE["count"] += 1
            n = STATE["count"]
            with open(os.path.join(self.directory, "log.jsonl"), "a") as f:
                f.write(json.dumps({"n": n, "headers": headers, "chunked": chunked, "body_size": len(body),
                                    "body": decoded, "xgeo": xgeo}, sort_keys=True) + "\n")
            with open(os.path.join(self.directory, "summary.txt"), "a") as f:
                f.write(summary_line(n, headers, decoded, xgeo, chunked) + "\n")
        self.answer(next_answer(self.directory), decoded)

    def answer(self, plan, decoded):
        status = plan.get("status", 200)
        if status != 200 or "error" in decoded:
            reply = plan.get("html", "").encode()
        else:
            spec = {k: plan[k] for k in ("cookie", "framing", "client_properties", "version") if k in plan}
            spec["entries"] = zoma_codec.answer_entries(decoded, plan)
            entries = spec["entries"]
            if "truncate_after" in plan:
                del entries[plan["truncate_after"]:]
            if "swap_ids" in plan and plan["swap_ids"] + 1 < len(entries):
                entries[plan["swap_ids"]]["wire_id"] = entries[plan["swap_ids"] + 1]["id"]
            if "garbage" in plan and plan["garbage"] < len(entries):
                entries[plan["garbage"]]["garbage"] = True
            if "positive_gzip" in plan and plan["positive_gzip"] < len(entries):
                entries[plan["positive_gzip"]].update(framing="gzip", positive=True)
            reply = zoma_codec.build_reply(spec)
        self.send_response(status)
        content_type = plan.get("content_type", "application/binary")
        if content_type is not None:
            self.send_header("Content-Type", content_type)
        if plan.get("chunked"):
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.flush()
        if plan.get("stall"):
            time.sleep(min(float(plan["stall"]), 30.0))
        if "close_after" in plan:
            self.wfile.write(reply[:plan["close_after"]])
            self.wfile.flush()
            self.close_connection = True
            return
        pieces = []
        at = 0
        for size in plan.get("chunks", []):
            pieces.append(reply[at:at + size])
            at += size
        pieces.append(reply[at:])
        for i, piece in enumerate(pieces):
            if not piece:
                continue
            if plan.get("chunked"):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            else:
                self.wfile.write(piece)
            self.wfile.flush()
            if i + 1 < len(pieces) and plan.get("chunk_delay"):
                time.sleep(min(float(plan["chunk_delay"]), 5.0))
        if plan.get("chunked"):
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main(directory):
    Handler.directory = directory
    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    write_atomically(os.path.join(directory, "port"), str(server.server_address[1]))
    sys.stdin.read()  # until the parent goes away
    server.shutdown()


if __name__ == "__main__":
    main(sys.argv[1])
