#!/usr/bin/python3
"""The browser remote in real browsers: headless Chromium driven through chromium-driver,
against the real program under the X server, sound server and olad that web_remote.sh started.

    web_remote_test.py CASE KOLIBRI OUT_DIR [OLAD_PORT DMX_LOG]

    follow   a track plays: two pages show the lamps as the main window does; a pattern press
             and the blackout on one page change the main window's lamps and olad's frames,
             and the other page sees each press; Manuell switches the X server's NumLock off
             and the channel toggles work; the beat tracker's switch on a page and the key T
             in the window keep each other's state; a phone-sized screenshot goes to OUT_DIR
    token    listening on 192.0.2.1 (inside the script's network namespace): without the
             token every request is refused, a page of another origin cannot open the socket,
             with the token the page works
    restart  the program ends and starts again: the page says it is not connected, then
             connects by itself and works

Prints ok/FAIL lines and PASS or FAIL at the end."""

import ctypes
import ctypes.util
import http.server
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ws_client  # noqa: E402

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

failures = 0


def check(ok, what):
    global failures
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures += 1
    return ok


def wait_for(predicate, seconds, step=0.05):
    deadline = time.monotonic() + seconds
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


def now_ms():
    return time.time() * 1000.0


def free_port(host="127.0.0.1"):
    import socket
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------------------------------------
# The main window as the X server shows it.

class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_uint8)),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int)]


class Screen:
    """Reads the main window's lamps, its title and the keyboard's NumLock from the X server."""

    def __init__(self):
        self.x = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.libc = ctypes.CDLL(ctypes.util.find_library("c"))
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XGetImage.restype = ctypes.POINTER(XImage)
        self.x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                     ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x.XInternAtom.restype = ctypes.c_ulong
        self.x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.x.XkbGetNamedIndicator.argtypes = [ctypes.c_void_p, ctypes.c_ulong,
                                                ctypes.POINTER(ctypes.c_int),
                                                ctypes.POINTER(ctypes.c_int), ctypes.c_void_p,
                                                ctypes.c_void_p]
        self.libc.free.argtypes = [ctypes.c_void_p]
        self.display = self.x.XOpenDisplay(None)
        self.window = None
        self.lock = threading.Lock()

    def find_window(self):
        out = subprocess.run(["xdotool", "search", "--name", "Kolibri für Lichtorgel"],
                             capture_output=True, text=True).stdout.split()
        self.window = int(out[0]) if out else None
        return self.window

    def lamps(self):
        """The lamps as a byte (bit n-1 for Kanal n), from the pixels at their middles."""
        with self.lock:
            image = self.x.XGetImage(self.display, self.window, 28, 284, 64 * 7 + 1, 1,
                                     0xFFFFFFFF, 2)
            if not image:
                return None
            img = image.contents
            byte = 0
            for i in range(8):
                at = i * 64 * (img.bits_per_pixel // 8)
                blue, green, red = img.data[at], img.data[at + 1], img.data[at + 2]
                if red > 200 and green < 60 and blue < 60:
                    byte |= 1 << i
            self.libc.free(ctypes.cast(img.data, ctypes.c_void_p))
            self.libc.free(ctypes.cast(image, ctypes.c_void_p))
            return byte

    def key(self, name):
        """A key press in the main window, as the user types it there."""
        subprocess.run(["xdotool", "windowfocus", "--sync", str(self.window), "key", name],
                       check=False)

    def title(self):
        return subprocess.run(["xdotool", "getwindowname", str(self.window)],
                              capture_output=True, text=True).stdout.strip()

    def numlock(self):
        with self.lock:
            atom = self.x.XInternAtom(self.display, b"Num Lock", 0)
            on = ctypes.c_int(0)
            self.x.XkbGetNamedIndicator(self.display, atom, None, ctypes.byref(on), None, None)
            return bool(on.value)


class LampWatch(threading.Thread):
    """Notes every change of the main window's lamps, with the time. A reading counts once the
    next one 5 ms later agrees: a read while the window repaints may catch half of each."""

    def __init__(self, screen):
        super().__init__(daemon=True)
        self.screen = screen
        self.log = []
        self.running = True

    def run(self):
        last = previous = None
        while self.running:
            byte = self.screen.lamps()
            if byte is not None and byte == previous and byte != last:
                self.log.append((now_ms(), byte))
                last = byte
            previous = byte
            time.sleep(0.005)

    def between(self, start, end):
        return [b for t, b in self.log if start <= t <= end]

    def stop(self):
        self.running = False
        self.join()


# ---------------------------------------------------------------------------------------------
# The program and the browsers.

class Kolibri:
    def __init__(self, binary, args, log_path):
        self.binary, self.args, self.log_path = binary, args, log_path
        self.process = None

    def start(self):
        libc = ctypes.CDLL(ctypes.util.find_library("c"))
        # Ends with this script, whatever ends it.
        self.process = subprocess.Popen([self.binary] + self.args, stdout=subprocess.DEVNULL,
                                        stderr=open(self.log_path, "a"),
                                        preexec_fn=lambda: libc.prctl(1, signal.SIGTERM))

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None


# Records each change of the page's lamps, with the time (installed once the page is loaded).
LAMP_RECORDER = """
window.__lamps = [];
const lamps = document.getElementById('lamps');
const read = () => Array.from(lamps.children)
    .reduce((b, el, i) => b | (el.classList.contains('on') ? 1 << i : 0), 0);
let last = -1;
new MutationObserver(() => {
  const b = read();
  if (b !== last) { last = b; window.__lamps.push([Date.now(), b]); }
}).observe(lamps, {subtree: true, attributes: true, attributeFilter: ['class']});
"""


class Page:
    def __init__(self, name, url, work):
        self.profile = tempfile.mkdtemp(prefix="chromium-", dir=work)
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for flag in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic",
                     "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", "--disable-extensions",
                     "--disable-dev-shm-usage", f"--user-data-dir={self.profile}",
                     "--window-size=390,844"]:
            options.add_argument(flag)
        self.name = name
        self.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        self.driver.set_page_load_timeout(30)
        if url:
            self.open(url)

    def open(self, url):
        self.driver.get(url)

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def connected(self):
        return self.js("const l = document.getElementById('link');"
                       "return l !== null && l.className === 'up';")

    def record_lamps(self):
        self.js(LAMP_RECORDER)

    def lamp_log(self):
        return self.js("return window.__lamps || [];")

    def lamps(self):
        return self.js("return Array.from(document.querySelectorAll('#lamps .lamp'))"
                       ".reduce((b, el, i) => b | (el.classList.contains('on') ? 1 << i : 0), 0);")

    def click(self, selector):
        self.driver.find_element(By.CSS_SELECTOR, selector).click()

    def has_class(self, selector, name):
        return self.js("const e = document.querySelector(arguments[0]);"
                       "return e !== null && e.classList.contains(arguments[1]);", selector, name)

    def text(self, selector):
        return self.js("const e = document.querySelector(arguments[0]);"
                       "return e === null ? null : e.textContent;", selector)

    def count(self, which):
        return int(self.js("return document.getElementById(arguments[0]).dataset.count;", which))

    def phone_screenshot(self, path):
        """The page as a phone held upright shows it: 390 x 844 CSS pixels."""
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": 390, "height": 844, "deviceScaleFactor": 1, "mobile": True})
        time.sleep(0.3)
        self.driver.save_screenshot(path)
        self.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

    def quit(self):
        try:
            self.driver.quit()
        except Exception:  # noqa: BLE001 - already gone
            pass
        shutil.rmtree(self.profile, ignore_errors=True)


def is_subsequence(short, long):
    it = iter(long)
    return all(any(x == y for y in it) for x in short)


class DmxLog:
    """The frames olad passed on to the listener: (time in ms of CLOCK_MONOTONIC, values)."""

    def __init__(self, path):
        self.path = path

    def frames(self, start=0.0, end=float("inf")):
        result = []
        with open(self.path) as log:
            for line in log:
                parts = line.split()
                if len(parts) != 3 or parts[1] != "1":
                    continue
                t = float(parts[0])
                if start <= t <= end:
                    result.append([int(v) for v in parts[2].split(",")][:8])
        return result


def dmx_frame(byte):
    return [255 if byte >> i & 1 else 0 for i in range(8)]


def monotonic_ms():
    return time.monotonic() * 1000.0


# ---------------------------------------------------------------------------------------------
# The cases.

def case_follow(kolibri_path, out, olad_port, dmx_log_path, work):
    port = free_port()
    screen = Screen()
    kolibri = Kolibri(kolibri_path, ["--web", f"127.0.0.1:{port}", "--dmx", "1"],
                      os.path.join(work, "kolibri.err"))
    pages = []
    watch = None
    try:
        kolibri.start()
        check(wait_for(screen.find_window, 10), "the main window is up")
        url = f"http://127.0.0.1:{port}/"
        a = Page("a", url, work)
        pages.append(a)
        b = Page("b", url, work)
        pages.append(b)
        check(wait_for(lambda: a.connected() and b.connected(), 10), "both pages are connected")
        watch = LampWatch(screen)
        watch.start()

        # DirectMode from page a: the lights step on each beat of the track.
        a.click('#mode button[data-mode="direct"]')
        check(wait_for(lambda: b.has_class('#mode button[data-mode="direct"]', "chosen"), 5),
              "page b shows the DirectMode that page a chose")
        check(wait_for(lambda: a.text("#state") == "Auto", 5), "the pages show Auto (NumLock on)")

        # The lamps on the pages as in the main window.
        a.record_lamps()
        b.record_lamps()
        start = now_ms()
        time.sleep(8)
        end = now_ms()
        window = [byte for t, byte in watch.log if start - 1000 <= t <= end + 500]
        for page in (a, b):
            seen = [byte for t, byte in page.lamp_log() if start <= t <= end]
            check(len(seen) >= 6 and is_subsequence(seen, window) and
                  len(seen) >= len(watch.between(start + 300, end - 300)) - 1,
                  f"page {page.name} showed the main window's lamps, change by change "
                  f"({len(seen)} changes; window: {len(watch.between(start, end))})")
        beats_a = a.count("beat")
        check(beats_a >= 8, f"page a flashed for the beats ({beats_a})")

        # A pattern from page a: the main window, olad and page b follow.
        a.click('.pattern[data-pattern="4"]')
        check(wait_for(lambda: b.has_class('.pattern[data-pattern="4"]', "chosen"), 5),
              "page b shows pattern 4, chosen on page a")
        time.sleep(1.5)
        start, mono_start = now_ms(), monotonic_ms()
        time.sleep(3)
        lamps = watch.between(start, now_ms())
        check(lamps and set(lamps) <= {0x55, 0xAA} and len(set(lamps)) == 2,
              f"the main window runs pattern 4 (lamps {sorted(set(lamps))})")
        frames = DmxLog(dmx_log_path).frames(mono_start, monotonic_ms())
        check(frames and all(f in (dmx_frame(0x55), dmx_frame(0xAA)) for f in frames) and
              dmx_frame(0x55) in frames and dmx_frame(0xAA) in frames,
              f"olad's frames run pattern 4 ({len(frames)} frames)")
        a.phone_screenshot(os.path.join(out, "web_remote_phone.png"))

        # The blackout from page b: everything dark while the beats go on.
        b.click("#blackout")
        check(wait_for(lambda: a.has_class("body", "blackout"), 5),
              "page a shows the blackout pressed on page b")
        check(wait_for(lambda: screen.title().startswith("BLACKOUT"), 5),
              f"the main window's title says so: {screen.title()!r}")
        time.sleep(0.5)
        start, mono_start, beats = now_ms(), monotonic_ms(), a.count("beat")
        time.sleep(2.5)
        lamps = watch.between(start, now_ms())
        check(watch.log[-1][1] == 0 and all(byte == 0 for byte in lamps),
              "the main window's lamps stay dark")
        frames = DmxLog(dmx_log_path).frames(mono_start, monotonic_ms())
        check(all(f == [0] * 8 for f in frames), f"olad's frames stay dark ({len(frames)})")
        check(a.count("beat") >= beats + 3, "the beats go on underneath")
        check(a.lamps() == 0, "page a's lamps are dark")
        a.click("#blackout")
        check(wait_for(lambda: not b.has_class("body", "blackout"), 5),
              "page b sees the release from page a")
        start, mono_start = now_ms(), monotonic_ms()
        check(wait_for(lambda: watch.log[-1][1] in (0x55, 0xAA), 3),
              "the main window shows the pattern's lights again")
        check(wait_for(lambda: any(f != [0] * 8 for f in DmxLog(dmx_log_path).frames(mono_start)),
                       3), "olad's frames light again")
        check(not screen.title().startswith("BLACKOUT"), "the title is plain again")

        # Manuell from page a: the X server's NumLock goes off; channels by hand from page b.
        check(screen.numlock(), "NumLock is on in the X server")
        a.click('#numlock button[data-auto="false"]')
        check(wait_for(lambda: not screen.numlock(), 3), "Manuell switched the X server's NumLock off")
        check(wait_for(lambda: b.text("#state") == "Manuell", 3), "page b shows Manuell")
        check(wait_for(lambda: b.js("return !document.querySelector('.channel').disabled;"), 3),
              "page b's channel toggles are open")
        b.click('.channel[data-channel="3"]')
        check(wait_for(lambda: watch.log[-1][1] == 0x04, 3),
              "Kanal3 from page b lit lamp 3 alone in the main window")
        check(wait_for(lambda: a.lamps() == 0x04, 3), "page a shows lamp 3 alone")
        check(wait_for(lambda: DmxLog(dmx_log_path).frames()[-1:] == [dmx_frame(0x04)], 3),
              "olad's frame has slot 3 alone")
        b.click("#all-on")
        check(wait_for(lambda: watch.log[-1][1] == 0xFF and a.lamps() == 0xFF, 3), "All on")
        time.sleep(1.5)
        check(watch.log[-1][1] == 0xFF, "in Manuell the beats leave the lamps alone")
        a.click('#numlock button[data-auto="true"]')
        check(wait_for(screen.numlock, 3), "Auto switched the X server's NumLock on again")
        check(wait_for(lambda: watch.log[-1][1] in (0x55, 0xAA), 4), "the pattern runs again")

        # The beat tracker from page b; off again by the key T in the main window.
        check(b.js("return !document.getElementById('tracker-row').hidden;"),
              "the pages offer the beat tracker")
        b.click("#tracker")
        check(wait_for(lambda: a.has_class("#tracker", "on"), 3),
              "page a shows the beat tracker that page b switched on")
        screen.key("t")
        check(wait_for(lambda: not b.has_class("#tracker", "on"), 3) and
              b.text("#tracker") == "Beat-Tracker: off",
              "the key T in the main window switched it off on the pages")
        check(not a.text("#error") and not b.text("#error"), "no page showed an error")
    finally:
        if watch:
            watch.stop()
        for page in pages:
            page.quit()
        kolibri.stop()


def case_token(kolibri_path, out, work):
    host = "192.0.2.1"
    port = free_port(host)
    screen = Screen()
    kolibri = Kolibri(kolibri_path, ["--web", f"{host}:{port}"], os.path.join(work, "kolibri.err"))
    pages = []
    origin_server = None
    try:
        kolibri.start()
        check(wait_for(screen.find_window, 10), "the main window is up")
        token_file = os.path.join(os.environ["XDG_CONFIG_HOME"], "Kolibri", "web-token")
        check(wait_for(lambda: os.path.exists(token_file), 5), "the token was made at start")
        mode = os.stat(token_file).st_mode & 0o777
        check(mode == 0o600, f"the token file has mode {oct(mode)}")
        token = open(token_file).read().strip()
        check(len(token) == 22, "the token is 22 characters")

        status, _, _ = ws_client.http_get(host, port, "/")
        check(status == 403, f"the page without the token: {status}")
        status, _, _ = ws_client.http_get(host, port, "/?token=" + "A" * 22)
        check(status == 403, f"the page with a wrong token: {status}")
        for what, query, origin in (("without the token", "", None),
                                    ("with a wrong token", "?token=" + "B" * 22, None),
                                    ("from another origin", "?token=" + token,
                                     "http://127.0.0.1:1")):
            try:
                ws_client.Client(host, port, "/ws" + query, origin=origin).close()
                check(False, f"the WebSocket {what} was refused")
            except ws_client.Refused as refused:
                check(refused.status == 403, f"the WebSocket {what}: {refused.status}")

        intruder = Page("intruder", f"http://{host}:{port}/", work)
        pages.append(intruder)
        body = intruder.text("body") or ""
        check("token" in body and not intruder.js("return document.getElementById('lamps') !== null;"),
              "a browser without the token gets the refusal, not the remote")

        # A page of another origin that knows the token still cannot open the socket.
        script = (f"<script>window.wsOpened = false; window.wsClosed = false;"
                  f"const s = new WebSocket('ws://{host}:{port}/ws?token={token}');"
                  f"s.onopen = () => {{ window.wsOpened = true;"
                  f"  s.send(JSON.stringify({{cmd: 'blackout', on: true}})); }};"
                  f"s.onclose = () => {{ window.wsClosed = true; }};</script>").encode()

        class Foreign(http.server.BaseHTTPRequestHandler):
            # Chromium opens spare connections it may never send on: a handler that waited
            # for them without end would hold the server's shutdown below.
            timeout = 2

            def do_GET(self):  # noqa: N802 - the library's name
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.end_headers()
                self.wfile.write(script)

            def log_message(self, *args):
                pass

        origin_server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Foreign)
        origin_server.daemon_threads = True
        threading.Thread(target=origin_server.serve_forever, daemon=True).start()
        intruder.open(f"http://127.0.0.1:{origin_server.server_address[1]}/")
        check(wait_for(lambda: intruder.js("return window.wsClosed;"), 10) and
              not intruder.js("return window.wsOpened;"),
              "a page of another origin could not open the WebSocket")

        page = Page("phone", f"http://{host}:{port}/?token={token}", work)
        pages.append(page)
        check(wait_for(page.connected, 10), "with the token the page connects")
        check(not page.has_class("body", "blackout"), "the other origin's blackout never came")
        page.click("#blackout")
        check(wait_for(lambda: page.has_class("body", "blackout"), 5) and
              wait_for(lambda: screen.title().startswith("BLACKOUT"), 5),
              "with the token a press reaches the main window")
    finally:
        # The browsers first: they hold the connections the origin server may still serve.
        for page in pages:
            page.quit()
        if origin_server:
            origin_server.shutdown()
            origin_server.server_close()
        kolibri.stop()


def case_restart(kolibri_path, out, work):
    port = free_port()
    screen = Screen()
    kolibri = Kolibri(kolibri_path, ["--web", f"127.0.0.1:{port}"], os.path.join(work, "kolibri.err"))
    page = None
    try:
        kolibri.start()
        check(wait_for(screen.find_window, 10), "the main window is up")
        page = Page("phone", f"http://127.0.0.1:{port}/", work)
        check(wait_for(page.connected, 10), "the page connects")
        kolibri.stop()
        check(wait_for(lambda: not page.connected(), 5), "the page says it is not connected")
        check(page.text("#link") == "not connected" and page.has_class("body", "offline"),
              "it shows so: " + repr(page.text("#link")))
        time.sleep(2)
        kolibri.start()
        started = time.monotonic()
        check(wait_for(screen.find_window, 10), "the main window is up again")
        check(wait_for(page.connected, 10), "the page connected again by itself "
              f"({time.monotonic() - started:.1f} s after the start)")
        page.click('#mode button[data-mode="direct"]')
        page.record_lamps()
        check(wait_for(lambda: len(page.lamp_log()) >= 3, 8),
              "DirectMode from the page: its lamps follow the beats again")
    finally:
        if page:
            page.quit()
        kolibri.stop()


class OscLog:
    """The /kolibri/lights messages an osc_listen child received: (CLOCK_MONOTONIC ms, byte)."""

    def __init__(self, binary, work):
        self.path = os.path.join(work, "osc.log")
        self.process = subprocess.Popen([binary, "127.0.0.1", "0"], stdout=open(self.path, "w"),
                                        stderr=subprocess.DEVNULL)
        self.port = None
        wait_for(self._port, 10)

    def _port(self):
        with open(self.path) as log:
            first = log.readline().split()
        if len(first) == 2 and first[0] == "port":
            self.port = int(first[1])
        return self.port is not None

    def lights(self, start=0.0):
        result = []
        with open(self.path) as log:
            for line in log:
                parts = line.split()
                if len(parts) >= 3 and parts[1] == "/kolibri/lights" and float(parts[0]) >= start:
                    result.append((float(parts[0]), int(parts[2])))
        return result

    def stop(self):
        self.process.terminate()
        self.process.wait(5)


def press_time(page, script):
    """Runs a press in the page and returns when it was sent, in ms of CLOCK_MONOTONIC."""
    wall = page.js("const t = Date.now(); " + script + "; return t;")
    return wall - (time.time() - time.monotonic()) * 1000.0


def first_after(events, t, accept):
    """The delay from t to the first event (time, value) after it whose value accept() takes."""
    for when, value in events:
        if when >= t and accept(value):
            return when - t
    return None


def summary(delays):
    delays = sorted(delays)
    return f"median {delays[len(delays) // 2]:.1f} ms, max {delays[-1]:.1f} ms ({len(delays)})"


def case_panel(kolibri_path, out, olad_port, dmx_log_path, osc_listen, track, work):
    """The panel's values, the input level, tap tempo and the nudge from real browsers: what
    reaches the engine, the other page, DMX and OSC, and how soon."""
    port = free_port()
    screen = Screen()
    osc = OscLog(osc_listen, work)
    check(osc.port is not None, "the OSC listener is up")
    args = ["--web", f"127.0.0.1:{port}", "--dmx", "1", "--osc", f"127.0.0.1:{osc.port}"]
    # Without a sound server and without sound: no capture.
    kolibri = Kolibri(kolibri_path, args, os.path.join(work, "kolibri.err"))
    pages = []
    measured = {}
    try:
        kolibri.start()
        check(wait_for(screen.find_window, 10), "the main window is up")
        url = f"http://127.0.0.1:{port}/"
        a = Page("a", url, work)
        pages.append(a)
        b = Page("b", url, work)
        pages.append(b)
        check(wait_for(lambda: a.connected() and b.connected(), 10), "both pages are connected")
        check(wait_for(lambda: "no capture" in (a.text("#input-text") or ""), 8),
              f"the page says that no sound comes in: {a.text('#input-text')!r}")
        a.click('.pattern[data-pattern="4"]')
        check(wait_for(lambda: b.has_class('.pattern[data-pattern="4"]', "chosen"), 5),
              "pattern 4 (its steps alternate 0x55 and 0xAA)")

        # The panel's values: page b shows what page a set; the delay is the engine's round trip.
        echo = []
        for first, last in [(3, 20), (40, 127), (2, 2), (1, 7)]:
            # Page b notes the moment it shows the band (polled every few ms in the page).
            b.js("window.__shown = 0; clearInterval(window.__poll);"
                 "window.__poll = setInterval(() => {"
                 f"  if (document.getElementById('first').value === '{first}' &&"
                 f"      document.getElementById('last').value === '{last}') {{"
                 "    window.__shown = Date.now(); clearInterval(window.__poll); } }, 1);")
            sent = press_time(a, f"document.getElementById('first').value = {first};"
                                 f"document.getElementById('last').value = {last};"
                                 "document.getElementById('last').dispatchEvent(new Event('change'))")
            ok = wait_for(lambda: b.js("return window.__shown;") > 0, 5)
            check(ok, f"band {first} to {last} from page a shows on page b")
            if ok:
                shown = b.js("return window.__shown;") - (time.time() - time.monotonic()) * 1000.0
                echo.append(shown - sent)
        a.js("const e = document.getElementById('adapt'); e.click();")
        check(wait_for(lambda: b.js("return document.getElementById('adapt').checked;"), 5),
              "Auto ticked on page a shows on page b")
        a.js("document.getElementById('minbpm').value = '290';"
             "document.getElementById('minbpm-set').click();")
        check(wait_for(lambda: b.js("return document.getElementById('minbpm').value;") == "290",
                       5), "MinBPM 290 from page a shows on page b")
        measured["a panel value from page a shown on page b"] = summary(echo)

        # Tap tempo: the fourth tap ticks the tempo clock, whose step reaches DMX and OSC. Each
        # trial on a fresh start, whose clock does not run yet (a running clock that ticked
        # just before the tap is not ticked again).
        to_dmx, to_osc = [], []
        taps = []
        for trial in range(4):
            if trial > 0:
                kolibri.stop()
                check(wait_for(lambda: not a.connected(), 5), "the page saw the program go")
                kolibri.start()
                if not check(wait_for(a.connected, 15), f"the page reconnected ({trial})"):
                    continue
                time.sleep(0.5)
            taps = []
            for tap in range(4):
                taps.append(press_time(a, "document.getElementById('tap').dispatchEvent("
                                          "new PointerEvent('pointerdown', {bubbles: true}))"))
                time.sleep(0.5)
            sent = taps[-1]
            if trial == 0:
                check(wait_for(lambda: a.text("#tap") == "Tap", 2), "the tap button counts to 4")
            d = first_after(osc.lights(sent), sent, lambda v: True)
            if d is not None:
                to_osc.append(d)
            frames = []
            with open(dmx_log_path) as log:
                for line in log:
                    parts = line.split()
                    if len(parts) == 3 and parts[1] == "1":
                        frames.append((float(parts[0]), [int(v) for v in parts[2].split(",")][:8]))
            before = [f for t, f in frames if t < sent][-1:]
            d = first_after(frames, sent, lambda f: f not in before)
            if d is not None:
                to_dmx.append(d)
        check(len(to_osc) == 4 and max(to_osc) < 200,
              f"each fourth tap's step reached OSC: {[round(d, 1) for d in to_osc]}")
        check(len(to_dmx) == 4 and max(to_dmx) < 200,
              f"each fourth tap's step reached DMX: {[round(d, 1) for d in to_dmx]}")
        if to_osc:
            measured["tap to OSC"] = summary(to_osc)
        if to_dmx:
            measured["tap to DMX"] = summary(to_dmx)
        # The clock runs at the tapped period.
        tapped = (taps[-1] - taps[0]) / 3
        start = monotonic_ms()
        time.sleep(3)
        steps = [t for t, _ in osc.lights(start)]
        gaps = sorted(b2 - a2 for a2, b2 in zip(steps, steps[1:]))
        check(len(gaps) >= 4 and abs(gaps[len(gaps) // 2] - tapped) <= 20,
              f"the tapped clock steps every {tapped:.0f} ms (gaps {[round(g) for g in gaps]})")

        # The nudge: later moves the steps 10 ms a press; the clock keeps its period.
        period = gaps[len(gaps) // 2] if gaps else tapped
        last_before = [t for t, _ in osc.lights(monotonic_ms() - 2000)][-1]
        for _ in range(5):
            a.click('#hand button[data-dir="later"]')
            time.sleep(0.05)
        time.sleep(1.2)
        start = monotonic_ms()
        time.sleep(2.5)
        after = [t for t, _ in osc.lights(start)]
        # The phase of the steps against the grid before the presses.
        phase = [((t - last_before + period / 2) % period) - period / 2 for t in after]
        check(after and all(abs(p - 50) <= 20 for p in phase),
              f"five presses later: the steps 50 ms later ({[round(p) for p in phase]})")

        # The blackout, today's control, for comparison.
        to_dmx, to_osc = [], []
        for held in (True, False, True, False):
            sent = press_time(a, "document.getElementById('blackout').click()")
            time.sleep(0.6)
            d = first_after(osc.lights(sent), sent, lambda v: (v == 0) == held)
            if d is not None:
                to_osc.append(d)
            frames = []
            with open(dmx_log_path) as log:
                for line in log:
                    parts = line.split()
                    if len(parts) == 3 and parts[1] == "1" and float(parts[0]) >= sent:
                        frames.append((float(parts[0]), [int(v) for v in parts[2].split(",")][:8]))
            d = first_after(frames, sent, lambda f: (f == [0] * 8) == held)
            if d is not None:
                to_dmx.append(d)
        measured["blackout to OSC"] = summary(to_osc) if to_osc else "none"
        measured["blackout to DMX"] = summary(to_dmx) if to_dmx else "none"
        check(not a.text("#error") and not b.text("#error"), "no page showed an error")
    finally:
        for page in pages:
            page.quit()
        kolibri.stop()

    # With sound: the level, and a MinBPM that is no number ends as typing it into the panel.
    kolibri = Kolibri(kolibri_path, args + ["--input", track, "--direct"],
                      os.path.join(work, "kolibri.err"))
    pages = []
    try:
        kolibri.start()
        check(wait_for(screen.find_window, 10), "the main window is up again")
        a = Page("a", f"http://127.0.0.1:{port}/", work)
        pages.append(a)
        check(wait_for(a.connected, 10), "the page is connected")
        check(wait_for(lambda: "dBFS" in (a.text("#input-text") or "") and
                       a.has_class("#input", "sound"), 8),
              f"the page shows the input's level: {a.text('#input-text')!r}")
        check(wait_for(lambda: a.count("beat") >= 3, 10), "the beats come")
        a.js("document.getElementById('minbpm').value = 'abc';"
             "document.getElementById('minbpm-set').click();")
        check(wait_for(lambda: not a.js("return document.getElementById('convert').hidden;"), 5),
              "the page shows the conversion error")
        text = a.text("#convert") or ""
        check(text.startswith("'abc' is not a valid integer value."),
              f"in the words of the panel's error: {text!r}")
        boxes = subprocess.run(["xdotool", "search", "--name", "^Kolibri$"],
                               capture_output=True, text=True).stdout.split()
        check(len(boxes) >= 1, "the desktop shows the error in its box")
        beats = a.count("beat")
        time.sleep(2)
        check(a.count("beat") == beats, "no beat passes a MinBPM that is no number")
        a.js("document.getElementById('minbpm').value = '350';"
             "document.getElementById('minbpm-set').click();")
        check(wait_for(lambda: a.js("return document.getElementById('convert').hidden;"), 5),
              "a new MinBPM text clears the page's error")
        check(wait_for(lambda: a.count("beat") > beats, 6), "the beats come again")
    finally:
        for page in pages:
            page.quit()
        kolibri.stop()
        osc.stop()
    for what, figures in measured.items():
        print(f"measured: {what}: {figures}")


def main():
    case, kolibri_path, out = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="kolibri-web-")
    # A TERM from the script's cleanup ends the case through its finally blocks.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        if case == "follow":
            case_follow(kolibri_path, out, int(sys.argv[4]), sys.argv[5], work)
        elif case == "token":
            case_token(kolibri_path, out, work)
        elif case == "restart":
            case_restart(kolibri_path, out, work)
        elif case == "panel":
            case_panel(kolibri_path, out, int(sys.argv[4]), sys.argv[5], sys.argv[6],
                       sys.argv[7], work)
        else:
            print(f"unknown case {case}")
            return 2
    except Exception as error:  # noqa: BLE001 - reported as a failure with its trace
        import traceback
        traceback.print_exc()
        check(False, f"the case ran to its end ({error})")
    finally:
        log = os.path.join(work, "kolibri.err")
        if os.path.exists(log):
            print("--- the program's standard error")
            print(open(log).read(), end="")
        shutil.rmtree(work, ignore_errors=True)
    print("PASS" if failures == 0 else "FAIL")
    return 0 if failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
