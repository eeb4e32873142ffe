#!/usr/bin/env bash
# The bench's "normal user" condition: the window's moves as a normal user
# with every core loaded, on a desktop's scheduling route. Brings up the real
# system bus, polkitd and rtkit-daemon in a private mount namespace (see
# tests/support/hermetic_rtkit.sh), with a polkit rule that stands in for a
# login session of the bench's own user only, runs the bench's child mode as
# that user and stops everything it started. Root only; the bench says "not
# measured" otherwise.
#
# Usage: normal_user.sh BENCH_BINARY REPEATS [CHILD OPTION...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../tests/support/hermetic_rtkit.sh
. "$here/../tests/support/hermetic_rtkit.sh"
missing=$(hermetic_rtkit_missing_tools)
[[ -z "$missing" ]] || { echo "normal_user.sh: missing $missing (tools/install-deps.sh test)" >&2; exit 1; }
isolation=$(hermetic_rtkit_isolation_problem)
[[ -z "$isolation" ]] || { echo "normal_user.sh: $isolation" >&2; exit 1; }
hermetic_rtkit_enter bash "$0" "$@"

user=trevask-rt
hermetic_rtkit_ensure_user "$user"
trap hermetic_rtkit_stop EXIT
hermetic_rtkit_start "$user"
cp "$1" "$HERMETIC_RTKIT_DIR/"
hermetic_rtkit_as "$user" "$HERMETIC_RTKIT_DIR/$(basename "$1")" --normal-user-child --repeats "$2" "${@:3}"
