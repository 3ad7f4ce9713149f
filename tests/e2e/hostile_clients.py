"""Hostile clients against the browser remote of the real program, one case at a time, while
the program follows a steady 120 BPM track in DirectMode and an OSC listener logs its light
steps, and the operator's page (with the token where one is needed) loads beside the attack.
Run by hostile_clients.sh inside a private network namespace whose loopback also has
192.0.2.1.

    hostile_clients.py KOLIBRI OSC_LISTEN TRACK WORK [--record] CASE...

Per case it prints one line of figures: the longest gap between light steps at the OSC
listener during the attack, the program's memory growth (resident set, from /proc), the
operator's successful loads out of its tries, and what the case itself saw. Each attack is
bounded in time and in bytes. Without --record a case fails when a figure passes its bound.
"""

import os
import resource
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ws_client  # noqa: E402

# Where the remote listens beyond loopback (token needed) and the attacker's own address.
FAR = "192.0.2.1"
NEAR = "127.0.0.1"
# Bounds of the test: a stall of the lights (a step is due every 500 ms), memory that grows
# with what a client sends, an operator locked out. A busy machine may stretch a gap a little;
# what the attacks did before took seconds.
MAX_GAP_MS = 1500
MAX_GROWTH_MB = 30


def rss_mb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return 0.0


def free_port():
    with socket.socket() as s:
        s.bind((NEAR, 0))
        return s.getsockname()[1]


def wait_for(predicate, seconds, step=0.05):
    deadline = time.monotonic() + seconds
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


class Program:
    """The program with its OSC listener; stopped whatever happens."""

    def __init__(self, kolibri, osc_listen, track, work, listen):
        self.work = work
        os.makedirs(work, exist_ok=True)
        self.osc_log = os.path.join(work, "osc.log")
        self.osc = subprocess.Popen([osc_listen, NEAR, "0"], stdout=open(self.osc_log, "w"),
                                    stderr=subprocess.DEVNULL)
        port_line = wait_for(lambda: self._osc_port(), 10)
        if not port_line:
            raise RuntimeError("the OSC listener did not start")
        self.web_port = free_port()
        host = "*" if listen == "far" else NEAR
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen",
                   XDG_CONFIG_HOME=os.path.join(work, "config"))
        self.err = os.path.join(work, "kolibri.err")

        def limit():  # the usual descriptor limit of a desktop session
            resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))

        self.process = subprocess.Popen(
            [kolibri, "--input", track, "--direct", "--osc", f"{NEAR}:{port_line}",
             "--web", f"{host}:{self.web_port}"],
            stdout=subprocess.DEVNULL, stderr=open(self.err, "w"), env=env, preexec_fn=limit)
        self.token = ""
        if listen == "far":
            token_file = os.path.join(work, "config", "Kolibri", "web-token")
            if not wait_for(lambda: os.path.exists(token_file) and os.path.getsize(token_file), 10):
                raise RuntimeError("no token file")
            self.token = open(token_file).read().strip()
        self.address = FAR if listen == "far" else NEAR
        if not wait_for(lambda: len(self.steps()) >= 6, 20):
            raise RuntimeError("the lights do not step: " + open(self.err).read()[-500:])

    def _osc_port(self):
        try:
            for line in open(self.osc_log):
                if line.startswith("port"):
                    return int(line.split()[1])
        except OSError:
            pass
        return None

    def steps(self):
        """Times (CLOCK_MONOTONIC, ms) of the light steps seen so far."""
        times = []
        with open(self.osc_log) as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 2 and parts[1] == "/kolibri/lights":
                    times.append(float(parts[0]))
        return times

    def query(self):
        return f"/?token={self.token}" if self.token else "/"

    def stop(self):
        for p in (self.process, self.osc):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


class Operator(threading.Thread):
    """The operator's page beside the attack: the page, then its WebSocket's first message."""

    def __init__(self, program, tries, period):
        super().__init__(daemon=True)
        self.program, self.tries, self.period = program, tries, period
        self.ok = 0
        self.done = 0
        self.failures = []

    def load(self):
        p = self.program
        status, _, body = ws_client.http_get(p.address, p.web_port, p.query(), timeout=5)
        if status != 200 or b"<html" not in body:
            raise RuntimeError(f"page: {status}")
        query = f"?token={p.token}" if p.token else ""
        client = ws_client.Client(p.address, p.web_port, "/ws" + query, timeout=5)
        try:
            if client.recv_json() is None:
                raise RuntimeError("no first message")
        finally:
            client.close()

    def run(self):
        for _ in range(self.tries):
            started = time.monotonic()
            try:
                self.load()
                self.ok += 1
            except Exception as e:  # noqa: BLE001 - every failure counts the same
                self.failures.append(str(e) or type(e).__name__)
            self.done += 1
            time.sleep(max(0.0, self.period - (time.monotonic() - started)))


def connect(program):
    """The attacker's connection: from and to 127.0.0.1 (a listener on every address has it
    too), so that its address is never the operator's."""
    return socket.create_connection((NEAR, program.web_port), timeout=5)


def stream(s, head, total, chunk, seconds):
    """Sends head, then up to `total` bytes of filler (or chunks from chunk()), for at most
    `seconds`: how much went out before the server stopped taking it."""
    sent = 0
    deadline = time.monotonic() + seconds
    try:
        s.sendall(head)
        while sent < total and time.monotonic() < deadline:
            data = chunk()
            s.sendall(data)
            sent += len(data)
    except OSError:
        pass
    return sent


def answers(s, seconds=2):
    """Status codes of whatever answers arrived (the connection is left to the server)."""
    s.settimeout(0.2)
    data = b""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            part = s.recv(65536)
        except socket.timeout:
            continue
        except OSError:
            break
        if not part:
            break
        data += part
    return [int(line.split(b" ")[1]) for line in data.split(b"\r\n")
            if line.startswith(b"HTTP/1.1 ") and len(line.split(b" ")) > 1]


def closed_by_server(s, seconds):
    """Whether the server ends the connection within `seconds` (reading what it sends)."""
    s.settimeout(0.2)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            if not s.recv(65536):
                return True
        except socket.timeout:
            continue
        except OSError:
            return True
    return False


def ws_open(program):
    query = f"?token={program.token}" if program.token else ""
    return ws_client.Client(NEAR, program.web_port, "/ws" + query, timeout=5)


def frame(opcode, payload, fin=True):
    mask = os.urandom(4)
    header = struct.pack("!BB", (0x80 if fin else 0) | opcode, 0x80 | len(payload))
    return header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def ws_flood(program, first, repeated, seconds, limit):
    """A page that sends `first`, then `repeated` frames without end and never reads."""
    client = ws_open(program)
    s = client.sock
    s.settimeout(1)
    batch = repeated * 500
    sent = 0
    started = time.monotonic()
    closed_after = None
    try:
        s.sendall(first)
        while time.monotonic() - started < seconds and sent < limit:
            s.sendall(batch)
            sent += len(batch)
    except socket.timeout:
        pass  # the server stopped reading
    except OSError:
        closed_after = time.monotonic() - started
    if closed_after is None:
        # Not read, not refused: is the connection still held?
        closed_after = (time.monotonic() - started) if closed_by_server(s, 3) else None
    s.close()
    return f"sent {sent / 1e6:.1f} MB, " + (
        f"disconnected after {closed_after:.1f} s" if closed_after is not None
        else "never disconnected"), closed_after is not None


def case_continuation(p):
    return ws_flood(p, frame(0x1, b"", fin=False), frame(0x0, b"", fin=False), 15, 200_000_000)


def case_pings(p):
    return ws_flood(p, b"", frame(0x9, b"p" * 125), 20, 2_000_000_000)


def http_then(p, second, total, chunk, seconds=20):
    s = connect(p)
    first = (f"GET {p.query()} HTTP/1.1\r\nHost: {NEAR}:{p.web_port}\r\n"
             "Connection: keep-alive\r\n\r\n").encode()
    sent = stream(s, first + second, total, chunk, seconds)
    codes = answers(s)
    s.close()
    return f"sent {sent / 1e6:.1f} MB, answers {codes}", sent < total


MB = b"x" * (1 << 20)


def case_post_body(p):
    head = (f"POST {p.query()} HTTP/1.1\r\nHost: {NEAR}:{p.web_port}\r\n"
            f"Content-Length: {1 << 30}\r\n\r\n").encode()
    return http_then(p, head, 1 << 30, lambda: MB)


def case_post_chunked(p):
    head = (f"POST {p.query()} HTTP/1.1\r\nHost: {NEAR}:{p.web_port}\r\n"
            "Transfer-Encoding: chunked\r\n\r\n").encode()
    piece = b"100000\r\n" + MB + b"\r\n"
    return http_then(p, head, 300 * (1 << 20), lambda: piece)


def case_endless_header(p):
    head = (f"GET {p.query()} HTTP/1.1\r\nHost: {NEAR}:{p.web_port}\r\nX-Fill: ").encode()
    return http_then(p, head, 200 * (1 << 20), lambda: MB, seconds=15)


def case_cross_site_post(p):
    # What a page of another site may send without asking (no-cors): a simple POST.
    s = connect(p)
    head = (f"POST / HTTP/1.1\r\nHost: {NEAR}:{p.web_port}\r\n"
            "Origin: http://elsewhere.example\r\nContent-Type: text/plain\r\n"
            f"Content-Length: {400 << 20}\r\n\r\n").encode()
    sent = stream(s, head, 400 << 20, lambda: MB, 20)
    codes = answers(s)
    s.close()
    return f"sent {sent / 1e6:.1f} MB, answers {codes}", sent < (400 << 20)


def case_unfinished_heads(p, seconds=20):
    """64 connections from one address, each with a head that never ends, reopened as they
    are ended."""
    stop = time.monotonic() + seconds
    opened = 0
    live = []
    while time.monotonic() < stop:
        while len(live) < 64 and time.monotonic() < stop:
            try:
                s = socket.socket()
                s.setblocking(False)
                s.bind((NEAR, 0))
                s.connect_ex((NEAR, p.web_port))
                live.append([s, False])
                opened += 1
            except OSError:
                break
        time.sleep(0.05)
        for entry in list(live):
            s, started = entry
            try:
                if not started:
                    s.send(f"GET / HTTP/1.1\r\nHost: {NEAR}:{p.web_port}\r\nX-Wait: ".encode())
                    entry[1] = True
                elif s.recv(4096, socket.MSG_DONTWAIT) == b"":
                    raise ConnectionError
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                s.close()
                live.remove(entry)
    for s, _ in live:
        s.close()
    return f"{opened} connections opened", True


def case_idle_connections(p, count=1500, seconds=15):
    """count connections that each send one request and then stay open, idle."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
    request = (f"GET {p.query()} HTTP/1.1\r\nHost: {NEAR}:{p.web_port}\r\n"
               "Connection: keep-alive\r\n\r\n").encode()
    held = []
    started = time.monotonic()
    for _ in range(count):
        if time.monotonic() - started > seconds:
            break
        try:
            s = socket.socket()
            s.setblocking(False)
            s.bind((NEAR, 0))
            s.connect_ex((NEAR, p.web_port))
            held.append(s)
        except OSError:
            break
    time.sleep(0.5)
    for s in held:
        try:
            s.send(request)
        except OSError:
            pass
    time.sleep(max(0.0, seconds - (time.monotonic() - started)))
    still = 0
    for s in held:
        try:
            while True:
                if s.recv(65536, socket.MSG_DONTWAIT) == b"":
                    break
        except (BlockingIOError, InterruptedError):
            still += 1
        except OSError:
            pass
        s.close()
    return f"{len(held)} opened, {still} still held open by the server at the end", True


def case_machine_host(p):
    """Requests that name this machine by its name on a loopback listener."""
    name = socket.gethostname().lower()
    codes = []
    for host in (name, name + ".local"):
        s = connect(p)
        s.sendall(f"GET / HTTP/1.1\r\nHost: {host}:{p.web_port}\r\n\r\n".encode())
        got = answers(s, 3)
        s.close()
        codes.append(got[0] if got else 0)
    return f"{name}: {codes[0]}, {name}.local: {codes[1]}", codes == [403, 403]


# name: (listener, attack, operator tries)
CASES = {
    "continuation": ("far", case_continuation, 20),
    "pings": ("far", case_pings, 20),
    "post_body": ("far", case_post_body, 20),
    "post_chunked": ("far", case_post_chunked, 20),
    "endless_header": ("far", case_endless_header, 20),
    "cross_site_post": ("near", case_cross_site_post, 20),
    "unfinished_heads": ("far", case_unfinished_heads, 28),
    "idle_connections": ("far", case_idle_connections, 20),
    "machine_host": ("near", case_machine_host, 5),
}


def run_case(name, kolibri, osc_listen, track, work):
    listener, attack, tries = CASES[name]
    program = Program(kolibri, osc_listen, track, os.path.join(work, name), listener)
    try:
        time.sleep(1.0)
        before = rss_mb(program.process.pid)
        peak = [before]
        start = time.monotonic() * 1000
        operator = Operator(program, tries, 0.7)
        result = {}

        def attack_thread():
            try:
                result["outcome"] = attack(program)
            except Exception as e:  # noqa: BLE001
                result["outcome"] = (f"attack failed: {e}", False)

        attacker = threading.Thread(target=attack_thread, daemon=True)
        attacker.start()
        time.sleep(0.3)
        operator.start()
        while attacker.is_alive() or operator.is_alive():
            peak[0] = max(peak[0], rss_mb(program.process.pid))
            time.sleep(0.1)
            if time.monotonic() * 1000 - start > 90_000:
                result.setdefault("outcome", ("attack did not end in 90 s", False))
                break
        end = time.monotonic() * 1000
        time.sleep(1.0)  # the step after the attack shows a stall that lasted to its end
        peak[0] = max(peak[0], rss_mb(program.process.pid))
        steps = [t for t in program.steps() if start - 600 <= t <= end + 1000]
        gaps = [b - a for a, b in zip(steps, steps[1:])]
        gap = max(gaps) if gaps else float("inf")
        alive = program.process.poll() is None
        outcome, held = result.get("outcome", ("no outcome", False))
        return {
            "case": name, "gap_ms": gap, "growth_mb": peak[0] - before, "rss_mb": before,
            "peak_mb": peak[0], "operator": (operator.ok, operator.done),
            "operator_failures": operator.failures[:3], "outcome": outcome, "held": held,
            "alive": alive,
        }
    finally:
        program.stop()


def main():
    kolibri, osc_listen, track, work = sys.argv[1:5]
    rest = sys.argv[5:]
    record = "--record" in rest
    names = [n for n in rest if n != "--record"] or list(CASES)
    failed = False
    for name in names:
        r = run_case(name, kolibri, osc_listen, track, work)
        ok_ops, tries = r["operator"]
        print(f"{r['case']}: longest gap {r['gap_ms']:.0f} ms; memory {r['rss_mb']:.0f} -> "
              f"{r['peak_mb']:.0f} MB (+{r['growth_mb']:.1f}); operator {ok_ops}/{tries}; "
              f"{r['outcome']}" + ("" if r["alive"] else "; THE PROGRAM ENDED"), flush=True)
        if r["operator_failures"]:
            print(f"    operator failures: {r['operator_failures']}", flush=True)
        problems = []
        if r["gap_ms"] > MAX_GAP_MS:
            problems.append(f"the lights stalled for {r['gap_ms']:.0f} ms")
        if r["growth_mb"] > MAX_GROWTH_MB:
            problems.append(f"memory grew by {r['growth_mb']:.0f} MB")
        if ok_ops < tries - 1:
            problems.append(f"the operator's page loaded {ok_ops} times in {tries}")
        if not r["held"]:
            problems.append("the server held what it should not")
        if not r["alive"]:
            problems.append("the program ended")
        for problem in problems:
            print(("note " if record else "FAIL ") + f"{name}: {problem}", flush=True)
        failed |= bool(problems)
    if failed and not record:
        sys.exit(1)
    print("PASS" if not failed else "RECORDED")


if __name__ == "__main__":
    main()
