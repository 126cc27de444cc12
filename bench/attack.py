#!/usr/bin/env python3
"""Slow-client attack on one server: 120 clients that connect and then send
one byte every few seconds (or nothing) and connect again whenever they are
closed, from one source address or spread over several; meanwhile a visitor
sends GET /Ad/ every 200 ms on a fresh connection. Prints the share of visits
answered within a second and the 50th and 99th percentile of the answer time.

    attack.py PORT PATH SECONDS ADDRESSES
"""
import selectors
import socket
import sys
import threading
import time

port, path, seconds, addresses = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
sources = ["127.0.0.%d" % (2 + i) for i in range(addresses)]
stop = threading.Event()
# A request whose header section never ends.
DRIP = b"POST /Forum.X HTTP/1.0\r\nX-Slow: "


def crowd(clients=120):
    sel = selectors.DefaultSelector()
    state = {}  # socket -> [index, bytes sent, next drip time]
    due = {i: 0.0 for i in range(clients)}  # attackers not connected, and when they come back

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
        sel.register(s, selectors.EVENT_READ)

    while not stop.is_set():
        now = time.monotonic()
        for i, when in list(due.items()):
            if now >= when:
                del due[i]
                dial(i)
        for s, st in state.items():
            if st[0] % 2 == 0 and now >= st[2]:  # half of them trickle, the rest stay silent
                try:
                    s.send(DRIP[st[1]:st[1] + 1] or b"x")
                    st[1] += 1
                except OSError:
                    pass
                st[2] = now + 3
        for key, _ in sel.select(0.02):
            s = key.fileobj
            try:
                data = s.recv(4096)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                sel.unregister(s)
                i = state.pop(s)[0]
                s.close()
                due[i] = time.monotonic() + 0.05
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


attacker = threading.Thread(target=crowd)
attacker.start()
time.sleep(3)  # the crowd settles in; no slot gives way within its grace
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
