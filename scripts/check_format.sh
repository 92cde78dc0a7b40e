#!/bin/bash
# Every C++ source in the tree as .clang-format lays it out: names each file
# that differs and ends with 1. Fix with: clang-format -i FILE.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format > /dev/null || EXTRA_PACKAGES=clang-format scripts/setup.sh
mapfile -t sources < <(git ls-files '*.cpp' '*.h')
clang-format --dry-run -Werror "${sources[@]}"
echo "format: ${#sources[@]} sources as .clang-format lays them out"
