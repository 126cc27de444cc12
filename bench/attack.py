#!/usr/bin/env python3
"""An attack on one server by a crowd of clients, from one source address or
spread over several, while a visitor (127.0.0.1) sends GET PATH every 200 ms
on a fresh connection. Prints the share of visits answered within a second
and the 50th and 99th percentile of the answer time.

    attack.py PORT PATH SECONDS ADDRESSES [KIND]

KIND is what the crowd does:
  slow        120 clients connect and send one byte of an endless header
              section every 3 seconds (half of them) or nothing, and connect
              again 50 ms after they are closed (the default)
  silent      128 clients connect together, stay silent for 2.2 to 3 seconds,
              close and connect again at once, round after round
  unanswered  128 clients send a whole request that gets no answer from
              gabbleton (a POST to an unknown path, or a forum form without
              its fields) and send it again on a new connection as soon as
              the last one is closed
"""
import random
import selectors
import socket
import sys
import threading
import time

port, path, seconds, addresses = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
kind = sys.argv[5] if len(sys.argv) > 5 else "slow"
if kind not in ("slow", "silent", "unanswered"):
    sys.exit("unknown attack: " + kind)
sources = ["127.0.0.%d" % (2 + i) for i in range(addresses)]
stop = threading.Event()
# A request whose header section never ends.
DRIP = b"POST /Forum.X HTTP/1.0\r\nX-Slow: "
UNANSWERED = [
    b"POST /Nothing HTTP/1.0\r\nContent-Length: 7\r\n\r\na=1&b=2",
    b"POST /Forum.X HTTP/1.0\r\nContent-Length: 23\r\n\r\nForum_ID=0&UserName=Ann",
]


def crowd(clients):
    sel = selectors.DefaultSelector()
    state = {}  # socket -> [index, bytes sent, next drip time]
    due = {i: 0.0 for i in range(clients)}  # attackers not connected, and when they come back
    round_end = 0.0

    def dial(i):
        s = socket.socket()
        s.bind((sources[i % len(sources)], 0))
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            due[i] = time.monotonic() + 0.05
            return
        state[s] = [i, 0, time.monotonic() + 3]
        # An unanswered request goes out once the connection is there.
        sel.register(s, selectors.EVENT_WRITE if kind == "unanswered" else selectors.EVENT_READ)

    def drop(s, again):
        sel.unregister(s)
        i = state.pop(s)[0]
        s.close()
        due[i] = again

    while not stop.is_set():
        now = time.monotonic()
        if kind == "silent":
            if now >= round_end:
                for s in list(state):
                    drop(s, now)
                for i in range(clients):
                    dial(i)
                round_end = now + random.uniform(2.2, 3.0)
        else:
            for i, when in list(due.items()):
                if now >= when:
                    del due[i]
                    dial(i)
        if kind == "slow":
            for s, st in state.items():
                if st[0] % 2 == 0 and now >= st[2]:  # half of them trickle, the rest stay silent
                    try:
                        s.send(DRIP[st[1]:st[1] + 1] or b"x")
                        st[1] += 1
                    except OSError:
                        pass
                    st[2] = now + 3
        for key, events in sel.select(0.02):
            s = key.fileobj
            if events & selectors.EVENT_WRITE:
                try:
                    s.send(UNANSWERED[state[s][0] % 2])
                    sel.modify(s, selectors.EVENT_READ)
                except OSError:
                    drop(s, time.monotonic())
                continue
            try:
                data = s.recv(4096)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                # Closed: a silent client waits for the next round.
                drop(s, float("inf") if kind == "silent" else time.monotonic() + (0.05 if kind == "slow" else 0))
    for s in state:
        s.close()


def visit(results):
    start = time.monotonic()
    answered = False
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(b"GET " + path.encode() + b" HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            answered = data.startswith(b"HTTP/1.") and b" 200 " in data.split(b"\r\n", 1)[0]
    except OSError:
        pass
    results.append((answered, time.monotonic() - start))


attacker = threading.Thread(target=crowd, args=(120 if kind == "slow" else 128,))
attacker.start()
time.sleep(3)  # the crowd settles in
results, visitors = [], []
end = time.monotonic() + seconds
next_visit = time.monotonic()
while time.monotonic() < end:
    time.sleep(max(0.0, next_visit - time.monotonic()))
    next_visit += 0.2
    t = threading.Thread(target=visit, args=(results,))
    t.start()
    visitors.append(t)
for t in visitors:
    t.join()
stop.set()
attacker.join()

times = sorted(took if ok else 10.0 for ok, took in results)
prompt = sum(1 for ok, took in results if ok and took < 1.0)
pct = lambda q: times[min(len(times) - 1, int(q * len(times)))] * 1000
print("%d of %d visits answered within 1 s (%.0f%%), p50 %.0f ms, p99 %.0f ms"
      % (prompt, len(results), 100.0 * prompt / len(results), pct(0.5), pct(0.99)))
