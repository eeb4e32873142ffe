#!/usr/bin/env bash
# Every source file of a layer includes only from the layers below it or its
# own: controller <- ports, timer <- window (main() included). The build
# enforces the same through its include roots (CMakeLists.txt); this check
# reads the #include lines themselves, so it holds whatever the compiler,
# and it catches what an include root cannot: a path that climbs out of its
# folder ("../window/main_window.h"). The bench and the tests may include
# from anything; no layer may include from them.
#
# Usage: tools/check-layers.sh [SOURCE_DIR]   (default: the tree it is in)
# Exit:  0 when every include is allowed, 1 with one line per one that is not.
set -euo pipefail

src=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$src"

# What each folder may include from, besides the standard and Qt headers.
declare -A allowed=(
    [controller]="controller"
    [ports]="controller ports"
    [timer]="controller timer"
    [window]="controller ports timer window"
    [bench]="controller ports timer window bench tests"
)
roots="controller ports timer window bench tests"

failures=0
for folder in controller ports timer window bench; do
    [[ -d $folder ]] || continue
    while IFS= read -r -d '' file; do
        lineno=0
        while IFS= read -r line; do
            lineno=$((lineno + 1))
            [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"\<]([^\"\>]*)[\"\>] ]] || continue
            path=${BASH_REMATCH[1]}
            why=
            if [[ $path == ../* || $path == */../* ]]; then
                why="climbs out of its folder; include by the path from the source root"
            else
                top=${path%%/*}
                if [[ $path == */* && " $roots " == *" $top "* && " ${allowed[$folder]} " != *" $top "* ]]; then
                    why="$folder/ may include only from: ${allowed[$folder]}"
                fi
            fi
            if [[ -n $why ]]; then
                echo "$file:$lineno: includes \"$path\": $why"
                failures=$((failures + 1))
            fi
        done <"$file"
    done < <(find "$folder" -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)
done

[[ $failures -eq 0 ]] || exit 1
echo "every include is from the file's own layer or one below it"
