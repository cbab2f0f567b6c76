"""f4sim run --web without a browser: what the server serves, whom it lets in, what a bad message
does, and that a run watched through it is the run without it.

    python3 server_test.py F4SIM FIRMWARE_DIR FIXTURE_DIR
"""

import filecmp
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

from board_run import BoardRun, WebSocket, http_get

F4SIM = FIRMWARE = FIXTURES = None


def image(name):
    return os.path.join(FIRMWARE, name + ".elf")


class Serving(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.run_ = BoardRun(F4SIM, image("blinker"))
        cls.port = cls.run_.port

    @classmethod
    def tearDownClass(cls):
        cls.run_.__exit__()

    def test_only_the_built_in_files_are_served(self):
        status, body = http_get(self.port, "/")
        self.assertEqual(status, 200)
        self.assertIn(b"<svg id=\"board\"", body)
        for path in ["/board.js", "/board.css", "/index.html?x=1"]:
            self.assertEqual(http_get(self.port, path)[0], 200, path)
        for path in ["/../../../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/etc/passwd", "/sim/web/page/index.html",
                     "/index.html/..", "//index.html", "/board.js%00.html", "/BOARD.JS"]:
            self.assertEqual(http_get(self.port, path)[0], 404, path)

    def test_a_foreign_host_or_origin_is_refused(self):
        port = self.port
        cases = [  # Host, Origin (None: none sent), whether the WebSocket opens
            ("127.0.0.1:%d" % port, "http://127.0.0.1:%d" % port, True),
            ("localhost:%d" % port, "http://localhost:%d" % port, True),
            ("127.0.0.1:%d" % port, None, True),  # a tool, not a browser
            ("attacker.example:%d" % port, "http://attacker.example:%d" % port, False),  # DNS rebinding
            ("127.0.0.1:%d" % port, "http://attacker.example", False),
            ("127.0.0.1:%d" % port, "http://127.0.0.1:%d" % (port + 1), False),
            ("127.0.0.1:%d" % port, "null", False),  # a file: or data: page
            ("127.0.0.1", "http://127.0.0.1:%d" % port, False),
            ("127.0.0.1:%d" % (port + 1), "http://127.0.0.1:%d" % port, False),
        ]
        for host, origin, opens in cases:
            socket = WebSocket(port, host=host, origin=origin)
            self.assertEqual(socket.status, 101 if opens else 403, (host, origin))
            if opens:
                self.assertIn("hello", socket.receive())
            socket.close()
        self.assertEqual(http_get(port, "/", host="attacker.example")[0], 403)
        self.assertIn("refused a WebSocket from the page of http://attacker.example", self.run_.stderr())

    def closed_lines(self):
        return [line for line in self.run_.stderr().splitlines() if "closed a connection" in line]

    def next_closed_line(self, before):
        """The log's line for the connection closed after `before` was taken: the server may close
        the socket a moment before that line reaches the log."""
        deadline = time.monotonic() + 20
        while len(self.closed_lines()) == len(before) and time.monotonic() < deadline:
            time.sleep(0.02)
        return self.run_.stderr().splitlines()[-1]

    def test_a_bad_message_closes_only_its_connection(self):
        watcher = WebSocket(self.port)
        self.assertIn("hello", watcher.receive())
        bad = [
            ("x" * (1 << 20), "a message longer than"),
            ("not json", "not a JSON object"),
            ("[1, 2]", "not a JSON object"),
            ('{"button": 1}', '"button" without true or false'),
            ('{"button": true, "pause": true}', "other than one input"),
            ('{"launch": true}', 'unknown input "launch"'),
            ('{"pace": "slow"}', '"pace" other than'),
            ('{"send": {"usart": 9, "text": "x"}}', "USART9"),
            ('{"send": {"usart": 3}}', '"send" without'),
            ('{"analog": {"pin": "PA9", "volts": 1}}', "PA9, which has no slider"),
            ('{"analog": {"pin": "PA1", "volts": 3.5}}', "outside 0 to 3.0 V"),
            ('{"analog": {"pin": "PA1", "volts": -0.1}}', "outside 0 to 3.0 V"),
        ]
        for message, why in bad:
            closed_before = self.closed_lines()
            sender = WebSocket(self.port)
            sender.receive()
            sender.send_text(message)
            with self.assertRaises(ConnectionError, msg=message[:40]):
                sender.frames_until(lambda frame: False, timeout=30)
            sender.close()
            last = self.next_closed_line(closed_before)
            self.assertIn("f4sim: --web: closed a connection: ", last, message[:40])
            self.assertIn(why, last, message[:40])
        closed_before = self.closed_lines()
        sender = WebSocket(self.port)
        sender.receive()
        sender.send_frame(0x2, b"\x01\x02")
        with self.assertRaises(ConnectionError):
            sender.frames_until(lambda frame: False, timeout=30)
        sender.close()
        self.assertIn("closed a connection: a binary message", self.next_closed_line(closed_before))
        # The watcher and the run went on.
        before = watcher.frames_until(lambda frame: True)["t"]
        self.assertGreater(watcher.frames_until(lambda frame: frame["t"] > before + 0.05)["t"], before)
        self.assertIsNone(self.run_.process.poll())
        watcher.close()


class Driving(unittest.TestCase):
    def test_pause_resume_pace_and_reset(self):
        with BoardRun(F4SIM, image("blinker")) as run:
            socket = WebSocket(run.port)
            socket.send_text('{"pause": true}')
            paused = socket.frames_until(lambda frame: frame["paused"])
            time.sleep(0.3)
            self.assertEqual(socket.frames_until(lambda frame: True)["t"], paused["t"])
            socket.send_text('{"pause": false}')
            socket.send_text('{"pace": "fast"}')
            # As fast as possible: blinker mostly sleeps, so simulated time outruns the wall clock.
            fast = socket.frames_until(lambda frame: frame["pace"] == "fast" and frame["speed"] > 2, timeout=60)
            self.assertFalse(fast["paused"])
            socket.send_text('{"reset": true}')
            socket.frames_until(lambda frame: frame["resets"] == 1)
            socket.close()
            self.assertEqual(run.stop(), 0)

    def test_leds_show_their_duty_and_a_fault_its_words(self):
        # dimmer: PD12 high 500 and PD13 high 10 of every 1023 counts, 14 periods to a frame.
        with BoardRun(F4SIM, image("dimmer")) as run:
            socket = WebSocket(run.port)
            frame = socket.frames_until(lambda frame: frame["from"] > 0.05)
            socket.close()
        # A frame holds whole periods and one part of one: off by at most a period's high time.
        period, span = 1023 / 840000, frame["t"] - frame["from"]
        self.assertAlmostEqual(frame["pins"]["PD12"]["on"], 500 / 1023, delta=period * 500 / 1023 / span)
        self.assertAlmostEqual(frame["pins"]["PD13"]["on"], 10 / 1023, delta=period * 10 / 1023 / span)
        self.assertEqual(frame["pins"]["PD14"]["on"], 0)
        # A load from nowhere: the CPU's state, the fault's words and the warning, then the reset
        # button starts the image again.
        with BoardRun(F4SIM, FIXTURES + "/bus_fault.elf") as run:
            socket = WebSocket(run.port)
            warnings = []
            faulted = socket.frames_until(
                lambda frame: warnings.extend(frame.get("warnings", [])) or frame["state"] == "faulted")
            self.assertIn("bus fault: read of unmapped address 0x60000000", faulted["fault"])
            self.assertIn("bus fault: read of unmapped address 0x60000000 at bad_load", warnings)
            socket.send_text('{"reset": true}')
            socket.frames_until(lambda frame: frame["resets"] == 1)
            socket.close()
            self.assertEqual(run.stop(), 3)  # the closing status of a faulted CPU

    @unittest.skipIf(os.environ.get("F4KIT_SANITIZED"),
                     "resident size under the sanitizers holds their quarantine of freed memory")
    def test_memory_stays_flat_while_a_tab_watches_a_busy_board(self):
        # pulsebank's six 105 kHz channels and its DMA stream, as fast as the host goes.
        def resident_kib(pid):
            with open("/proc/%d/status" % pid) as status:
                return int(re.search(r"VmRSS:\s+(\d+)", status.read()).group(1))
        with BoardRun(F4SIM, image("pulsebank")) as run:
            socket = WebSocket(run.port)
            socket.send_text('{"pace": "fast"}')
            first = socket.frames_until(lambda frame: frame["pace"] == "fast" and frame["t"] > 0.5)
            before = resident_kib(run.process.pid)
            last = socket.frames_until(lambda frame: frame["t"] > first["t"] + 4, timeout=600)
            after = resident_kib(run.process.pid)
            socket.close()
        self.assertLess(after - before, 2048, "grew from %d to %d KiB over %.1f s simulated"
                        % (before, after, last["t"] - first["t"]))

    def test_a_watched_run_is_the_run_unwatched(self):
        # pulsebank's 105 kHz channels: the page sees them all, and the trace is the same one.
        with tempfile.TemporaryDirectory() as folder:
            alone, watched = os.path.join(folder, "alone.vcd"), os.path.join(folder, "watched.vcd")
            args = ["--for", "40ms"]
            subprocess.run([F4SIM, "run", image("pulsebank"), *args, "--vcd", alone, "--quiet"], check=True,
                           timeout=120)
            with BoardRun(F4SIM, image("pulsebank"), *args, "--vcd", watched, "--quiet") as run:
                socket = WebSocket(run.port)
                frames = []
                try:
                    while True:
                        frames.append(socket.receive(timeout=60))
                except ConnectionError:
                    pass
                socket.close()
                self.assertEqual(run.process.wait(timeout=120), 0)
            self.assertTrue(filecmp.cmp(alone, watched, shallow=False))
            frames = [frame for frame in frames if "hello" not in frame]
            self.assertTrue(frames)
            # Each frame carries the channel's figures, not its thousands of edges.
            pa5 = [frame["pins"]["PA5"] for frame in frames if "PA5" in frame["pins"]]
            self.assertTrue(any("dense" in pin for pin in pa5))
            self.assertFalse(any(len(pin.get("edges", [])) > 64 for pin in pa5))
            self.assertAlmostEqual(pa5[-1]["hz"], 105000, delta=1)


if __name__ == "__main__":
    F4SIM, FIRMWARE, FIXTURES = sys.argv[1], sys.argv[2], sys.argv[3]
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)
