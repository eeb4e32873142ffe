#!/usr/bin/python3
# The stop input through the accessibility bus, as an operator with a screen
# reader tries it dry: on `--simulate --stop-on 10:low --record FILE`, a
# move of X 300 is stopped by setting pin 10 low in the pin view; Run then
# starts nothing while it stays low, and moves again once it is back.
# Prints "ok ..." or "FAIL ..." per check; exit 0 when all passed.
# Usage: stop_input_probe.py
import os
import sys
import time

import pyatspi

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import atspi_reader  # noqa: E402
from atspi_reader import check, find_app, node, press, text_of  # noqa: E402


def position(app):
    return int(text_of(node(app, "X position", True)))


app = find_app()
if app is None:
    print("FAIL the program never appeared on the accessibility bus")
    sys.exit(1)
press(node(app, "Pins\u2026"))
end = time.monotonic() + 5
ack = None
while ack is None and time.monotonic() < end:
    ack = pyatspi.findDescendant(app, lambda n: n.name == "pin 10 ACK" and n.getRoleName() != "menu item")
    time.sleep(0.2)
if ack is None:
    print("FAIL no pin 10 in the pin view")
    sys.exit(1)
# Its level comes with the first status poll, about a second in.
end = time.monotonic() + 5
while ack.queryValue().currentValue != 1.0 and time.monotonic() < end:
    time.sleep(0.1)
check(ack.queryValue().currentValue == 1.0, "pin 10 reads high at the start")

press(node(app, "X count up"), 300)
press(node(app, "Run"))
time.sleep(1.0)
moving_at = position(app)
check(moving_at > 0, "the move is under way: X position %d" % moving_at)
press(ack)  # to low: the stop input's level
stopped = time.monotonic()
stop_button = node(app, "Stop")
while stop_button.getState().contains(pyatspi.STATE_SENSITIVE) and time.monotonic() - stopped < 5:
    time.sleep(0.02)
took = time.monotonic() - stopped
check(took < 0.5, "setting pin 10 low stopped the move within 0.5 s (%.3f s)" % took)
time.sleep(0.5)  # a poll or two
held = position(app)
line = text_of(node(app, "port in use", True)) or ""
check("pin 10" in " ".join(line.lower().split()), "the window names pin 10: %r" % line)
press(node(app, "Run"))
time.sleep(0.8)
check(position(app) == held, "Run starts nothing while pin 10 stays low (X position %d)" % position(app))
press(ack)  # back to high
time.sleep(0.3)
press(node(app, "Run"))
time.sleep(0.8)
check(position(app) > held, "once pin 10 is back, Run moves again (%d after %d)" % (position(app), held))
sys.exit(1 if atspi_reader.failures else 0)
