#!/usr/bin/env bash
# Root and a normal user taking turns on one clone: the real Makefile,
# tools/configure.sh and tools/run-tests.sh, on a copy of the checkout with
# stand-ins for the compiler, ctest, cpack, the package installer and the
# window, each of which writes into the tree it is given as the real one
# would. After the owner's `make test`, root's `make test run package
# test-asan test-tsan` must leave no file of root's among the owner's (root
# builds in build-root*), and the owner's next `make test` must pass. Root in
# a clone of its own, as in CI, builds in build/.
#
# Then tools/vm/fetch-kernel.sh as root: a cache under a home that is not
# root's (sudo -E) is left alone for the fallback; root's own is used.
#
# Needs root, to run as root in a tree another uid owns; exit 77 otherwise.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$here/../..
readonly owner=65534 # nobody: any uid but root's, no account needed

[[ $(id -u) -eq 0 ]] || { echo "SKIPPED: needs root, to build as root in a tree another user owns; \`sudo make test\` runs it"; exit 77; }
command -v setpriv >/dev/null || { echo "SKIPPED: no 'setpriv' here (util-linux)"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

# --- Stand-ins on PATH: each writes what the real tool leaves in its tree.
bin=$work/bin
mkdir "$bin"
cat >"$bin/cmake" <<'FAKE'
#!/usr/bin/env bash
set -e
if [[ $1 == --build ]]; then
    : >"$2/object.o"
    printf '#!/bin/sh\n' >"$2/trevask"
    chmod +x "$2/trevask"
    exit 0
fi
build=
while [[ $# -gt 0 ]]; do [[ $1 == -B ]] && build=$2; shift; done
mkdir -p "$build"
: >"$build/CMakeCache.txt"
: >"$build/Makefile"
printf 'set(CPACK_PACKAGE_NAME trevask)\n' >"$build/CPackConfig.cmake"
FAKE
cat >"$bin/ctest" <<'FAKE'
#!/usr/bin/env bash
set -e
build= results=
while [[ $# -gt 0 ]]; do
    case $1 in --test-dir) build=$2 ;; --output-junit) results=$2 ;; esac
    shift
done
mkdir -p "$build/Testing/Temporary"
: >"$build/Testing/Temporary/LastTest.log"
# As the package test does: its work directory made afresh at every run.
rm -rf "$build/package-test"
mkdir -p "$build/package-test/root/usr/bin"
: >"$build/package-test/root/usr/bin/trevask"
printf '<testsuite tests="1" failures="0" disabled="0" skipped="0">\n<testcase name="stand_in" status="run"/>\n</testsuite>\n' >"$results"
echo "1/1 Test #1: stand_in ...   Passed    0.01 sec"
FAKE
cat >"$bin/cpack" <<'FAKE'
#!/usr/bin/env bash
: >trevask_0.0.0_amd64.deb
FAKE
chmod 0755 "$bin"/*

# A checkout: the real Makefile and build scripts; the installer, the kernel
# download and the window are stand-ins that write where the real ones do.
make_clone() {
    local clone=$1
    mkdir -p "$clone/tools/vm"
    cp "$source_dir/Makefile" "$clone/"
    cp "$source_dir/tools/configure.sh" "$source_dir/tools/run-tests.sh" "$source_dir/tools/test-summary.sh" \
        "$clone/tools/"
    cat >"$clone/tools/install-deps.sh" <<'FAKE'
#!/usr/bin/env bash
[[ $1 == --log ]] && { mkdir -p "$(dirname "$2")"; echo "installed nothing" >>"$2"; }
exit 0
FAKE
    cat >"$clone/tools/vm/fetch-kernel.sh" <<'FAKE'
#!/usr/bin/env bash
[[ $2 == --fallback ]] && { mkdir -p "$3"; : >"$3/.lock"; }
exit 0
FAKE
    cat >"$clone/tools/run-window.sh" <<'FAKE'
#!/usr/bin/env bash
exec "$1"
FAKE
    chmod 0755 "$clone/tools"/*.sh "$clone/tools/vm"/*.sh
}

# make in CLONE as root or as the owner; its output in $work/make.log.
make_in() {
    local who=$1 clone=$2
    shift 2
    local as=()
    [[ $who == owner ]] && as=(setpriv --reuid="$owner" --regid="$owner" --clear-groups --)
    (cd "$clone" && "${as[@]}" env -i PATH="$bin:/usr/bin:/bin" HOME="$clone" make JOBS=1 "$@") \
        >"$work/make.log" 2>&1
}
show_log() { sed 's/^/    /' "$work/make.log"; }

# --- Root in a clone a normal user owns, between two of the owner's runs.
clone=$work/owned
make_clone "$clone"
chown -R "$owner:$owner" "$clone"
make_in owner "$clone" test || { fail "the owner's first make test"; show_log; }
for target in test run package test-asan test-tsan; do
    make_in root "$clone" "$target" || { fail "root's make $target"; show_log; }
done
for tree in build-root build-root-asan build-root-tsan; do
    [[ -f $clone/$tree/CMakeCache.txt ]] || fail "root did not build in $tree"
done
ls "$clone"/build-root/trevask_*_amd64.deb >/dev/null 2>&1 || fail "root's make package left no package in build-root"
roots=$(cd "$clone" && find . -uid 0 ! -path './build-root' ! -path './build-root/*' \
    ! -path './build-root-*')
[[ -z $roots ]] || fail "root left files of its own among the owner's: $(tr '\n' ' ' <<<"$roots")"
make_in owner "$clone" test || { fail "the owner's make test after root's"; show_log; }

# --- Root in its own clone, as CI runs: build/ as before, no other tree.
clone=$work/roots
make_clone "$clone"
make_in root "$clone" test || { fail "root's make test in its own clone"; show_log; }
[[ -f $clone/build/CMakeCache.txt ]] || fail "root in its own clone did not build in build/"
extra=$(cd "$clone" && find . -maxdepth 1 -name 'build-*')
[[ -z $extra ]] || fail "root in its own clone made $extra"

# --- The kernel cache as root: which cache serves, by whose home it is.
kernel=linux-image-9.9.9-amd64
for tool in apt-cache apt-get dpkg-deb busybox; do
    printf '#!/bin/sh\n' >"$bin/$tool"
done
printf '#!/bin/sh\necho linux-image-amd64\necho "  Depends: %s"\n' "$kernel" >"$bin/apt-cache"
chmod 0755 "$bin"/*
# A kernel already in place wherever it may be looked for, so nothing is
# downloaded: what is printed is the cache chosen.
put_kernel() { mkdir -p "$1/$kernel" && : >"$1/$kernel/load-order" && : >"$1/$kernel/usb-load-order"; }

# case | home's owner | XDG_CACHE_HOME under the home | a kernel cached there | expected: home or fallback
cases=(
    "root's own home|0|no|yes|home"
    "a user's home (sudo -E)|$owner|no|yes|fallback"
    "a user's home, no cache yet|$owner|no|no|fallback"
    "a user's XDG_CACHE_HOME|$owner|yes|yes|fallback"
)
for row in "${cases[@]}"; do
    IFS='|' read -r what home_owner xdg cached expected <<<"$row"
    home=$work/home-$RANDOM
    fallback=$work/fallback-$RANDOM
    mkdir -p "$home"
    put_kernel "$fallback"
    env=(HOME="$home")
    cache=$home/.cache/trevask/kernel
    if [[ $xdg == yes ]]; then
        env+=(XDG_CACHE_HOME="$home/xdg")
        cache=$home/xdg/trevask/kernel
    fi
    [[ $cached == yes ]] && put_kernel "$cache"
    chown -R "$home_owner:$home_owner" "$home"
    before=$(find "$home" | sort)
    got=$(env -i PATH="$bin:/usr/bin:/bin" "${env[@]}" \
        "$source_dir/tools/vm/fetch-kernel.sh" --quiet --fallback "$fallback" 2>&1) || true
    case $expected in
        home) want=$cache/$kernel ;;
        fallback) want=$fallback/$kernel ;;
    esac
    [[ $got == "$want" ]] || fail "fetch-kernel as root, $what: printed '$got', expected $want"
    if [[ $home_owner != 0 ]]; then
        after=$(find "$home" | sort)
        [[ $before == "$after" ]] || fail "fetch-kernel as root, $what: changed the user's home: $(comm -13 <(echo "$before") <(echo "$after") | tr '\n' ' ')"
        roots=$(find "$home" -uid 0)
        [[ -z $roots ]] || fail "fetch-kernel as root, $what: left $(tr '\n' ' ' <<<"$roots")"
    fi
done

[[ $failures -eq 0 ]] || exit 1
echo "root builds beside the owner's trees and leaves them, and the owner's cache, usable"
