#!/usr/bin/env python3
"""An attack on one server by a crowd of clients, from one source address or
spread over several, while a visitor (127.0.0.1) sends GET PATH every 200 ms
on a fresh connection. Prints the share of visits answered within a second
and the 50th and 99th percentile of the answer time, and for the attacks on
conversation mode what a newcomer from 127.0.0.1 got.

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
  blind       1,000 clients as "slow" does (half dribble, half silent), on a
              port that is the metrics listener's (PATH /healthz)
The attacks on a conversation-mode server (Conversation=1), in its Main
Forum; the visitor's GETs go on meanwhile:
  hog         one participant, entered from the first attacking address,
              opens its stream 1,000 times 10 ms apart and reads them all;
              then a newcomer enters from 127.0.0.1, opens its own stream
              and posts: live updates, or the refreshing fallback?
  fill        each attacking address enters as many participants as it can,
              one after another until it is refused; then the newcomer
              tries to enter: entered, or refused?
"""
import html
import random
import re
import selectors
import socket
import sys
import threading
import time
import urllib.parse

port, path, seconds, addresses = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
kind = sys.argv[5] if len(sys.argv) > 5 else "slow"
if kind not in ("slow", "silent", "unanswered", "blind", "hog", "fill"):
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
        if kind in ("slow", "blind"):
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
                again = 0.05 if kind in ("slow", "blind") else 0
                drop(s, float("inf") if kind == "silent" else time.monotonic() + again)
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


# ---- conversation mode: pages as a browser posts them ----

newcomer = {}  # what the newcomer got, for the report
attack_done = threading.Event()


def exchange(request, source="", limit=10):
    """One request on a fresh connection; the answer up to the close."""
    with socket.socket() as s:
        s.settimeout(limit)
        if source:
            s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        s.sendall(request)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data.decode("utf-8", "replace")
            data += chunk


def post(body, source=""):
    return exchange(("POST /Forum.X HTTP/1.0\r\nHost: 127.0.0.1\r\n"
                     "Content-Type: application/x-www-form-urlencoded\r\n"
                     "Content-Length: %d\r\n\r\n%s" % (len(body), body)).encode(), source)


def enter(name, source=""):
    """Enters the Main Forum; the conversation page, or None when refused
    (and then the refusal's text)."""
    page = post("Forum_ID=0&UserName=%s&SexAge=M%%2F30&Page=e%s&LastRead=0&Message=&User_ID=-1"
                "&IconURL=&Private=&Time=NEWUSER" % (name, name), source)
    stream = re.search(r'data-stream="(Listen\.X\?[^"]*)"', page)
    if stream:
        return page, html.unescape(stream.group(1))
    title = re.search(r"<title>([^<]*)</title>", page)
    return None, html.unescape(title.group(1)) if title else page.split("\r\n", 1)[0]


def say(page, text, source=""):
    fields = re.findall(r'<input type="hidden" name="([^"]*)" value="([^"]*)">', page)
    body = "&".join("%s=%s" % (n, urllib.parse.quote_plus(html.unescape(v))) for n, v in fields)
    return post(body + "&Message=" + urllib.parse.quote_plus(text), source)


def open_stream(address, source=""):
    s = socket.socket()
    if source:
        s.bind((source, 0))
    s.settimeout(5)
    s.connect(("127.0.0.1", port))
    s.sendall(("GET /%s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n" % address).encode())
    return s


def hog():
    """One participant's stream, opened 1,000 times 10 ms apart; every one
    read, so none is cut off for falling behind."""
    source = sources[0]
    page, address = enter("hog", source)
    if page is None:
        newcomer["hog"] = "the hog could not enter: " + address[:80]
        attack_done.set()
        return
    sel = selectors.DefaultSelector()
    opened = 0
    next_open = time.monotonic()
    while not stop.is_set():
        now = time.monotonic()
        if opened < 1000 and now >= next_open:
            try:
                s = open_stream(address, source)
                s.setblocking(False)
                sel.register(s, selectors.EVENT_READ)
            except OSError:
                pass
            opened += 1
            next_open += 0.01
            if opened == 1000:
                attack_done.set()
        for key, _ in sel.select(0.005):
            try:
                data = key.fileobj.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                sel.unregister(key.fileobj)
                key.fileobj.close()
    newcomer["held"] = len(sel.get_map())
    for key in list(sel.get_map().values()):
        key.fileobj.close()


def fill():
    """Every attacking address enters participants until it is refused."""
    entered = [0] * len(sources)

    def one(i):
        for n in range(2000):
            try:
                if stop.is_set() or enter("a%dx%d" % (i, n), sources[i])[0] is None:
                    return
            except OSError:
                return
            entered[i] += 1

    workers = [threading.Thread(target=one, args=(i,)) for i in range(len(sources))]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    newcomer["crowd"] = sum(entered)
    attack_done.set()


def try_newcomer():
    """The newcomer from 127.0.0.1, once the attack has done its worst."""
    if not attack_done.wait(60):
        newcomer["result"] = "the attack did not finish in 60 s"
        return
    try:
        page, address = enter("Newcomer")
        if page is None:
            newcomer["result"] = "refused (%s)" % address.strip()[:100]
            return
        if kind == "fill":
            newcomer["result"] = "entered"
            return
        with open_stream(address) as s:
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            head = data.split(b"\r\n\r\n", 1)[0]
            if b"X-Accel-Buffering: no" not in head or b"Content-Length" in head:
                newcomer["result"] = "the refreshing fallback, no live updates"
                return
            sent = time.monotonic()
            say(page, "live-check")
            s.settimeout(0.2)
            while time.monotonic() - sent < 2:
                try:
                    chunk = s.recv(65536)
                except socket.timeout:
                    continue
                if not chunk:
                    break
                data += chunk
                if b"live-check" in data:
                    newcomer["result"] = "live updates (its post on its stream in %.0f ms)" % (
                        (time.monotonic() - sent) * 1000)
                    return
            newcomer["result"] = "a stream, but its post did not arrive within 2 s"
    except OSError as error:
        newcomer["result"] = "failed: %s" % error


if kind in ("hog", "fill"):
    attacker = threading.Thread(target=hog if kind == "hog" else fill)
    checker = threading.Thread(target=try_newcomer)
    checker.start()
else:
    clients = {"slow": 120, "blind": 1000}.get(kind, 128)
    attacker = threading.Thread(target=crowd, args=(clients,))
    checker = None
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
if checker:
    checker.join()
stop.set()
attacker.join()

times = sorted(took if ok else 10.0 for ok, took in results)
prompt = sum(1 for ok, took in results if ok and took < 1.0)
pct = lambda q: times[min(len(times) - 1, int(q * len(times)))] * 1000
line = ("%d of %d visits answered within 1 s (%.0f%%), p50 %.0f ms, p99 %.0f ms"
        % (prompt, len(results), 100.0 * prompt / len(results), pct(0.5), pct(0.99)))
if kind == "hog":
    line += "; hog held %s streams; newcomer: %s" % (newcomer.get("held", "?"), newcomer.get("result", "?"))
elif kind == "fill":
    line += "; crowd entered %s; newcomer: %s" % (newcomer.get("crowd", "?"), newcomer.get("result", "?"))
print(line)
