"""Opens N connections at once to 127.0.0.1:PORT, sends a streamed POST on
each, and prints each call's time to its first answer byte, from the start of
its connect, in seconds, one per line. Each stream is read to its end.

    python3 burst.py PORT N TOKEN DELAY_MS

One process opens them all within a few milliseconds; 200 curl processes
started by a shell took tens of milliseconds to start, and that start, not
the server, set the p99.
"""
import selectors
import socket
import sys
import time

port, n, token, delay = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
body = b'{"model":"m","max_tokens":1024,"stream":true,"messages":[]}'
request = (
    f"POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nx-api-key: {token}\r\n"
    f"content-type: application/json\r\nx-mock-delay-ms: {delay}\r\nx-mock-events: 1\r\n"
    f"Content-Length: {len(body)}\r\n\r\n"
).encode() + body

sel = selectors.DefaultSelector()
calls = {}
for _ in range(n):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    start = time.perf_counter()
    s.connect_ex(("127.0.0.1", port))
    calls[s] = {"start": start, "first": None, "tail": b""}
    sel.register(s, selectors.EVENT_WRITE)

deadline = time.perf_counter() + 30
while sel.get_map() and time.perf_counter() < deadline:
    for key, events in sel.select(timeout=1):
        s, call = key.fileobj, calls[key.fileobj]
        if events & selectors.EVENT_WRITE:
            try:
                s.sendall(request)
            except OSError:
                sel.unregister(s)
                s.close()
                continue
            sel.modify(s, selectors.EVENT_READ)
            continue
        try:
            data = s.recv(65536)
        except BlockingIOError:
            continue
        except OSError:
            data = b""
        if data and call["first"] is None:
            call["first"] = time.perf_counter()
        # The last chunk of a chunked answer ends the stream.
        call["tail"] = (call["tail"] + data)[-5:]
        if not data or call["tail"] == b"0\r\n\r\n":
            sel.unregister(s)
            s.close()

for call in calls.values():
    if call["first"] is not None:
        print(f"{call['first'] - call['start']:.6f}")
missed = sum(1 for call in calls.values() if call["first"] is None)
if missed:
    print(f"{missed} of {n} calls got no answer", file=sys.stderr)
