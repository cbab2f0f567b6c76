"""The --web page in a real browser (Debian's chromium, headless, driven through selenium and
chromedriver): the LEDs, the button, the console, a slider and the board drawing, with every time
taken from the simulated clock the page reports, never from the wall clock.

    python3 browser_test.py F4SIM FIRMWARE_DIR [PICTURES_DIR]

Exits with status 77 (skipped), saying why, where chromium, chromedriver or selenium is missing.
With F4SIM_WEB_PICTURES=DIR it writes the screenshots it takes into DIR.
"""

import os
import random
import socket
import struct
import sys
import time
import unittest
import zlib

from board_run import BoardRun

CHROMIUM, CHROMEDRIVER = "/usr/bin/chromium", "/usr/bin/chromedriver"
HERE = os.path.dirname(os.path.abspath(__file__))
STORED_DRAWING = os.path.join(HERE, "board_drawing.png")
F4SIM = FIRMWARE = None
WAIT = 90  # seconds: generous, for a loaded two-core machine


def skip_reason():
    for path in (CHROMIUM, CHROMEDRIVER):
        if not os.access(path, os.X_OK):
            return path + " is not installed (tools/bootstrap installs chromium and chromium-driver)"
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "python3-selenium is not installed (tools/bootstrap installs it)"
    return None


def driver_port():
    """A free port below the range the kernel hands out for port 0. Selenium's own choice is a port
    from that range, closed again before chromedriver binds it (and chromedriver picks chromium's
    DevTools port alike): in that gap a server of a parallel
    test asking for port 0 (f4sim --gdb 0) can get it, and the browser's commands then reach that
    server."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as ports:
            ephemeral = int(ports.read().split()[0])
    except (OSError, ValueError, IndexError):
        ephemeral = 32768
    for _ in range(200):
        port = random.randrange(max(1024, ephemeral - 12000), ephemeral)
        with socket.socket() as probe:
            try:
                probe.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise RuntimeError("no free port for chromedriver")


def start_browser():
    """Headless chromium at a fixed size and scale, its console kept for the tests to read."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1200,780", "--force-device-scale-factor=1", "--hide-scrollbars"]:
        options.add_argument(argument)
    # Chromium's DevTools port too, which chromedriver would otherwise pick the same way.
    options.add_argument("--remote-debugging-port=%d" % driver_port())
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(CHROMEDRIVER, port=driver_port()), options=options)


def decode_png(data):
    """Width, height and rows of RGB pixels of an 8-bit RGB or RGBA PNG (what chromium writes)."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, idat = 8, b""
    while at < len(data):
        length, kind = struct.unpack("!I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack("!IIBBBBB", body)
            assert depth == 8 and colour in (2, 6) and interlace == 0, "an unexpected PNG format"
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    channels = 4 if colour == 6 else 3
    raw, stride = zlib.decompress(idat), width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            left = line[x - channels] if x >= channels else 0
            up, corner = previous[x], previous[x - channels] if x >= channels else 0
            if kind == 1:
                line[x] = (line[x] + left) & 0xFF
            elif kind == 2:
                line[x] = (line[x] + up) & 0xFF
            elif kind == 3:
                line[x] = (line[x] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                guess = min((abs(p - left), 0, left), (abs(p - up), 1, up), (abs(p - corner), 2, corner))[2]
                line[x] = (line[x] + guess) & 0xFF
        rows.append([tuple(line[x:x + 3]) for x in range(0, stride, channels)])
        previous = line
    return width, height, rows


def differing_share(png_a, png_b):
    """The share of pixels that differ clearly (by more than 48 in a channel) between two pictures."""
    wa, ha, a = decode_png(png_a)
    wb, hb, b = decode_png(png_b)
    if (wa, ha) != (wb, hb):
        return 1.0
    differing = sum(1 for ra, rb in zip(a, b) for pa, pb in zip(ra, rb)
                    if max(abs(ca - cb) for ca, cb in zip(pa, pb)) > 48)
    return differing / (wa * ha)


class Page(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.browser = start_browser()
        cls.browser.set_page_load_timeout(WAIT)
        cls.browser.set_script_timeout(WAIT)

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()

    def open(self, name, *args):
        run = BoardRun(F4SIM, os.path.join(FIRMWARE, name + ".elf"), *args)
        self.addCleanup(run.__exit__)
        self.browser.get_log("browser")  # what earlier tests left there
        self.browser.get(run.url)
        self.wait_for("f4sim.frames > 2")
        return run

    def page(self, expression):
        return self.browser.execute_script("return " + expression)

    def wait_for(self, expression, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = self.page(expression)
            if value:
                return value
            time.sleep(0.05)
        self.fail("the page never showed " + expression)

    def picture(self, name, png):
        folder = os.environ.get("F4SIM_WEB_PICTURES")
        if folder:
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, name), "wb") as out:
                out.write(png)

    def test_blinker_blinks_every_500_ms_with_no_console_errors(self):
        self.open("blinker")
        # PD14 goes from floating to low as blinker sets it up, then toggles.
        changes = self.wait_for("(f4sim.recent.PD14 || []).length >= 5 && f4sim.recent.PD14")
        times, levels = [t for t, _ in changes[1:]], [level for _, level in changes[1:]]
        for before, after in zip(times, times[1:]):
            self.assertAlmostEqual(after - before, 0.5, delta=1e-3)
        self.assertEqual(levels[1:], ["1" if level == "0" else "0" for level in levels[:-1]])
        # The drawn LED shows the level the frames report.
        self.wait_for("document.querySelector('.led[data-pin=PD14]').dataset.level === f4sim.pins.PD14.level")
        errors = [entry for entry in self.browser.get_log("browser") if entry["level"] == "SEVERE"]
        self.assertEqual(errors, [])
        self.picture("blinker.png", self.browser.get_screenshot_as_png())

    def test_the_button_lights_pushlight_within_a_millisecond(self):
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.keys import Keys
        self.open("pushlight")
        button = self.browser.find_element("id", "button-cap")
        presses = [  # how to press, how to release
            (lambda: ActionChains(self.browser).click_and_hold(button).perform(),
             lambda: ActionChains(self.browser).release().perform()),
            (lambda: ActionChains(self.browser).key_down(Keys.SPACE).perform(),
             lambda: ActionChains(self.browser).key_up(Keys.SPACE).perform()),
        ]
        for number, (press, release) in enumerate(presses):
            self.browser.find_element("tag name", "body").click()  # nothing typed into a field
            press()
            pressed = self.wait_for("(f4sim.recent.PA0 || []).filter(c => c[1] === '1').length > %d && "
                                    "(f4sim.recent.PD14 || []).filter(c => c[1] === '1').length > %d && "
                                    "[f4sim.recent.PA0.filter(c => c[1] === '1').at(-1)[0], "
                                    "f4sim.recent.PD14.filter(c => c[1] === '1').at(-1)[0]]" % (number, number))
            self.assertGreaterEqual(pressed[1], pressed[0])
            self.assertLess(pressed[1] - pressed[0], 1e-3)
            self.wait_for("document.querySelector('.led[data-pin=PD14]').dataset.level === '1'")
            # Held while held: still lit a while later in simulated time.
            self.wait_for("f4sim.t > %r" % (pressed[1] + 0.1))
            self.assertEqual(self.page("f4sim.pins.PD14.level"), "1")
            if number == 0:
                self.picture("pushlight.png", self.browser.get_screenshot_as_png())  # the README's
            release()
            self.wait_for("f4sim.pins.PD14.level === '0'")

    def test_a_line_typed_into_the_console_comes_back(self):
        from selenium.webdriver.common.keys import Keys
        self.open("lineecho")
        line = self.wait_for("document.querySelector('#console-USART3 input')")
        line.send_keys("hello" + Keys.ENTER)
        self.wait_for("(f4sim.serial.USART3 || {text: ''}).text.includes('hello')")
        self.wait_for("document.querySelector('#console-USART3 pre').textContent.includes('hello')")
        self.wait_for("f4sim.serial.USART3.baud > 0")
        self.assertAlmostEqual(self.page("f4sim.serial.USART3.baud"), 19200, delta=192)

    def test_the_pa1_slider_moves_monovolts_report(self):
        from selenium.webdriver.common.keys import Keys
        self.open("monovolt")
        self.wait_for("(f4sim.serial.USART3 || {text: ''}).text.includes('\\n')")
        slider = self.browser.find_element("id", "slider-PA1")
        slider.send_keys(*([Keys.ARROW_RIGHT] * 165))  # steps of 10 mV from 0 V
        self.wait_for("f4sim.inputs.analog && f4sim.inputs.analog.PA1 === 1.65")
        seen = self.page("f4sim.serial.USART3.text.length")
        report = self.wait_for("f4sim.serial.USART3.text.length > %d + 20 && "
                               "f4sim.serial.USART3.text.slice(%d)" % (seen, seen))
        lines = [line.strip() for line in report.split("\n")[1:-1]]
        self.assertTrue(lines)
        self.assertEqual(set(lines), {"1625"})

    def test_the_board_drawing_matches_the_stored_one(self):
        self.open("pushlight")  # nothing pressed: every LED dark
        self.wait_for("f4sim.t > 0.01")
        drawing = self.browser.find_element("id", "board").screenshot_as_png
        self.picture("board_drawing.png", drawing)
        with open(STORED_DRAWING, "rb") as stored:
            share = differing_share(stored.read(), drawing)
        self.assertLess(share, 0.005, "the board drawing differs from %s in %.1f %% of its pixels"
                        % (STORED_DRAWING, 100 * share))

    def test_another_origin_is_refused_and_a_huge_message_closes_only_its_socket(self):
        run = self.open("blinker")
        # A second socket from this page that sends 1 MB: closed, while the page's own goes on.
        self.browser.execute_script(
            "window.probe = {closed: false}; const s = new WebSocket('ws://' + location.host + '/ws');"
            "s.onopen = () => s.send('x'.repeat(1 << 20)); s.onclose = () => { window.probe.closed = true; };")
        self.wait_for("window.probe.closed")
        frames = self.page("f4sim.frames")
        self.wait_for("f4sim.connected && f4sim.frames > %d + 10" % frames)
        self.assertIn("closed a connection: a message longer than", run.stderr())
        # A page of another origin (another board's page, on another port) cannot open this socket.
        other = self.open("pushlight")
        self.browser.execute_script(
            "window.probe = {}; const s = new WebSocket('ws://127.0.0.1:%d/ws');"
            "s.onopen = () => { window.probe.opened = true; }; s.onclose = () => { window.probe.closed = true; };"
            % run.port)
        self.wait_for("window.probe.closed")
        self.assertFalse(self.page("window.probe.opened === true"))
        self.assertIn("refused a WebSocket from the page of http://127.0.0.1:%d" % other.port, run.stderr())
        # A name that resolves to this machine but is not its own (as DNS rebinding makes one) gets
        # nothing: chromium resolves every *.localhost name to 127.0.0.1.
        self.browser.get("http://rebound.localhost:%d/" % run.port)
        self.assertIn("wrong Host", self.page("document.body.textContent"))
        self.assertFalse(self.page("window.f4sim !== undefined"))

if __name__ == "__main__":
    F4SIM, FIRMWARE = sys.argv[1], sys.argv[2]
    reason = skip_reason()
    if reason:
        print("skipped: the browser tests need chromium: " + reason)
        sys.exit(77)
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
