#!/usr/bin/env bash
# Every parameterised case is named by its row: an instantiation without a
# name generator gets GoogleTest's index (".../3"), which says nothing in a
# result line and moves when a row is added; a name that carries the
# parameter's printout ("# GetParam() = ...") is long and, for a type
# without a printer, a byte dump that changes from run to run.
#
# Usage: tests/test_names_test.sh CTEST BUILD_DIR
set -euo pipefail

ctest=${1:?usage: test_names_test.sh CTEST BUILD_DIR}
build=${2:?usage: test_names_test.sh CTEST BUILD_DIR}
names=$("$ctest" --test-dir "$build" -N | sed -n 's/^ *Test *#[0-9]*: //p')
[[ -n $names ]] || { echo "no tests listed in $build"; exit 1; }

bad=$(grep -E '/[0-9]+$|GetParam|-byte object' <<<"$names" || true)
if [[ -n $bad ]]; then
    echo "named by an index or a value dump; give their INSTANTIATE_TEST_SUITE_P a name generator:"
    sed 's/^/    /' <<<"$bad"
    exit 1
fi
echo "$(wc -l <<<"$names") test names, each parameterised one named by its row"
