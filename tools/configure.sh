#!/usr/bin/env bash
# Configures a build tree with CMake when it needs it: when it was never
# configured, when the last attempt did not finish (a package was missing,
# the run was stopped), or when it was configured without what is asked for
# now. A stamp in the tree, written only when CMake succeeded, says what the
# tree was last configured for; CMake itself reconfigures on a changed
# CMakeLists.txt during the build.
#
# Usage: tools/configure.sh BUILD_DIR tests|no-tests [CMAKE_ARG...]
#   tests      with the test suite (GoogleTest needed)
#   no-tests   the program, as for `make run`; a tree already configured
#              with its tests serves as it is
set -euo pipefail

build=${1:?usage: configure.sh BUILD_DIR tests|no-tests [CMAKE_ARG...]}
mode=${2:?usage: configure.sh BUILD_DIR tests|no-tests [CMAKE_ARG...]}
shift 2
case $mode in
    tests) tests=ON ;;
    no-tests) tests=OFF ;;
    *) echo "configure: unknown mode '$mode'" >&2; exit 2 ;;
esac

stamp=$build/.trevask-configured
want="tests=$tests $*"
if [[ -f $stamp && -f $build/CMakeCache.txt && -f $build/Makefile ]]; then
    have=$(cat "$stamp")
    [[ $have == "$want" ]] && exit 0
    [[ $tests == OFF && $have == "tests=ON $*" ]] && exit 0
fi

rm -f "$stamp"
if [[ $tests == ON ]]; then
    echo "configure: $build, with the tests"
else
    echo "configure: $build, the program only (the tests are configured by 'make test')"
fi
# Only warnings and errors: the compiler checks are the same every time.
cmake -S . -B "$build" --log-level=NOTICE -DTREVASK_BUILD_TESTS="$tests" "$@" || {
    echo "configure: CMake failed (above); the next make command configures again" >&2
    exit 1
}
echo "$want" >"$stamp"
