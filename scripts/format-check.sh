#!/usr/bin/env bash
# Fails when a C++ source differs from the house format (.clang-format), so
# that formatting never has to be argued in a review or mixed into a change.
# To mend: clang-format -i on the files it names.
set -euo pipefail
cd "$(dirname "$0")/.."
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files '*.cpp' '*.h')
else
  mapfile -t files < <(find protocol server client tests fuzz bench -name '*.cpp' -o -name '*.h' | sort)
fi
if ! clang-format --dry-run --Werror "${files[@]}"; then
  echo "format-check: the files above differ from .clang-format (clang-format -i FILE mends them)" >&2
  exit 1
fi
echo "format-check: ${#files[@]} files as .clang-format says"
