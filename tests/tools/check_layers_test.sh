#!/usr/bin/env bash
# tools/check-layers.sh on a tree of one file each: which includes of which
# layer it lets through, and that it names the file and line of one it
# refuses.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
check=$here/../../tools/check-layers.sh

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# file | its include line | expected: pass / fail
cases=(
    'controller/a.cpp|#include "controller/port_io.h"|pass'
    'controller/a.cpp|#include "window/main_window.h"|fail'
    'controller/a.h|#include "ports/ppdev_port.h"|fail'
    'controller/a.cpp|#include "timer/tick_cpu.h"|fail'
    'controller/a.cpp|#include "../window/main_window.h"|fail'
    'controller/a.cpp|  #  include <window/main_window.h>|fail'
    'controller/a.cpp|#include "tests/support/recording_port.h"|fail'
    'controller/a.cpp|#include <cstdint>|pass'
    'controller/a.cpp|#include "axis_stepping.h"|pass'
    'controller/a.cpp|// #include "window/main_window.h"|pass'
    'ports/a.cpp|#include "controller/port_io.h"|pass'
    'ports/a.cpp|#include "timer/threaded_timer.h"|fail'
    'ports/a.cpp|#include "window/main_window.h"|fail'
    'ports/a.cpp|#include <sys/io.h>|pass'
    'timer/a.cpp|#include "controller/clock.h"|pass'
    'timer/a.cpp|#include "ports/ppdev_port.h"|fail'
    'timer/a.cpp|#include <QtCore/QObject>|pass'
    'window/a.cpp|#include "ports/automatic_port.h"|pass'
    'window/main.cpp|#include "timer/threaded_timer.h"|pass'
    'window/a.cpp|#include "bench/statistics.h"|fail'
    'bench/a.cpp|#include "tests/support/recording_port.h"|pass'
    'bench/a.cpp|#include "window/main_window.h"|pass'
)

failures=0
for row in "${cases[@]}"; do
    IFS='|' read -r file line expected <<<"$row"
    tree=$work/tree
    rm -rf "$tree"
    mkdir -p "$tree/$(dirname "$file")"
    printf '#pragma once\n%s\n' "$line" >"$tree/$file"
    set +e
    out=$("$check" "$tree" 2>&1)
    status=$?
    set -e
    got=pass
    [[ $status -eq 0 ]] || got=fail
    if [[ $got != "$expected" ]]; then
        echo "FAIL $file with '$line': $got, expected $expected"
        [[ -z $out ]] || sed 's/^/    /' <<<"$out"
        failures=$((failures + 1))
    elif [[ $got == fail && $out != "$file:2: "* ]]; then
        echo "FAIL $file with '$line': refused without naming $file:2"
        sed 's/^/    /' <<<"$out"
        failures=$((failures + 1))
    fi
done

[[ $failures -eq 0 ]] || exit 1
echo "check-layers refuses exactly the includes from a layer above"
