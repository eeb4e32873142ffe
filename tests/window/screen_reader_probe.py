#!/usr/bin/python3
# What a screen reader gets of the running window through the AT-SPI bus
# (not Qt's in-process view): the displays' numbers as text, and their
# changes announced. Prints one line per check, "ok ..." or "FAIL ...";
# exit 0 when every check passed.
import os
import sys
import time

import pyatspi

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import atspi_reader  # noqa: E402
from atspi_reader import check, find_app, node, press, text_of  # noqa: E402
from gi.repository import GLib  # noqa: E402


def spin(seconds):
    GLib.timeout_add(int(seconds * 1000), lambda: pyatspi.Registry.stop())
    pyatspi.Registry.start()


app = find_app()
if app is None:
    print("FAIL the program never appeared on the accessibility bus")
    sys.exit(1)

# The status register is empty until the first poll, about a second in.
status = node(app, "status register")
end = time.monotonic() + 10
while not text_of(status) and time.monotonic() < end:
    time.sleep(0.1)
displays = ["X tick interval, ms", "Y tick interval, ms", "status register"]
for name in displays:
    t = text_of(node(app, name))
    check(t is not None and t.isdigit(), "%s reads as a number: %r" % (name, t))
line = text_of(node(app, "port in use"))
check(line == "Port 0x378: simulated (--simulate)", "the port line reads as its words: %r" % line)

changed = {}


def on_change(event):
    name = event.source.name
    changed[name] = changed.get(name, 0) + 1


pyatspi.Registry.registerEventListener(on_change, "object:text-changed")
press(node(app, "X count up"), 5)
press(node(app, "Y count up"), 3)
press(node(app, "Run"))
spin(2.0)
# X 5, Y 3 at the reset speed: 11.7 and 19.4 ms, shown as whole ms.
check(text_of(node(app, "X tick interval, ms")) == "11", "X interval after Run: %r" % text_of(node(app, "X tick interval, ms")))
check(text_of(node(app, "Y tick interval, ms")) == "19", "Y interval after Run: %r" % text_of(node(app, "Y tick interval, ms")))
for name in ["X tick interval, ms", "Y tick interval, ms"]:
    check(changed.get(name, 0) > 0, "%s announced its change (%d text-changed events)" % (name, changed.get(name, 0)))
check(text_of(node(app, "port in use")) == line, "the port line reads as before the move: %r" % text_of(node(app, "port in use")))
x_position = node(app, "X position", True)
check(text_of(x_position) == "5", "X position after the move: %r" % text_of(x_position))
check(text_of(node(app, "Y position", True)) == "3", "Y position after the move: %r" % text_of(node(app, "Y position", True)))
check(changed.get("X position", 0) > 0, "X position announced its change")

# A longer move: the readout follows the table while it moves.
press(node(app, "X count up"), 195)
changed.clear()
press(node(app, "Run"))
seen = []
end = time.monotonic() + 12
while time.monotonic() < end:
    t = text_of(x_position)
    if not seen or seen[-1] != t:
        seen.append(t)
    if t == "205":
        break
    time.sleep(0.15)
live = [int(v) for v in seen if v and v.lstrip("-").isdigit()]
check(live == sorted(live) and live[-1:] == [205] and any(5 < v < 205 for v in live),
      "X position reads the live count during the move: %s" % seen)
# The position is the readout's: the port line says nothing new meanwhile.
check(changed.get("port in use", 0) == 0, "the port line stays silent during the move (%d text-changed events)" % changed.get("port in use", 0))
# The pin view, opened from its menu item as a screen reader user would.
press(node(app, "Pins\u2026"))
end = time.monotonic() + 5
pins = []
while time.monotonic() < end and len(pins) < 13:
    # The pins themselves, not the Stop input menu's items named after them.
    pins = pyatspi.findAllDescendants(app, lambda n: n.name.startswith("pin ") and n.getRoleName() != "menu item")
    time.sleep(0.2)
names = sorted(int(n.name.split()[1]) for n in pins)
check(names == [2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15], "the pin view names pins 2 to 13 and 15: %s" % names)
values = {n.name: n.queryValue().currentValue for n in pins}
check(values.get("pin 10 ACK") == 1.0 and values.get("pin 11 BUSY") == 1.0,
      "status pins give their level as value (the simulated byte 120): %s" % {k: v for k, v in values.items() if int(k.split()[1]) >= 10})
sys.exit(1 if atspi_reader.failures else 0)
