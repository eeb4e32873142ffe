#!/usr/bin/env bash
# The Makefile's commands on a machine that lacks packages, as a normal user
# sees them: the last line is the one `sudo apt-get install` to run, no line
# of make's own error follows it ("make: *** [...] Error 1"), make still
# exits non-zero, and nothing was configured. The virtual X server is asked
# for by `make run` only where there is no display; the tests always need it.
#
# Run on a copy of the Makefile and tools/, with dpkg-query, id and apt-cache
# stood in for on PATH: nothing is installed or removed, whoever runs it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$here/../..

work=$(mktemp -d "${TMPDIR:-/tmp}/trevask-missing.XXXXXX")
trap 'rm -rf "$work"' EXIT
clone=$work/clone fake=$work/fake
mkdir -p "$clone" "$fake"
cp "$source_dir/Makefile" "$clone/"
cp -r "$source_dir/tools" "$clone/"

# Every package installed but those FAKE_MISSING names.
cat >"$fake/dpkg-query" <<'FAKE'
#!/bin/sh
for arg; do pkg=$arg; done
case " $FAKE_MISSING " in *" $pkg "*) exit 1 ;; esac
printf 'ii '
FAKE
# A normal user (uid 1000), whoever runs the test: install-deps then only prints.
cat >"$fake/id" <<'FAKE'
#!/bin/sh
[ "$1" = -u ] && { echo 1000; exit 0; }
exec /usr/bin/id "$@"
FAKE
printf '#!/bin/sh\nexit 0\n' >"$fake/apt-cache"
printf '#!/bin/sh\necho "apt-get must not run here" >&2\nexit 99\n' >"$fake/apt-get"
chmod +x "$fake"/*

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# goal | display (DISPLAY=…, WAYLAND_DISPLAY=… or none) | missing | named on the line | not named
cases=(
    "run|none|qt6-qpa-plugins xvfb xauth|qt6-qpa-plugins xvfb xauth|"
    "run|DISPLAY=:7|qt6-qpa-plugins xvfb xauth|qt6-qpa-plugins|xvfb xauth"
    "run|WAYLAND_DISPLAY=wayland-0|fonts-liberation2 xvfb|fonts-liberation2|xvfb"
    "test|DISPLAY=:7|libgtest-dev xvfb qemu-system-x86|libgtest-dev xvfb qemu-system-x86|"
    "test|DISPLAY=:7|lintian|lintian|"
    "build|none|cmake xvfb|cmake|xvfb"
    "package|DISPLAY=:7|dpkg-dev lintian xvfb|dpkg-dev|lintian xvfb"
    "screenshot|none|xdotool|xdotool|"
    "bench|none|g++|g++|"
)
for row in "${cases[@]}"; do
    IFS='|' read -r goal display missing named absent <<<"$row"
    what="make $goal ($display, missing $missing)"
    env_args=(-u DISPLAY -u WAYLAND_DISPLAY -u MAKEFLAGS -u MAKELEVEL PATH="$fake:$PATH" FAKE_MISSING="$missing")
    [[ $display != none ]] && env_args+=("$display")
    status=0
    output=$(cd "$clone" && env "${env_args[@]}" make "$goal" 2>&1) || status=$?
    last=$(tail -n 1 <<<"$output")

    [[ $status -ne 0 ]] || fail "$what: exit status 0"
    if grep -Eq '^make(\[[0-9]+\])?: \*\*\*' <<<"$output"; then
        fail "$what: make's own error line: $(grep -E '^make' <<<"$output" | head -n 1)"
    fi
    [[ $last =~ ^\ +(sudo\ apt-get\ update\ \&\&\ )?sudo\ apt-get\ install\ --no-install-recommends\  ]] ||
        fail "$what: the last line is not the install line: '$last'"
    for pkg in $named; do
        grep -qw -- "$pkg" <<<"$last" || fail "$what: the line does not name $pkg: '$last'"
    done
    for pkg in $absent; do
        ! grep -qw -- "$pkg" <<<"$last" || fail "$what: the line names $pkg, which is not needed: '$last'"
    done
    if compgen -G "$clone/build*" >/dev/null; then
        fail "$what: a build tree was made: $(cd "$clone" && echo build*)"
        rm -rf "$clone"/build*
    fi
done

[[ $failures -eq 0 ]] || { echo "$failures check(s) failed"; exit 1; }
echo "every command stops on one install line, without make's error"
