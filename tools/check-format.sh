#!/usr/bin/env bash
# Fails when a C++ file of the tree is not as clang-format (with the tree's
# .clang-format) would write it, and names each such file with the command
# that mends it. Formatting differs between clang-format versions, so the
# check holds only with the version Debian 12 ships (14); another version
# makes it skip, as does a tree that is not a git checkout.
#
# Usage: tools/check-format.sh [SOURCE_DIR]
# Exit:  0 formatted, 1 not, 77 cannot check (ctest reports it skipped)
set -uo pipefail

source_dir=$(cd "${1:-$(dirname "$0")/..}" && pwd)
cd "$source_dir" || exit 1

command -v clang-format >/dev/null || { echo "SKIPPED: clang-format is missing (tools/install-deps.sh test)"; exit 77; }
version=$(clang-format --version | sed -n 's/.*version \([0-9]*\)\..*/\1/p')
[[ $version == 14 ]] || { echo "SKIPPED: clang-format $version formats differently from 14, the tree's"; exit 77; }
git rev-parse --is-inside-work-tree >/dev/null 2>&1 || { echo "SKIPPED: not a git checkout"; exit 77; }

# Tracked and new files alike, as a developer's tree holds them; a file
# deleted but not yet committed is left out.
mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h' |
    while IFS= read -r file; do [[ -f $file ]] && printf '%s\n' "$file"; done)
[[ ${#files[@]} -gt 0 ]] || { echo "SKIPPED: no C++ file found"; exit 77; }
# One run over every file; each complaint starts with the file's name.
mapfile -t unformatted < <(clang-format --dry-run -Werror "${files[@]}" 2>&1 |
    sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' | sort -u)
[[ ${#unformatted[@]} -eq 0 ]] && exit 0
echo "FAIL: ${#unformatted[@]} file(s) not formatted; mend with:"
printf '    clang-format -i %s\n' "${unformatted[@]}"
exit 1
