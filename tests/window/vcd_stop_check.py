#!/usr/bin/python3
# Reads a recording (VCD) as IEEE 1364 writes it, on its own, and says how
# long after ACK (pin 10) first went low the last STEP edge of either axis
# came while it stayed low. Prints "ack_low_us=T last_step_after_us=D" (D is -1 when no edge
# came after it) or "no ack fall".
# Usage: vcd_stop_check.py FILE
import sys

ids = {}
time_us = 0
ack_fall = None
last_step_after = -1
levels = {}
ack_rise = None
lines = open(sys.argv[1]).read().split("\n")
for line in lines:
    parts = line.split()
    if not parts:
        continue
    if parts[0] == "$var" and len(parts) >= 5:
        ids[parts[3]] = parts[4]
        continue
    if parts[0].startswith("#"):
        time_us = int(parts[0][1:])
        continue
    if len(parts[0]) >= 2 and parts[0][0] in "01x" and parts[0][1:] in ids:
        wire = ids[parts[0][1:]]
        level = parts[0][0]
        before = levels.get(wire)
        levels[wire] = level
        if wire == "s6_ack" and level == "0" and before == "1" and ack_fall is None:
            ack_fall = time_us
        if wire == "s6_ack" and level == "1" and ack_fall is not None and ack_rise is None:
            ack_rise = time_us
        stepped = wire in ("x_step", "y_step") and before in ("0", "1") and before != level
        if stepped and ack_fall is not None and ack_rise is None:
            last_step_after = time_us - ack_fall
if ack_fall is None:
    print("no ack fall")
else:
    print("ack_low_us=%d last_step_after_us=%d" % (ack_fall, last_step_after))
