#!/usr/bin/env bash
# No program of ours exports a symbol that a library of the inference build
# also defines: such a definition would take over the library's own calls.
#   check_exports.sh <library folder> <program>...
# Lists, per program, every name it exports that a lib*.so of the folder
# defines; exit 1 when there is one.
set -u
libdir=$1
shift
if ! command -v nm >/dev/null; then
  echo "FAIL: nm (binutils) is not installed" >&2
  exit 1
fi
libs=$(find "$libdir" -maxdepth 1 -name 'lib*.so' | sort)
if [ -z "$libs" ]; then
  echo "FAIL: no lib*.so in $libdir" >&2
  exit 1
fi
lib_names=$(mktemp)
trap 'rm -f "$lib_names"' EXIT
for l in $libs; do
  nm -D --defined-only "$l" | awk 'NF >= 3 { print $3 }'
done | sort -u >"$lib_names"
status=0
for p in "$@"; do
  both=$(nm -D --defined-only "$p" | awk 'NF >= 3 { print $3 }' | sort -u | comm -12 - "$lib_names")
  if [ -n "$both" ]; then
    echo "FAIL: $(basename "$p") exports $(echo "$both" | wc -l) name(s) that the libraries in $libdir also define:" >&2
    echo "$both" | c++filt | sed 's/^/  /' >&2
    status=1
  else
    echo "$(basename "$p"): none of its $(nm -D --defined-only "$p" | wc -l) exported symbols is a name of the libraries"
  fi
done
exit $status
