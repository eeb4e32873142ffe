#!/usr/bin/env bash
# The README's shell blocks for building, installing, port access and
# removal, read as a newcomer would run them: every command they name comes
# from a package the README names, or from one every Debian has (essential,
# or of priority required or important), and every `make` target exists.
# So the documents cannot drift from the tools. `sudo` itself is the
# README's stated prerequisite and is not looked up.
#
# A command must be installed here for its package to be told (dpkg -S);
# one that is not is named in the output as unchecked.
set -euo pipefail
# The README's words are read as ASCII: under tr_TR a range such as [a-z]
# leaves out i, and `git` would not be found.
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
readme=$here/../../README.md
makefile=$here/../../Makefile

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The sections whose blocks are a route to follow, and their ```sh blocks.
blocks=$(awk '
    /^## / { keep = ($0 ~ /^## (The two commands|Install it as a Debian package|Getting a port|Removing everything)$/) }
    /^ *```sh$/ { inblock = keep; next }
    /^ *```$/ { inblock = 0; next }
    inblock { print }
' "$readme")
[[ -n $blocks ]] || { echo "FAIL: no shell blocks found in the README's route sections"; exit 1; }

# Packages the README names: every `word` that dpkg knows as a package name.
named=$(grep -o '`[a-z0-9][a-z0-9.+-]*`' "$readme" | tr -d '`' | sort -u)
grep -qx sudo <<<"$named" || fail "the README never names sudo, which its blocks rely on"

# First word of each command: comments off, split at && || | ;, sudo and
# variable assignments skipped.
mapfile -t commands < <(sed 's/ #.*//' <<<"$blocks" | sed -E 's/&&|\|\||[|;]/\n/g' |
    awk '{ for (i = 1; i <= NF; i++) { if ($i == "sudo" || $i ~ /^[A-Z_]+=/) continue; print $i; break } }' |
    sort -u)
[[ ${#commands[@]} -gt 3 ]] || fail "only ${#commands[@]} commands read from the blocks: ${commands[*]}"

unchecked=()
for cmd in "${commands[@]}"; do
    case $(type -t "$cmd" 2>/dev/null) in builtin | keyword) continue ;; esac
    path=$(command -v "$cmd" 2>/dev/null || true)
    [[ $cmd == /* ]] && path=$cmd
    [[ -z $path ]] && for dir in /usr/sbin /sbin; do [[ -x $dir/$cmd ]] && path=$dir/$cmd; done
    # Not installed here (a container without kmod): no package can be told.
    if [[ -z $path || ! -e $path ]]; then
        unchecked+=("$cmd")
        continue
    fi
    real=$(readlink -f "$path")
    owner=
    for candidate in "$path" "$real" "${real#/usr}" "/usr$real"; do
        owner=$(dpkg -S "$candidate" 2>/dev/null | head -n 1) && break
    done
    owner=${owner%%:*}
    [[ -n $owner ]] || { fail "no Debian package owns $path ('$cmd')"; continue; }
    read -r essential priority < <(dpkg-query -W -f='${Essential} ${Priority}\n' "$owner" 2>/dev/null || echo "no none")
    if [[ $essential == yes || $priority == required || $priority == important ]]; then continue; fi
    grep -qx -- "$owner" <<<"$named" || fail "'$cmd' comes from $owner (priority $priority), which the README never names"
done

# Every `make TARGET` is a target of the Makefile.
for target in $(grep -oE '(^|[;&|] *)make +[a-z-]+' <<<"$blocks" | awk '{ print $NF }' | sort -u); do
    grep -Eq "^$target:" "$makefile" || fail "make $target: no such target in the Makefile"
done

[[ $failures -eq 0 ]] || { echo "$failures check(s) failed"; exit 1; }
echo "README commands: ${commands[*]}: each from a package named or every Debian has"
[[ ${#unchecked[@]} -eq 0 ]] || echo "not installed here, so not checked: ${unchecked[*]}"
