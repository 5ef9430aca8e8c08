#!/usr/bin/env bash
# Builds everything (llama.cpp from its cache) and runs the whole test suite:
# the Release build's tests, then the unit tests again under address and
# undefined-behaviour sanitizers.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/build-common.sh"
status=0
t0=$SECONDS
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 900 || status=$?
echo "[test] Release tests: $((SECONDS - t0)) s"

if [ "${SKIP_SANITIZE:-0}" != "1" ]; then
  # Allocation stacks of 8 frames in the reports (the default is 30): every
  # check stays, and allocation-heavy tests run about a fifth faster.
  export ASAN_OPTIONS="${ASAN_OPTIONS:-malloc_context_size=8}"
  # -O1 with line tables: what the sanitizers need for their reports, at about
  # half the compile time of -O2 -g.
  configure_and_build "$BUILD-asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
    -DVANTREL_SANITIZE=ON -DVANTREL_BUILD_BENCH=OFF -- --target sanitize-tests
  t0=$SECONDS
  ctest --test-dir "$BUILD-asan" -L sanitize --output-on-failure -j "$JOBS" --timeout 900 || status=$?
  echo "[test] sanitizer tests: $((SECONDS - t0)) s"
fi
command -v ccache >/dev/null && ccache --show-stats 2>/dev/null | grep -iE "hits|misses" | head -3 | sed 's/^/[ccache] /'
exit $status
