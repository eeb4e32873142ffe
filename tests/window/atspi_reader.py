# What the screen-reader probes share: the program found on the
# accessibility bus, its nodes by name, their text, a press, and one line
# per check ("ok ..." or "FAIL ..."), with the failures counted.
import time

import pyatspi

failures = 0


def check(ok, what):
    global failures
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures += 1


def find_app(seconds=20):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.name == "trevask":
                return app
        time.sleep(0.2)
    return None


def text_of(n):
    try:
        return n.queryText().getText(0, -1)
    except NotImplementedError:
        return None


def node(root, name, is_display=False):
    # A caption beside a display may carry the display's name; the display
    # is the one that serves a text.
    found = pyatspi.findDescendant(root, lambda n: n.name == name and (not is_display or text_of(n) is not None))
    if found is None:
        raise SystemExit("FAIL no node named %r" % name)
    return found


def press(n, times=1):
    for _ in range(times):
        n.queryAction().doAction(0)
