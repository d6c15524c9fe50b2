#!/usr/bin/env python3
"""The receipt routes under the three attacks that once took them down, on a real server binary, each
beside its baseline from the same run. Prints ROW lines (bench/README.md).
   receipt_attacks.py <hushlet-noteserver binary>

- hung-up waits: 200 addresses each send 5 waits and close at once. Waits still held and sockets in
  CLOSE-WAIT 1 s later (baseline: before the attack); an honest wait on an opened note and a create
  from a new address, answered or not.
- receipts: create+open pairs from many addresses under --max-receipts; receipts counted, the
  server's RSS against its RSS before, and creates answered 201 / 503 once the cap is reached.
- withheld wait bodies: 16 addresses x 4 waits announcing 1 MiB and sending one byte; the time of a
  create beside them against the same create alone."""
import json
import re
import socket
import statistics
import subprocess
import sys
import time
import urllib.request

NOTE = b'{"blob":{"hasPassword":false,"ciphertext":"AAAA"},"ttlSeconds":3600}'


class Server:
    def __init__(self, binary, *extra):
        self.metrics_port = free_port()
        self.proc = subprocess.Popen(
            [binary, "--port", "0", "--rate-limit", "0", "--access-log", "off",
             "--metrics", f"127.0.0.1:{self.metrics_port}", *extra],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.port = None
        for line in self.proc.stderr:
            m = re.search(r"listening on http://[0-9.]+:(\d+)", line)
            if m:
                self.port = int(m.group(1))
                break
        if not self.port:
            raise SystemExit("the server did not start")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)

    def metric(self, name):
        text = urllib.request.urlopen(f"http://127.0.0.1:{self.metrics_port}/metrics", timeout=5).read().decode()
        m = re.search(rf"^{re.escape(name)} (\d+)", text, re.M)
        return int(m.group(1)) if m else 0

    def rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            return int(next(line for line in f if line.startswith("VmRSS:")).split()[1])

    def close_wait(self):
        out = subprocess.run(["ss", "-Htan", "state", "close-wait", f"( sport = :{self.port} )"],
                             capture_output=True, text=True).stdout
        return len([line for line in out.splitlines() if line.strip()])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def exchange(port, request, source="127.0.0.1", timeout=5.0):
    """One raw request from `source`; the status (0: closed or silent) and the body."""
    s = socket.socket()
    s.settimeout(timeout)
    try:
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        s.sendall(request)
        reply = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
            head, _, body = reply.partition(b"\r\n\r\n")
            m = re.search(rb"content-length: *(\d+)", head, re.I)
            if m and len(body) >= int(m.group(1)):
                break
    except OSError:
        return 0, b""
    finally:
        s.close()
    m = re.match(rb"HTTP/1\.1 (\d+)", reply)
    return (int(m.group(1)) if m else 0), reply.partition(b"\r\n\r\n")[2]


def post(path, body, content_type=b"application/json"):
    return (f"POST {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: ".encode() + content_type +
            f"\r\nContent-Length: {len(body)}\r\n\r\n".encode() + body)


def create(port, source="127.0.0.1"):
    status, body = exchange(port, post("/api/notes", NOTE), source)
    return status, (json.loads(body) if status == 201 else None)


def wait_body(notes):
    return json.dumps({"notes": [{"id": n["id"], "receipt": n["receipt"]} for n in notes]}).encode()


def row(name, value, unit, baseline, note, target=""):
    print(f"ROW|{name}|{value} {unit}|{baseline} {unit} ({note})||{target}", flush=True)


def hung_up_waits(binary):
    server = Server(binary)
    try:
        _, opened = create(server.port)
        exchange(server.port, post(f"/api/notes/{opened['id']}/open", b""))
        # A note of its own for each wait, so no per-note cap turns them away before they are held.
        notes = [create(server.port, f"127.6.{i // 250}.{i % 250 + 1}")[1] for i in range(1000)]
        before_held, before_cw = server.metric("hushlet_receipt_waits_held"), server.close_wait()
        for a in range(200):
            source = f"127.1.{a // 250}.{a % 250 + 1}"
            for k in range(5):
                s = socket.socket()
                s.bind((source, 0))
                s.connect(("127.0.0.1", server.port))
                s.sendall(post("/api/receipts/wait", wait_body([notes[a * 5 + k]])))
                s.close()
        time.sleep(1)
        held, cw = server.metric("hushlet_receipt_waits_held"), server.close_wait()
        row("hung-up waits: held at some time", server.metric("hushlet_receipt_waits_held_total"), "waits", 1000, "sent")
        row("hung-up waits: freed as hung up", server.metric("hushlet_receipt_waits_abandoned_total"), "waits",
            server.metric("hushlet_receipt_waits_held_total"), "held")
        row("hung-up waits: still held 1 s after 200 addresses x 5 closed", held, "waits", before_held, "before the attack")
        row("hung-up waits: sockets in CLOSE-WAIT", cw, "sockets", before_cw, "before the attack")
        status, _ = exchange(server.port, post("/api/receipts/wait", wait_body([opened])), "127.2.0.1")
        row("hung-up waits: honest wait on an opened note", status, "status", 200, "expected", "<= 1")
        status, _ = create(server.port, "127.2.0.2")
        row("hung-up waits: create from a new address", status, "status", 201, "expected", "<= 1")
    finally:
        server.stop()


def receipts_cap(binary, cap=2000, pairs=2500):
    server = Server(binary, "--max-notes", "1000", "--max-store-mib", "1", "--max-receipts", str(cap))
    try:
        rss_before = server.rss_kib()
        answered = {201: 0, 503: 0}
        for i in range(pairs):
            source = f"127.3.{i // 250 % 250}.{i % 250 + 1}"
            status, note = create(server.port, source)
            answered[status] = answered.get(status, 0) + 1
            if note:
                exchange(server.port, post(f"/api/notes/{note['id']}/open", b""), source)
        rss_after = server.rss_kib()
        row(f"receipts: creates answered 201 of {pairs} pairs", answered[201], "creates", cap, "--max-receipts")
        row("receipts: creates answered 503 past the cap", answered[503], "creates", pairs - cap, "pairs past the cap")
        row("receipts: server RSS after", rss_after, "KiB", rss_before, "RSS before")
    finally:
        server.stop()


def withheld_wait_bodies(binary):
    server = Server(binary)
    try:
        def timed_create(source):
            """The last status and the median time of five creates."""
            times = []
            for _ in range(5):
                start = time.monotonic()
                status, _ = create(server.port, source)
                times.append((time.monotonic() - start) * 1000)
            return status, statistics.median(times)

        _, alone = timed_create("127.4.0.1")
        held = []
        for a in range(16):
            for _ in range(4):
                s = socket.socket()
                s.bind((f"127.5.0.{a + 1}", 0))
                s.connect(("127.0.0.1", server.port))
                s.sendall(b"POST /api/receipts/wait HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                          b"Content-Length: 1048576\r\n\r\n{")
                held.append(s)
        time.sleep(0.5)
        refused = 0
        for s in held:
            s.settimeout(0.2)
            try:
                refused += s.recv(64).startswith(b"HTTP/1.1 413")
            except OSError:
                pass
        status, beside = timed_create("127.4.0.2")
        row("withheld 1 MiB wait bodies: refused 413 of 64", refused, "waits", 64, "all")
        row("withheld 1 MiB wait bodies: create beside them", status, "status", 201, "expected", "<= 1")
        row("withheld 1 MiB wait bodies: create time (median of 5)", f"{beside:.1f}", "ms", f"{alone:.1f}", "the same create alone", "<= 5")
        for s in held:
            s.close()
    finally:
        server.stop()


def main():
    binary = sys.argv[1]
    hung_up_waits(binary)
    receipts_cap(binary)
    withheld_wait_bodies(binary)


if __name__ == "__main__":
    main()
