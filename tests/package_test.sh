#!/usr/bin/env bash
# The Debian package, as a user's machine would see it: builds it with cpack
# from the build tree, then checks
#   - its file name, file list and control fields (version, Depends covering
#     Qt, its platform plugins and every library the binary links);
#   - that it carries no maintainer script (it grants no capability);
#   - that the desktop entry, AppStream metainfo and manual page it installs
#     are accepted by their validators and carry the project version;
#   - that its changelog's latest entry is this version;
#   - that lintian, Debian's package checker, finds no error and no warning,
#     and that the binary keeps the hardening and stripping lintian asks for;
#   - that the packaged program, unpacked into an empty root, opens its
#     window on a virtual X server and keeps running.
# A tool it needs that is missing makes it exit 77, which ctest reports as
# skipped.
#
# Usage: package_test.sh CPACK BUILD_DIR VERSION
set -uo pipefail

cpack=$1
build_dir=$2
version=$3

skip() { echo "SKIPPED: $*"; exit 77; }
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

for tool in dpkg-deb dpkg-shlibdeps dpkg-parsechangelog desktop-file-validate appstreamcli \
    man readelf lintian xvfb-run xwininfo; do
    command -v "$tool" >/dev/null || skip "'$tool' is missing (tools/install-deps.sh package)"
done

work="$build_dir/package-test"
rm -rf "$work"
mkdir -p "$work/tmp"
# lintian and the tools it runs leave scratch files in TMPDIR (mldbm-elf-*):
# a directory of the test's own, gone when it ends.
export TMPDIR="$work/tmp"
trap 'rm -rf "$TMPDIR"' EXIT

if ! "$cpack" --config "$build_dir/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    echo "FAIL: cpack could not build the package"
    exit 1
fi
deb="$work/trevask_${version}_amd64.deb"
[[ -f "$deb" ]] || { ls "$work"; echo "FAIL: no $deb"; exit 1; }

# --- File list: exactly these files, nothing a developer target installs.
expected_files=(
    ./usr/bin/trevask
    ./usr/share/applications/org.trevask.Trevask.desktop
    ./usr/share/doc/trevask/changelog.gz
    ./usr/share/doc/trevask/copyright
    ./usr/share/icons/hicolor/scalable/apps/trevask.svg
    ./usr/share/man/man1/trevask.1.gz
    ./usr/share/metainfo/org.trevask.Trevask.metainfo.xml
)
listing=$(dpkg-deb -c "$deb")
actual_files=$(awk '$1 !~ /^d/ {print $6}' <<<"$listing" | sort)
if [[ "$actual_files" != "$(printf '%s\n' "${expected_files[@]}" | sort)" ]]; then
    fail "package files differ from the expected list:"
    diff <(printf '%s\n' "${expected_files[@]}" | sort) <(echo "$actual_files")
fi
grep -Eq '^-rwxr-xr-x root/root .* \./usr/bin/trevask$' <<<"$listing" ||
    fail "/usr/bin/trevask is not an executable owned by root"

# --- Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[[ "$(field Package)" == trevask ]] || fail "Package is '$(field Package)'"
[[ "$(field Version)" == "$version" ]] || fail "Version is '$(field Version)', not $version"
[[ "$(field Architecture)" == amd64 ]] || fail "Architecture is '$(field Architecture)'"
# Package names of Depends, without versions or alternatives' bars.
mapfile -t depends < <(field Depends | tr ',|' '\n\n' | sed -E 's/\(.*\)//; s/[[:space:]]//g' |
    awk NF)
depends_on() {
    local name
    for name in "${depends[@]}"; do [[ "$name" == "$1" ]] && return 0; done
    return 1
}
# The Qt libraries, and what the binary loads at run time where
# dpkg-shlibdeps cannot see it: the platform plugins and a narrow face.
for needed in libqt6widgets6 libqt6gui6 libqt6core6 qt6-qpa-plugins fonts-liberation2; do
    depends_on "$needed" || fail "Depends lacks $needed: $(field Depends)"
done

# No maintainer scripts: installing the package changes nothing but its files.
control_members=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | awk NF | sort)
if [[ "$control_members" != "$(printf '%s\n' control md5sums)" ]]; then
    fail "control archive has more than control and md5sums: $(echo $control_members)"
fi

# --- Unpack into an empty root and check what is installed.
root="$work/root"
dpkg-deb -x "$deb" "$root"

desktop-file-validate "$root/usr/share/applications/org.trevask.Trevask.desktop" ||
    fail "desktop-file-validate refused the desktop entry"
appstreamcli validate --no-net "$root/usr/share/metainfo/org.trevask.Trevask.metainfo.xml" ||
    fail "appstreamcli refused the metainfo"
# Also as installed: the metainfo's launchable must name the desktop entry.
appstreamcli validate-tree --no-net "$root" || fail "appstreamcli refused the installed tree"
grep -Eq "<release version=\"$version\" date=\"[0-9]{4}-[0-9]{2}-[0-9]{2}\"" \
    "$root/usr/share/metainfo/org.trevask.Trevask.metainfo.xml" ||
    fail "metainfo has no release entry for $version"

man_warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
    man --warnings -E UTF-8 -l -Tutf8 -Z "$root/usr/share/man/man1/trevask.1.gz" 2>&1 >/dev/null)
[[ -z "$man_warnings" ]] || fail "the manual page has formatting warnings: $man_warnings"
man_text=$(MANWIDTH=200 man -l "$root/usr/share/man/man1/trevask.1.gz" 2>/dev/null)
grep -q "Trevask $version" <<<"$man_text" || fail "the manual page does not show version $version"
for topic in "cap_sys_rawio+ep /usr/local/bin/trevask-lp" "setcap -r /usr/bin/trevask" "newgrp lp" \
    "base-addr" "sudo dmesg | grep parport" "modules-load.d" "limits.d/90-trevask-rtprio.conf"; do
    grep -qF -- "$topic" <<<"$man_text" || fail "the manual page does not mention '$topic'"
done

# The changelog is written by hand: a version bump must come with its entry.
zcat "$root/usr/share/doc/trevask/changelog.gz" >"$work/changelog"
changelog_version=$(dpkg-parsechangelog -l "$work/changelog" -S Version)
changelog_day=$(date -u -d "$(dpkg-parsechangelog -l "$work/changelog" -S Date)" +%F)
release_day=$(sed -n 's/.*<release version="[^"]*" date="\([^"]*\)".*/\1/p' \
    "$root/usr/share/metainfo/org.trevask.Trevask.metainfo.xml")
[[ "$changelog_version" == "$version" ]] ||
    fail "the changelog's latest entry is $changelog_version, not $version: add an entry (packaging/changelog)"
[[ "$changelog_day" == "$release_day" ]] ||
    fail "the changelog's latest entry is dated $changelog_day, the release $release_day"

# --- The copyright file. lintian checks the machine-readable format only in
# source packages, so its structure is checked here: the format line, every
# Files paragraph with Copyright and License, every licence it names with
# its text, continuation lines indented.
copyright="$root/usr/share/doc/trevask/copyright"
# shellcheck disable=SC2016
dep5_errors=$(awk -v format=https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/ '
    BEGIN { RS = ""; FS = "\n" }
    {
        delete field; name = ""; text = 0
        for (i = 1; i <= NF; i++) {
            if ($i ~ /^[ \t]/) {
                if (name == "") print "paragraph " NR " starts with a continuation line"
                if (name == "License") text = 1
            } else if ($i ~ /^[A-Za-z][A-Za-z0-9-]*:/) {
                name = substr($i, 1, index($i, ":") - 1)
                value = substr($i, index($i, ":") + 1)
                gsub(/^[ \t]+|[ \t]+$/, "", value)
                field[name] = value
            } else {
                print "not a field: " $i
            }
        }
        if (NR == 1 && field["Format"] != format) print "the first paragraph has no Format: " format
        if ("Files" in field) {
            if (!("Copyright" in field) || !("License" in field))
                print "Files " field["Files"] ": no Copyright or no License"
            else if (!text)
                needed[field["License"]] = 1
        } else if (NR > 1 && ("License" in field)) {
            if (text) given[field["License"]] = 1
            else print "License " field["License"] ": no text"
        }
    }
    END { for (l in needed) if (!(l in given)) print "License " l ": named, but its text is missing" }
' "$copyright")
[[ -z "$dep5_errors" ]] || fail "the copyright file is not in the machine-readable format: $dep5_errors"

# The licence text is LICENSE's, word for word, under LICENSE's copyright line.
source_dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build_dir/CMakeCache.txt")
license_file="$source_dir/LICENSE"
if [[ -f "$license_file" ]]; then
    holder=$(sed -n 's/^Copyright (c) //p' "$license_file")
    grep -qxF "Copyright: $holder" "$copyright" ||
        fail "the copyright file does not name '$holder', LICENSE's copyright holder"
    # The standalone paragraph of the licence that "Files: *" names, its
    # continuation lines unfolded: the leading space off, " ." an empty line.
    packaged_text=$(awk 'BEGIN { RS = ""; FS = "\n" }
        $1 == "Files: *" { for (i = 2; i <= NF; i++) if ($i ~ /^License: /) main = $i }
        $1 == main { for (i = 2; i <= NF; i++) { line = substr($i, 2); print (line == "." ? "" : line) } }
        ' "$copyright")
    license_text=$(sed '1,/^Copyright (c) /d' "$license_file" | sed '/./,$!d')
    [[ "$packaged_text" == "$license_text" ]] ||
        fail "the licence text of the copyright file differs from LICENSE:
$(diff <(echo "$license_text") <(echo "$packaged_text"))"
else
    fail "no LICENSE at $license_file (the source directory CMakeCache.txt names)"
fi

# --- lintian: every error and warning fails. Of its informational tags,
# those about hardening and stripping fail too: they mean the binary lost
# the build flags or the strip packaging/CMakeLists.txt gives it.
lintian_out=$(lintian --fail-on none --display-info "$deb" 2>"$work/lintian.err")
lintian_rc=$?
if [[ $lintian_rc -ne 0 ]]; then
    cat "$work/lintian.err"
    fail "lintian could not check the package (exit $lintian_rc)"
fi
lintian_faults=$(grep -E '^[EW]: |^I: [^ ]+ (hardening-|binary-has-unneeded-section|unstripped-)' \
    <<<"$lintian_out")
if [[ -n "$lintian_faults" ]]; then
    echo "$lintian_faults"
    fail "lintian: $(wc -l <<<"$lintian_faults") tag(s) above; 'lintian --info $deb' explains each"
fi

# --- Depends must cover every library the binary links directly: each one's
# Debian package is named (dpkg-shlibdeps' part of the list).
binary="$root/usr/bin/trevask"
mapfile -t needed_libs < <(readelf -d "$binary" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p')
[[ ${#needed_libs[@]} -gt 0 ]] || fail "readelf found no linked libraries in the binary"
for lib in "${needed_libs[@]}"; do
    path=$(ldd "$binary" | awk -v lib="$lib" '$1 == lib {print $3}')
    [[ -n "$path" && "$path" != "not" ]] || { fail "$lib does not resolve on this machine"; continue; }
    # On a merged-/usr system dpkg knows a library by its /lib or its /usr/lib path.
    owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "${path#/usr}" 2>/dev/null ||
        dpkg -S "/usr$path" 2>/dev/null) || { fail "no Debian package owns $path"; continue; }
    owner=${owner%%:*}
    depends_on "$owner" || fail "$lib comes from $owner, which Depends does not name"
done

# --- Start the packaged program and see its window. Only with the simulated
# port: never on a machine with a real parallel port.
if compgen -G '/dev/parport*' >/dev/null; then
    [[ $failures -eq 0 ]] || exit 1
    skip "this machine has a parallel port; the packaged program was not started"
fi
# shellcheck disable=SC2016
# As root the program takes direct I/O for a base the kernel does not drive:
# started with ioperm and iopl out of its reach (TREVASK_WITHOUT_PORT_IO, set
# by ctest), it never reaches this machine's ports.
guard=()
if [[ $EUID -eq 0 ]]; then
    [[ -x ${TREVASK_WITHOUT_PORT_IO-} ]] || fail "TREVASK_WITHOUT_PORT_IO is not set"
    guard=("${TREVASK_WITHOUT_PORT_IO-false}")
fi
start='
log=$1
shift
"$@" >"$log" 2>&1 &
program=$!
for _ in $(seq 1 120); do
    if xwininfo -name Trevask >/dev/null 2>&1; then
        sleep 1
        kill -0 "$program" 2>/dev/null || { echo "Trevask exited after opening its window"; exit 1; }
        kill "$program"
        exit 0
    fi
    kill -0 "$program" 2>/dev/null || { echo "Trevask exited before opening its window"; exit 1; }
    sleep 0.25
done
kill "$program"
echo "no Trevask window within 30 s"
exit 1
'
# The xcb platform plugin from qt6-qpa-plugins, as on a desktop, not the
# offscreen one the other tests use. -noreset: the polling xwininfo must not
# leave the server resetting, and refusing clients, as the program connects.
# -ac: no cookie to read. Started by root the program runs as another user
# (sudo's, whom it hands itself to, or root without its capabilities), who
# can read neither root's cookie nor one in a home of mode 0700; the server
# takes no connection from the network (-nolisten tcp), and lives only as
# long as this check.
if ! env -u QT_QPA_PLATFORM -u QT_PLUGIN_PATH \
    xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp -ac -noreset" \
    sh -c "$start" start "$work/trevask.log" "${guard[@]}" "$binary"; then
    cat "$work/trevask.log"
    fail "the packaged program did not show its window"
fi

if [[ $failures -ne 0 ]]; then
    echo "$failures package check(s) failed"
    exit 1
fi
echo "package $deb: $(stat -c %s "$deb") bytes, all checks passed"
