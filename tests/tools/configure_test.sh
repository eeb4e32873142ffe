#!/usr/bin/env bash
# tools/configure.sh decides when CMake runs, with a stand-in cmake that
# records each run and can be made to fail half-way, as a configure with a
# missing package does (it leaves a CMakeCache.txt behind). The steps run in
# order on one build tree; each says whether CMake must run, and with the
# tests and the bench on or off.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
configure=$here/../../tools/configure.sh

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cat >"$work/bin/cmake" <<'FAKE'
#!/usr/bin/env bash
args="$*" build=
while [[ $# -gt 0 ]]; do [[ $1 == -B ]] && build=$2; shift; done
mkdir -p "$build"
: >"$build/CMakeCache.txt"
echo "$args" >>"$FAKE_CMAKE_RUNS"
[[ -f $FAKE_CMAKE_FAIL ]] && exit 1
: >"$build/Makefile"
exit 0
FAKE
chmod +x "$work/bin/cmake"
export PATH=$work/bin:$PATH FAKE_CMAKE_RUNS=$work/runs FAKE_CMAKE_FAIL=$work/fail
build=$work/build

# step | mode | extra argument | cmake fails | expected: none / tests and bench | exit
steps=(
    "fresh tree, the program only|no-tests||no|OFF OFF|0"
    "configured: nothing to do|no-tests||no|none|0"
    "tests asked for: again, with them and the bench|tests||no|ON ON|0"
    "a tree with tests serves a run|no-tests||no|none|0"
    "and the bench|bench||no|none|0"
    "other arguments: again|tests|-DX=1|no|ON ON|0"
    "a configure that fails half-way|tests|-DX=2|yes|ON ON|1"
    "the next command tries again|tests|-DX=2|yes|ON ON|1"
    "and succeeds once the package is back|tests|-DX=2|no|ON ON|0"
    "then nothing to do|tests|-DX=2|no|none|0"
    "a run after a failed tests configure|no-tests|-DX=3|yes|OFF OFF|1"
    "falls back to no tests and recovers|no-tests|-DX=3|no|OFF OFF|0"
    "the bench on a program-only tree: again, with it|bench|-DX=3|no|OFF ON|0"
    "a bench tree serves a run|no-tests|-DX=3|no|none|0"
    "tests on a bench tree: again|tests|-DX=3|no|ON ON|0"
)

failures=0
cd "$work"
for step in "${steps[@]}"; do
    IFS='|' read -r what mode extra fails expected status <<<"$step"
    rm -f "$work/runs" "$work/fail"
    [[ $fails == yes ]] && : >"$work/fail"
    set +e
    # shellcheck disable=SC2086
    "$configure" "$build" "$mode" $extra >/dev/null 2>&1
    got_status=$?
    set -e
    got=none
    if [[ -f $work/runs ]]; then
        got=$(grep -o 'TREVASK_BUILD_TESTS=[A-Z]* -DTREVASK_BUILD_BENCH=[A-Z]*' "$work/runs" |
            sed 's/[^ ]*TESTS=\([A-Z]*\) [^ ]*BENCH=\([A-Z]*\)/\1 \2/' | sort -u | tr '\n' ' ')
        got=${got% }
        [[ $(wc -l <"$work/runs") -eq 1 ]] || got="$got (ran $(wc -l <"$work/runs") times)"
    fi
    if [[ $got != "$expected" || $got_status != "$status" ]]; then
        echo "FAIL $what: cmake ran '$got', exit $got_status; expected '$expected', exit $status"
        failures=$((failures + 1))
    fi
done

# Removing the generated Makefile (a half-cleaned tree) configures again.
rm -f "$work/runs" "$build/Makefile"
"$configure" "$build" tests -DX=2 >/dev/null 2>&1
[[ -f $work/runs ]] || { echo "FAIL a tree without its Makefile was not configured again"; failures=$((failures + 1)); }

[[ $failures -eq 0 ]] || exit 1
echo "configure runs CMake exactly when it should"
