#!/usr/bin/env bash
# Draws the four data lines of a file `trevask --record` wrote as a small SVG
# (the README's picture of a recorded move): x_step, x_dir, y_step, y_dir
# from the first edge of any of them to the last, and a little either side.
# Usage: tools/vcd-picture.sh MOVE.vcd > picture.svg
set -euo pipefail
awk '
BEGIN { split("x_step x_dir y_step y_dir", shown, " "); n = 4; header = 1; first = -1 }
header && $1 == "$var" { id[$5] = $4; next }
header && $1 == "$enddefinitions" { header = 0; next }
header { next }
/^#[0-9]+$/ { now = substr($1, 2) + 0; next }
/^[01]./ {
    v = substr($1, 1, 1); c = substr($1, 2)
    for (i = 1; i <= n; i++) if (id[shown[i]] == c) {
        if (count[i] == 0 || lv[i, count[i]] != v) { if (first < 0) first = now; last = now }
        count[i]++; t[i, count[i]] = now; lv[i, count[i]] = v
    }
}
END {
    if (first < 0) exit 1
    start = first - (last - first) * 0.05; span = (last - first) * 1.1
    w = 640; left = 70; lane = 34; h = n * lane + 34
    printf "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" font-family=\"sans-serif\" font-size=\"12\">\n", w, h
    printf "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n"
    for (i = 1; i <= n; i++) {
        top = 8 + (i - 1) * lane; hi = top + 4; lo = top + 24
        printf "<text x=\"4\" y=\"%d\">%s</text>\n", lo - 4, shown[i]
        d = ""; x = left; y = ""
        for (k = 1; k <= count[i]; k++) {
            nx = left + (t[i, k] < start ? 0 : (t[i, k] - start) / span * (w - left - 10))
            ny = lv[i, k] == "1" ? hi : lo
            d = d (d == "" ? "M" nx "," ny : " H" nx " V" ny)
        }
        d = d " H" (w - 10)
        printf "<path d=\"%s\" fill=\"none\" stroke=\"#1f5fa8\" stroke-width=\"1.5\"/>\n", d
    }
    printf "<text x=\"%d\" y=\"%d\" fill=\"#555\">%.0f ms</text>\n", left, h - 6, span / 1000
}' "$1"
