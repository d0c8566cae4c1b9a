#!/usr/bin/python3
"""A resumable-upload server on 127.0.0.1 for the upload fetcher's tests.

It speaks the headers of the protocol: a start request (POST, command
"start") answers an upload URL; PUTs to that URL carry the commands
"upload", "upload, finalize", "finalize", "query" and "cancel". Bytes are
accepted only at the offset the server holds; the rest is answered 416.

Usage: upload_server.py STATE_FILE [options]
  --granularity N      announce a chunk granularity of N bytes
  --no-url             answer the start request without an upload URL
  --fail PUT:CODE      answer the PUT with that 1-based number CODE (status
                       active, nothing stored), e.g. 2:416 or 2:404
  --stall              take no bytes at all: chunks get 416, queries say 0
  --finalize-active    never finish: a finalize is answered "active"
  --bad-size TEXT      queries answer TEXT as the received size
  --keep-bytes N       keep up to N received bytes for the log (default 1 MiB)
  --hold N             hold the answer to PUT number N until STATE_FILE.release
                       exists (at most 20 s)

It prints "PORT <n>" on its first line. After every request it rewrites
STATE_FILE (JSON): the requests seen and the upload's state (bytes held,
their SHA-256, the first bytes in hexadecimal, finalized, cancelled).
"""

import hashlib
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Upload:
    def __init__(self, content_type, content_length):
        self.content_type = content_type
        self.content_length = content_length
        self.size = 0
        self.sha = hashlib.sha256()
        self.kept = bytearray()
        self.finalized = False
        self.cancelled = False


class State:
    def __init__(self, args):
        self.lock = threading.Lock()
        self.requests = []
        self.uploads = {}
        self.puts = 0
        self.state_file = args["state_file"]
        self.args = args

    def write(self):
        uploads = {}
        for key, up in self.uploads.items():
            uploads[key] = {
                "content_type": up.content_type or "",
                "content_length": up.content_length or "",
                "size": up.size,
                "sha256": up.sha.hexdigest(),
                "kept": up.kept.hex(),
                "finalized": up.finalized,
                "cancelled": up.cancelled,
            }
        text = json.dumps({"requests": self.requests, "uploads": uploads})
        tmp = self.state_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(text)
        os.replace(tmp, self.state_file)


def make_handler(state):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def read_body(self, record):
            length = int(self.headers.get("Content-Length") or 0)
            remaining = length
            chunks = []
            while remaining > 0:
                data = self.rfile.read(min(remaining, 1 << 20))
                if not data:
                    break
                chunks.append(data)
                remaining -= len(data)
            record["body_length"] = length - remaining
            return chunks

        def answer(self, code, headers, body=b""):
            self.send_response(code)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def record(self):
            rec = {"method": self.command, "path": self.path}
            for name in ("X-Zunq-Upload-Protocol", "X-Zunq-Upload-Command", "X-Zunq-Upload-Content-Type",
                         "X-Zunq-Upload-Content-Length", "X-Zunq-Upload-Offset", "Content-Length", "User-Agent"):
                value = self.headers.get(name)
                if value is not None:
                    rec[name] = value
            return rec

        def granularity_headers(self):
            g = state.args.get("granularity")
            return [("X-Zunq-Upload-Chunk-Granularity", str(g))] if g else []

        def do_POST(self):
            rec = self.record()
            chunks = self.read_body(rec)
            with state.lock:
                state.requests.append(rec)
                if self.headers.get("X-Zunq-Upload-Command") != "start" or \
                        self.headers.get("X-Zunq-Upload-Protocol") != "resumable":
                    state.write()
                    return self.answer(400, [], b"not a start request")
                key = str(len(state.uploads) + 1)
                state.uploads[key] = Upload(self.headers.get("X-Zunq-Upload-Content-Type"),
                                            self.headers.get("X-Zunq-Upload-Content-Length"))
                rec["start_body"] = b"".join(chunks).hex()
                state.write()
            headers = [("X-Zunq-Upload-Status", "active")] + self.granularity_headers()
            if state.args.get("no_url"):
                return self.answer(200, headers, b"no upload url here")
            port = self.server.server_address[1]
            headers.append(("X-Zunq-Upload-URL", "http://127.0.0.1:%d/session/%s" % (port, key)))
            return self.answer(200, headers)

        def do_PUT(self):
            rec = self.record()
            chunks = self.read_body(rec)
            with state.lock:
                state.requests.append(rec)
                try:
                    code, headers, body = self.put_locked(rec, chunks)
                finally:
                    state.write()
            return self.answer(code, headers, body)

        def put_locked(self, rec, chunks):
            key = self.path.rsplit("/", 1)[-1]
            up = state.uploads.get(key)
            if not self.path.startswith("/session/") or up is None:
                return 404, [], b"no such upload"
            state.puts += 1
            if state.puts == state.args.get("hold"):
                state.write()
                state.lock.release()
                try:
                    for _ in range(2000):
                        if os.path.exists(state.state_file + ".release"):
                            break
                        time.sleep(0.01)
                finally:
                    state.lock.acquire()
            command = self.headers.get("X-Zunq-Upload-Command", "")
            status = lambda s: [("X-Zunq-Upload-Status", s)]
            fail = state.args.get("fail", {}).get(state.puts)
            if fail:
                return fail, status("active"), b"failed on purpose"
            if command == "cancel":
                up.cancelled = True
                return 200, status("cancelled"), b""
            if command == "query":
                if up.finalized:
                    return 200, status("final") + [("X-Zunq-Upload-Size-Received", str(up.size))], b""
                size = state.args.get("bad_size")
                if size is None:
                    size = "0" if state.args.get("stall") else str(up.size)
                return 200, status("active") + [("X-Zunq-Upload-Size-Received", size)] + \
                    self.granularity_headers(), b""
            if command not in ("upload", "upload, finalize", "finalize"):
                return 400, [], b"unknown command"
            offset = int(self.headers.get("X-Zunq-Upload-Offset", "-1"))
            if state.args.get("stall") or offset != up.size or up.finalized:
                return 416, status("active"), b"wrong offset"
            for data in chunks:
                up.sha.update(data)
                up.size += len(data)
                room = state.args["keep_bytes"] - len(up.kept)
                if room > 0:
                    up.kept += data[:room]
            if "finalize" in command:
                if state.args.get("finalize_active"):
                    return 200, status("active"), b""
                up.finalized = True
                return 200, status("final"), ("done %d %s" % (up.size, up.sha.hexdigest())).encode()
            return 200, status("active"), b""

    return Handler


def parse(argv):
    args = {"state_file": argv[0], "fail": {}, "keep_bytes": 1 << 20}
    i = 1
    while i < len(argv):
        option = argv[i]
        if option == "--granularity":
            args["granularity"] = int(argv[i + 1])
            i += 1
        elif option == "--no-url":
            args["no_url"] = True
        elif option == "--fail":
            number, code = argv[i + 1].split(":")
            args["fail"][int(number)] = int(code)
            i += 1
        elif option == "--stall":
            args["stall"] = True
        elif option == "--finalize-active":
            args["finalize_active"] = True
        elif option == "--bad-size":
            args["bad_size"] = argv[i + 1]
            i += 1
        elif option == "--hold":
            args["hold"] = int(argv[i + 1])
            i += 1
        elif option == "--keep-bytes":
            args["keep_bytes"] = int(argv[i + 1])
            i += 1
        else:
            raise SystemExit("unknown option " + option)
        i += 1
    return args


def main():
    state = State(parse(sys.argv[1:]))
    server = ThreadingHTTPServer(("127.0.0.1", 0), make_handler(state))
    server.daemon_threads = True
    with state.lock:
        state.write()
    print("PORT %d" % server.server_address[1], flush=True)
    # Ends with its parent: the test closes our standard input.
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
