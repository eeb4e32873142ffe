#!/usr/bin/env bash
# Configures a build tree with CMake when it needs it: when it was never
# configured, when the last attempt did not finish (a package was missing,
# the run was stopped), or when it was configured without what is asked for
# now. A stamp in the tree, written only when CMake succeeded, says what the
# tree was last configured for; CMake itself reconfigures on a changed
# CMakeLists.txt during the build.
#
# Usage: tools/configure.sh BUILD_DIR tests|bench|no-tests [CMAKE_ARG...]
#   tests      with the test suite (GoogleTest needed) and the bench, which
#              the tests keep compiling
#   bench      the program and the bench, as for `make bench`
#   no-tests   the program alone, as for `make run`, `make build` and
#              `make package`
# A tree already configured with more than is asked for (the tests serve
# both others, the bench a program-only command) serves as it is.
set -euo pipefail

usage="usage: configure.sh BUILD_DIR tests|bench|no-tests [CMAKE_ARG...]"
build=${1:?$usage}
mode=${2:?$usage}
shift 2
case $mode in
    tests) tests=ON bench=ON ;;
    bench) tests=OFF bench=ON ;;
    no-tests) tests=OFF bench=OFF ;;
    *) echo "configure: unknown mode '$mode'" >&2; exit 2 ;;
esac

stamp=$build/.trevask-configured
want="tests=$tests bench=$bench $*"
if [[ -f $stamp && -f $build/CMakeCache.txt && -f $build/Makefile ]]; then
    have=$(cat "$stamp")
    [[ $have == "$want" ]] && exit 0
    [[ $mode != tests && $have == "tests=ON bench=ON $*" ]] && exit 0
    [[ $mode == no-tests && $have == "tests=OFF bench=ON $*" ]] && exit 0
fi

rm -f "$stamp"
case $mode in
    tests) echo "configure: $build, with the tests" ;;
    bench) echo "configure: $build, the program and the bench" ;;
    no-tests) echo "configure: $build, the program only (the tests are configured by 'make test')" ;;
esac
# Only warnings and errors: the compiler checks are the same every time.
cmake -S . -B "$build" --log-level=NOTICE -DTREVASK_BUILD_TESTS="$tests" -DTREVASK_BUILD_BENCH="$bench" "$@" || {
    echo "configure: CMake failed (above); the next make command configures again" >&2
    exit 1
}
echo "$want" >"$stamp"
