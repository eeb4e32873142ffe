#!/usr/bin/env bash
# Puts Debian's own amd64 kernel and the parallel-port modules the emulated
# PC needs into a cache directory, and prints that kernel's cache directory.
#
# The kernel package is downloaded and unpacked, never installed on this
# machine. Its versioned name is whatever linux-image-amd64 depends on in the
# package lists right now, so a kernel update is picked up on the next run;
# an unchanged one is not fetched again.
#
# The cache is the user's, outside any build tree, so that `make clean` or a
# second clone does not download the 70 MB again: $XDG_CACHE_HOME/trevask/
# kernel, else ~/.cache/trevask/kernel. Where neither can be written (a CI
# job's HOME, a locked-down account) the --fallback directory serves; so it
# does for root with a home that is not root's (`sudo -E`), whose kernels and
# lock would be files that user could not replace.
#
# Usage: tools/vm/fetch-kernel.sh [--quiet] [--fallback DIR] [CACHE_DIR]
#   --quiet       say only that a download starts (one line on stderr)
#   --fallback    the cache when the user's cache cannot be written
#   CACHE_DIR     this cache and no other
# Prints: the kernel's directory in the cache, holding vmlinuz, modules/,
#         load-order (module paths under modules/, each after the modules it
#         needs) and usb-load-order (the same for the USB printer adapter's
#         modules, after those of load-order).
# Exit:   0 ready; 77 when it cannot be had here (the reason on stderr);
#         anything else is a fault of this script.
set -euo pipefail

readonly cannot_have=77
# The modules the guest loads, by module name; their dependencies come along.
readonly wanted_modules=(parport parport_pc ppdev)
# A USB printer adapter without hardware: the printer gadget on the emulated
# USB controller pair, and the host's printer driver for it.
readonly usb_modules=(usb_f_printer dummy_hcd usblp)

quiet=false fallback= cache=
while [[ $# -gt 0 ]]; do
    case $1 in
        --quiet) quiet=true; shift ;;
        --fallback) fallback=${2:?fetch-kernel: --fallback needs a directory}; shift 2 ;;
        -*) echo "fetch-kernel: unknown option $1" >&2; exit 2 ;;
        *) cache=$1; shift ;;
    esac
done

say() { $quiet || echo "fetch-kernel: $*" >&2; }
skip() { say "$*"; exit "$cannot_have"; }

writable_dir() { mkdir -p "$1" 2>/dev/null && [[ -w $1 && -x $1 ]]; }
# Root may write anywhere, so writable_dir says nothing for it: root's cache
# is one root owns, or one still to be made under a directory root owns.
own_cache() {
    local dir=$1
    [[ $(id -u) -ne 0 ]] && return 0
    while [[ ! -e $dir ]]; do dir=$(dirname "$dir"); done
    [[ -O $dir ]]
}

if [[ -z $cache ]]; then
    base=
    if [[ ${XDG_CACHE_HOME:-} == /* ]]; then
        base=$XDG_CACHE_HOME
    elif [[ ${HOME:-} == /* ]]; then
        base=$HOME/.cache
    fi
    if [[ -n $base ]] && own_cache "$base/trevask/kernel" && writable_dir "$base/trevask/kernel"; then
        cache=$base/trevask/kernel
    elif [[ -n $fallback ]]; then
        cache=$fallback
    else
        echo "fetch-kernel: no writable cache (HOME or XDG_CACHE_HOME) and no --fallback" >&2
        exit 2
    fi
fi
writable_dir "$cache" || { echo "fetch-kernel: cannot write to $cache" >&2; exit 1; }
cache=$(cd "$cache" && pwd)

for tool in apt-cache apt-get dpkg-deb busybox; do
    command -v "$tool" >/dev/null || skip "no '$tool' on this machine (tools/install-deps.sh vm installs what is missing)"
done

kernel_package() {
    apt-cache depends linux-image-amd64 2>/dev/null |
        awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9]/ { print $2; exit }'
}

package=$(kernel_package || true)
if [[ -z "$package" && $(id -u) -eq 0 ]]; then
    # Empty or stale package lists: a fresh machine has never read them.
    apt-get update -qq >/dev/null 2>&1 || true
    package=$(kernel_package || true)
fi
if [[ -z "$package" ]]; then
    # Offline with a kernel already cached: that one still serves.
    cached=$(find "$cache" -mindepth 2 -maxdepth 2 -name load-order -printf '%h\n' 2>/dev/null | sort | tail -n 1)
    [[ -n "$cached" ]] || skip "the package lists name no kernel for linux-image-amd64 and none is cached"
    say "no package lists; using the cached $(basename "$cached")"
    echo "$cached"
    exit 0
fi

target=$cache/$package
# A kernel cached before the USB modules were wanted is staged again.
ready() { [[ -f $1/load-order && -f $1/usb-load-order ]]; }
if ready "$target"; then
    echo "$target"
    exit 0
fi

# One download at a time per cache (two clones testing at once); whoever
# waited finds the kernel in place.
exec {lock}>"$cache/.lock"
flock "$lock"
if ready "$target"; then
    echo "$target"
    exit 0
fi

work=$(mktemp -d "$cache/.fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT

size=$(apt-cache show --no-all-versions "$package" 2>/dev/null |
    awk '$1 == "Size:" { printf " (%d MB)", $2 / 1000000 + 0.5; exit }')
shown=$cache
[[ -n ${HOME:-} && $cache == "$HOME"/* ]] && shown="~${cache#"$HOME"}"
echo "fetch-kernel: downloading $package$size for the emulated-PC test into $shown" >&2
# As root apt would hand the download to its unprivileged user, who cannot
# write into this private directory; root fetching into its own tree is fine.
sandbox=()
[[ $(id -u) -eq 0 ]] && sandbox=(-o APT::Sandbox::User=root)
( cd "$work" && apt-get download -qq "${sandbox[@]}" "$package" ) >&2 2>&1 ||
    skip "apt-get download $package failed (no package registry reachable?)"
deb=$(find "$work" -maxdepth 1 -name '*.deb' | head -n 1)
[[ -n "$deb" ]] || skip "apt-get download $package left no package file"

dpkg-deb -x "$deb" "$work/root"
version=$(find "$work/root/lib/modules" -mindepth 1 -maxdepth 1 -printf '%f\n' | head -n 1)
[[ -n "$version" && -f $work/root/boot/vmlinuz-$version ]] ||
    { echo "fetch-kernel: $package holds no /boot/vmlinuz with modules" >&2; exit 1; }
moddir=$work/root/lib/modules/$version

# Modules may ship xz-compressed; the guest's busybox insmod wants them plain.
while IFS= read -r -d '' packed; do
    xz -d "$packed"
done < <(find "$moddir" -name '*.ko.xz' -print0)

# The package ships no modules.dep (its install scripts make one); build it
# the same way, then follow it from the wanted modules to their dependencies.
busybox depmod -b "$work/root" "$version"
declare -A path_of deps_of
while IFS= read -r line; do
    module_path=${line%%:*}
    module_path=${module_path%.xz}
    name=${module_path##*/}
    name=${name%.ko}
    name=${name//-/_}
    path_of[$name]=$module_path
    deps=""
    for dep in ${line#*:}; do
        dep=${dep%.xz}
        dep=${dep##*/}
        dep=${dep%.ko}
        deps+=" ${dep//-/_}"
    done
    deps_of[$name]=$deps
done < "$moddir/modules.dep"

order=()
declare -A placed
place() { # depth first, so that every module comes after what it needs
    local name=$1
    [[ -n "${placed[$name]+x}" ]] && return
    [[ -n "${path_of[$name]+x}" ]] || { echo "fetch-kernel: $package has no module $name" >&2; exit 1; }
    placed[$name]=1
    local dep
    for dep in ${deps_of[$name]}; do place "$dep"; done
    order+=("${path_of[$name]}")
}
for name in "${wanted_modules[@]}"; do place "$name"; done
parport_order=("${order[@]}")
order=()
for name in "${usb_modules[@]}"; do place "$name"; done
usb_order=("${order[@]}")
order=("${parport_order[@]}" "${usb_order[@]}")

stage=$work/stage
mkdir -p "$stage/modules"
cp "$work/root/boot/vmlinuz-$version" "$stage/vmlinuz"
for module_path in "${order[@]}"; do
    mkdir -p "$stage/modules/$(dirname "$module_path")"
    cp "$moddir/$module_path" "$stage/modules/$module_path"
done
printf '%s\n' "${parport_order[@]}" > "$stage/load-order"
printf '%s\n' "${usb_order[@]}" > "$stage/usb-load-order"
echo "$version" > "$stage/version"

rm -rf "$target"
mv "$stage" "$target"
# Only the kernel the lists name now is kept.
find "$cache" -mindepth 1 -maxdepth 1 -type d -name 'linux-image-*' ! -name "$package" -exec rm -rf {} +
echo "$target"
