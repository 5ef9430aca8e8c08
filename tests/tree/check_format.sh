#!/usr/bin/env bash
# The tracked C++ files are as .clang-format writes them.
#   check_format.sh <source folder>
# Names every file clang-format would change and how to fix it; exit 1 then.
# Without clang-format or git the check is skipped (77), except under CI
# (CI set and not empty), where it fails.
set -u
cd "$1" || exit 1
missing() {
  if [ -n "${CI:-}" ]; then
    echo "FAIL: $* (CI is set: the format check must run)" >&2
    exit 1
  fi
  echo "SKIP: $*" >&2
  exit 77
}
command -v clang-format >/dev/null || missing "clang-format is not installed (Debian package clang-format)"
tracked=$(git ls-files -- '*.cpp' '*.cc' '*.c' '*.h' '*.hpp' 2>/dev/null) || missing "$1 is not a git checkout"
files=$(while IFS= read -r f; do [ -f "$f" ] && printf '%s\n' "$f"; done <<<"$tracked")
[ -n "$files" ] || missing "no tracked C++ files in $1"
# One clang-format run for all files (a run per file costs a start-up each).
out=$(printf '%s\n' "$files" | tr '\n' '\0' | xargs -0 clang-format --dry-run --Werror 2>&1)
rc=$?
mapfile -t bad < <(printf '%s\n' "$out" | sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' | sort -u)
if [ $rc -ne 0 ] && [ ${#bad[@]} -eq 0 ]; then
  echo "FAIL: clang-format failed:" >&2
  printf '%s\n' "$out" | tail -n 20 >&2
  exit 1
fi
if [ ${#bad[@]} -gt 0 ]; then
  echo "FAIL: ${#bad[@]} file(s) not formatted as .clang-format says ($(clang-format --version)):" >&2
  printf '  %s\n' "${bad[@]}" >&2
  echo "Fix: clang-format -i ${bad[*]}" >&2
  exit 1
fi
echo "$(echo "$files" | wc -l) tracked C++ files formatted as .clang-format says"
