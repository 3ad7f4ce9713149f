#!/usr/bin/python3
"""Pages of the browser remote for the measurements, as far as the server sees them: WebSocket
clients on loopback that read every message, as a page does.

    web_pages.py PORT COUNT SECONDS

Connects COUNT clients to the remote on 127.0.0.1:PORT, prints "connected COUNT" once all are
open, reads for SECONDS, then prints the messages each received per second."""

import os
import selectors
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests/e2e"))
import ws_client  # noqa: E402


def main():
    port, count, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    clients = [ws_client.Client("127.0.0.1", port) for _ in range(count)]
    print(f"connected {count}", flush=True)
    selector = selectors.DefaultSelector()
    counts = {}
    for client in clients:
        client.sock.setblocking(False)
        selector.register(client.sock, selectors.EVENT_READ, client)
        counts[client] = 0
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        for key, _ in selector.select(timeout=0.5):
            client = key.data
            try:
                client.buffer += client.sock.recv(65536)
            except BlockingIOError:
                continue
            # Whole frames only; the server's are short and unmasked.
            while len(client.buffer) >= 2:
                n = client.buffer[1] & 0x7F
                head = 2
                if n == 126:
                    if len(client.buffer) < 4:
                        break
                    n = int.from_bytes(client.buffer[2:4], "big")
                    head = 4
                if len(client.buffer) < head + n:
                    break
                client.buffer = client.buffer[head + n:]
                counts[client] += 1
    rates = [counts[c] / seconds for c in clients]
    print("messages per second per page: " + " ".join(f"{r:.1f}" for r in rates), flush=True)
    for client in clients:
        client.sock.setblocking(True)
        client.close()


if __name__ == "__main__":
    main()
