#!/usr/bin/env bash
# Fails when the C++ lines a commit changed are not laid out as .clang-format
# says, and prints the layout it wants. Only the changed lines: the tree as a
# whole is not reformatted, and a commit need not reformat what it did not touch.
# Usage: scripts/check_format.sh [COMMIT] (default HEAD, against its parent).
# To fix your last commit's lines in place: git clang-format HEAD~1
set -euo pipefail
cd "$(dirname "$0")/.."
commit=${1:-HEAD}
if ! git rev-parse -q --verify "$commit~1" >/dev/null; then
  echo "check_format: $commit has no parent; nothing to compare"
  exit 0
fi
# Generated sources keep the generator's layout. (sed reads the whole file:
# head would stop early and, under pipefail, git's broken pipe would count a
# large generated file as hand-written.)
files=()
while IFS= read -r f; do
  if ! git show "$commit:$f" | sed -n 1p | grep -q '^// Generated'; then
    files+=("$f")
  fi
done < <(git diff --name-only --diff-filter=d "$commit~1" "$commit" -- '*.cc' '*.h')
if [ ${#files[@]} -eq 0 ]; then
  echo "check_format: no C++ file changed"
  exit 0
fi
# git clang-format answers 0 either way here; a diff in its output is the failure.
out=$(git clang-format --binary clang-format --diff --extensions cc,h "$commit~1" "$commit" -- "${files[@]}")
if grep -q '^diff --git' <<<"$out"; then
  echo "$out"
  echo "check_format: the lines above changed in $commit are not formatted (git clang-format $commit~1 fixes them)" >&2
  exit 1
fi
echo "check_format: ${#files[@]} changed C++ file(s) formatted"
