"""A stand-in for the event-log collection service, on loopback, for the
uploader's tests. Must run with /usr/bin/python3 (Debian's python3-protobuf).

  event_log_server.py DIR CERTIFICATE KEY

Listens with TLS (the PEM certificate and key given) on 127.0.0.1, an
ephemeral port written to DIR/port once ready.
Every request is gunzipped, parsed as a LogRequest, its one serialized-events
element split into records and each parsed as a LogEvent; what was found is
appended as one JSON line to DIR/requests.jsonl before the reply goes out.

The reply to the N-th request (from 0, counted from when the file last
changed) is entry N of the JSON list in DIR/replies.json (the last entry once
N passes the end; 200 with an empty LogResponse without the file). An entry may hold:
  "status"   HTTP status (200)
  "wait"     next_request_wait_millis of the LogResponse sent as the body
  "body_hex" the body as it stands (junk, empty), instead of a LogResponse
  "headers"  [[name, value], ...] extra header lines (two Set-Cookie lines
             stay two lines)
  "delay"    seconds to wait before answering
The server ends when its parent process does.
"""
import gzip
import http.server
import json
import os
import ssl
import sys
import threading
import time

from event_log_schema import compile_schema, split_records


def describe(pb, request, body):
    record = {"path": request.path, "method": request.command, "headers": {}, "error": None}
    for name, value in request.headers.items():
        record["headers"].setdefault(name.lower(), []).append(value)
    try:
        if request.headers.get("Content-Encoding") == "gzip":
            body = gzip.decompress(body)
        log = pb.LogRequest.FromString(body)
        record["log_source"] = log.log_source
        record["hamsel"] = log.hamsel_cookie if log.HasField("hamsel_cookie") else None
        record["request_time_ms"] = log.request_time_ms
        record["request_uptime_ms"] = log.request_uptime_ms
        ios = log.client_info.ios_client_info
        record["client_info"] = {
            "client_type": log.client_info.client_type,
            "application_build": ios.application_build,
            "logging_id": ios.logging_id if ios.HasField("logging_id") else None,
            "model": ios.model,
            "os_full_version": ios.os_full_version,
            "os_major_version": ios.os_major_version,
            "country": ios.country,
            "language_code": ios.language_code,
        } if log.HasField("client_info") else None
        record["num_serialized"] = len(log.serialized_log_events)
        events = []
        for blob in log.serialized_log_events:
            for _, data in split_records(blob):
                event = pb.LogEvent.FromString(data)
                events.append({
                    "tag": event.tag,
                    "event_time_ms": event.event_time_ms,
                    "event_uptime_ms": event.event_uptime_ms,
                    "timezone_offset_seconds": event.timezone_offset_seconds,
                    "source_extension_hex": event.source_extension.hex(),
                })
        record["events"] = events
    except Exception as e:  # recorded for the test to see
        record["error"] = repr(e)
    return record


def main(directory, certificate, key):
    pb = compile_schema(directory)
    lock = threading.Lock()
    counter = [0]
    seen = {"text": None, "base": 0}

    def reply_for(index):
        try:
            with open(os.path.join(directory, "replies.json")) as f:
                text = f.read()
        except FileNotFoundError:
            text = "[]"
        if text != seen["text"]:
            seen["text"], seen["base"] = text, index
        replies = json.loads(text)
        if isinstance(replies, dict):  # {"id": ..., "replies": [...]}: the id marks a new script
            replies = replies["replies"]
        if not replies:
            return {}
        return replies[min(index - seen["base"], len(replies) - 1)]

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            record = describe(pb, self, body)
            with lock:
                index = counter[0]
                counter[0] += 1
                record["index"] = index
                reply = reply_for(index)
                with open(os.path.join(directory, "requests.jsonl"), "a") as f:
                    f.write(json.dumps(record) + "\n")
            if reply.get("delay"):
                time.sleep(reply["delay"])
            if "body_hex" in reply:
                payload = bytes.fromhex(reply["body_hex"])
            else:
                response = pb.LogResponse()
                if reply.get("wait") is not None:
                    response.next_request_wait_millis = reply["wait"]
                payload = response.SerializeToString()
            self.send_response(reply.get("status", 200))
            for name, value in reply.get("headers", []):
                self.send_header(name, value)
            self.send_header("Content-Type", "application/x-protobuf")
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(os.path.join(directory, "port.tmp"), "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(os.path.join(directory, "port.tmp"), os.path.join(directory, "port"))

    parent = os.getppid()

    def watch_parent():
        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(0)

    threading.Thread(target=watch_parent, daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3])
