#!/usr/bin/env bash
# The driver advice loads both modules wherever a user reads it: the README,
# the manual page and the window's own words. modprobe takes the words
# after the first module as that module's parameters unless -a is given,
# so both names given without -a load parport_pc with a parameter "ppdev"
# and no ppdev at all: no /dev/parport0 for a user who followed it.
set -euo pipefail
export LC_ALL=C
top=$(cd "$(dirname "$0")/../.." && pwd)
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Each place must give the line, and every modprobe in it that names more
# than one module must carry -a (\-a in the manual page's roff).
for place in README.md packaging/trevask.1.in window/presenter.cpp; do
    file=$top/$place
    grep -Eq 'modprobe +(\\)?-a +(\\%)?parport_pc ppdev' "$file" || fail "$place does not give \`modprobe -a parport_pc ppdev\`"
    while IFS= read -r line; do
        fail "$place: a modprobe of several modules without -a: $line"
    done < <(grep -En 'modprobe +(\\%)?[a-z_]+ +(\\%)?[a-z_]+( |$|`|")' "$file" | grep -Ev 'modprobe +(\\)?-[a-z]' || true)
done
[[ $failures -eq 0 ]] && echo "ok   the driver advice loads parport_pc and ppdev everywhere" || exit 1
