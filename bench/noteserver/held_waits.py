#!/usr/bin/env python3
"""What held receipt waits cost the note server: its memory and threads with 1,000 waits held
against the same server holding none, and the open -> wait answered latency with 1,000 other waits
held against the same latency with none held (baselines from the same run). Prints ROW lines
(bench/README.md).
   held_waits.py <hushlet-noteserver binary>"""
import json
import re
import socket
import statistics
import subprocess
import sys
import time
import urllib.request

WAITS = 1000
TIMED = 20  # wake-ups timed, each alone and beside the held waits


def status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()[0] if value.split() else ""
    return int(fields["VmRSS"]), int(fields["Threads"])


def settled(pid, seconds=2.0):
    """RSS and threads once they stop moving (allocators settle after a burst)."""
    time.sleep(seconds)
    return status(pid)


def main():
    # Connections to spare: the HTTP layer holds answers on at most three quarters of them.
    server = subprocess.Popen(
        [sys.argv[1], "--port", "0", "--rate-limit", "0", "--access-log", "off",
         "--max-connections", str(WAITS * 2), "--max-connections-per-client", "0",
         "--max-waits", str(WAITS + 1), "--longest-wait", "60"],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        port = None
        for line in server.stderr:
            m = re.search(r"listening on http://[0-9.]+:(\d+)", line)
            if m:
                port = int(m.group(1))
                break
        base = f"http://127.0.0.1:{port}"

        def create():
            req = urllib.request.Request(base + "/api/notes", method="POST",
                                         data=b'{"blob":{"hasPassword":false},"ttlSeconds":3600}',
                                         headers={"Content-Type": "application/json"})
            return json.load(urllib.request.urlopen(req))

        def hold(note, source="127.0.0.1"):
            body = json.dumps({"notes": [{"id": note["id"], "receipt": note["receipt"]}]}).encode()
            s = socket.create_connection(("127.0.0.1", port), source_address=(source, 0))
            s.sendall((f"POST /api/receipts/wait HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                       f"Content-Length: {len(body)}\r\n\r\n").encode() + body)
            return s

        def wake_ms(note, s):
            """Opens the note and times its wait's answer."""
            time.sleep(0.05)  # the wait is held by now
            started = time.monotonic()
            urllib.request.urlopen(urllib.request.Request(base + f"/api/notes/{note['id']}/open", method="POST"))
            s.settimeout(10)
            answer = s.recv(4096)
            took = (time.monotonic() - started) * 1000
            s.close()
            if b'"opened"' not in answer:
                raise RuntimeError(f"a wait was not answered with the open: {answer[-200:]!r}")
            return took

        alone = [wake_ms(note, hold(note)) for note in (create() for _ in range(TIMED))]
        held_notes = [create() for _ in range(WAITS)]
        timed_notes = [create() for _ in range(TIMED)]
        rss_none, threads_none = settled(server.pid)

        # From 10 addresses (any 127.x.y.z is this machine): one client may hold only 128 waits.
        sockets = [hold(note, f"127.0.1.{1 + i % 10}") for i, note in enumerate(held_notes)]
        rss_held, threads_held = settled(server.pid)
        answered_early = 0
        for s in sockets:
            s.setblocking(False)
            try:
                if s.recv(1):
                    answered_early += 1
            except BlockingIOError:
                pass
        beside = [wake_ms(note, hold(note)) for note in timed_notes]
        for s in sockets:
            s.close()

        held = WAITS - answered_early
        print(f"held waits: {held} of {WAITS}; rss {rss_none} -> {rss_held} KiB; threads {threads_none} -> "
              f"{threads_held}; open -> answer ms alone {sorted(alone)}, beside {WAITS} held {sorted(beside)}")
        if held != WAITS:
            print(f"only {held} of {WAITS} waits were held", file=sys.stderr)
            return 1
        print(f"ROW|server RSS with {WAITS} receipt waits held, memory store|{rss_held / 1024:.1f} MiB|"
              f"{rss_none / 1024:.1f} MiB (same server, none held)||<= 1.5")
        print(f"ROW|server threads with {WAITS} receipt waits held|{threads_held} threads|"
              f"{threads_none} threads (same server, none held)||<= 1.25")
        print(f"ROW|memory per held receipt wait (RSS delta / {WAITS})|{(rss_held - rss_none) * 1024 / WAITS:.0f} B|"
              f"32768 B (the connection's header buffer cap)||")
        print(f"ROW|open -> wait answered beside {WAITS} held waits (median of {TIMED})|"
              f"{statistics.median(beside):.2f} ms|{statistics.median(alone):.2f} ms (no other wait held)||<= 2")
        return 0
    finally:
        server.terminate()
        server.wait()


if __name__ == "__main__":
    sys.exit(main())
