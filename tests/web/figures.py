"""Prints the live view's figures: frames a second reaching a tab, and the board's speed (simulated
seconds per wall second) with a tab watching and with none, paced to the wall clock or as fast as
possible. Not a test: a measurement, for a person to read.

    python3 figures.py F4SIM FIRMWARE_DIR [SECONDS] [--browser]

With --browser the tab is headless chromium, and the frames counted are those the page took.
"""

import os
import re
import sys
import time

from board_run import BoardRun, WebSocket


def watch(socket, seconds):
    """Frames received over `seconds`, and simulated seconds per wall second over them."""
    first = socket.frames_until(lambda frame: True)
    start, count, last = time.monotonic(), 0, first
    while time.monotonic() - start < seconds:
        last = socket.frames_until(lambda frame: True)
        count += 1
    wall = time.monotonic() - start
    return count / wall, (last["t"] - first["t"]) / wall, len(str(last))


def in_browser(f4sim, image, pace, seconds):
    """Frames the page took a second, the page's drawing rate, and the speed it showed."""
    from browser_test import start_browser
    browser = start_browser()
    try:
        with BoardRun(f4sim, image) as run:
            browser.get(run.url)
            page = browser.execute_script
            while not page("return window.f4sim && f4sim.frames > 2"):
                time.sleep(0.05)
            page("document.getElementById('pace').value = arguments[0];"
                 "document.getElementById('pace').dispatchEvent(new Event('change'));", pace)
            while page("return document.getElementById('pace').value") != pace:
                time.sleep(0.05)
            page("window.drawn = 0; (function count() { ++window.drawn; requestAnimationFrame(count); })();")
            frames, t = page("return [f4sim.frames, f4sim.t]")
            time.sleep(seconds)
            frames_after, t_after, drawn = page("return [f4sim.frames, f4sim.t, window.drawn]")
            return (frames_after - frames) / seconds, drawn / seconds, (t_after - t) / seconds
    finally:
        browser.quit()


def measure(f4sim, image, pace, seconds):
    with BoardRun(f4sim, image) as run:
        socket = WebSocket(run.port)
        socket.send_text('{"pace": "%s"}' % pace)
        socket.frames_until(lambda frame: frame["pace"] == pace)
        rate, watched, size = watch(socket, seconds)
        last_seen = socket.frames_until(lambda frame: True)["t"]
        socket.close()
        closed_at = time.monotonic()
        time.sleep(seconds)
        run.stop()
        wall = time.monotonic() - closed_at
        report = re.search(r"ran ([0-9.]+) s simulated", run.stderr())
        unwatched = (float(report.group(1)) - last_seen) / wall if report else float("nan")
    return rate, watched, unwatched, size


def main():
    f4sim, firmware = sys.argv[1], sys.argv[2]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 and sys.argv[3] != "--browser" else 5
    if "--browser" in sys.argv:
        print("%-10s %-5s %14s %14s %14s" % ("image", "pace", "frames/s", "drawn/s", "speed"))
        for name in ["blinker", "pulsebank", "wavetable"]:
            for pace in ["wall", "fast"]:
                print("%-10s %-5s %14.1f %14.1f %14.3f" % (
                    name, pace, *in_browser(f4sim, os.path.join(firmware, name + ".elf"), pace, seconds)))
        return
    print("%-10s %-5s %14s %18s %18s %12s" % ("image", "pace", "frames/s", "speed, watched", "speed, unwatched",
                                               "frame bytes"))
    for name in ["blinker", "pulsebank", "dualvolt", "lineecho"]:
        for pace in ["wall", "fast"]:
            rate, watched, unwatched, size = measure(f4sim, os.path.join(firmware, name + ".elf"), pace, seconds)
            print("%-10s %-5s %14.1f %18.3f %18.3f %12d" % (name, pace, rate, watched, unwatched, size))


if __name__ == "__main__":
    main()
