#!/usr/bin/env bash
# Builds everything (llama.cpp from its cache) and runs the whole test suite:
# the Release build's tests, then the unit tests again under address and
# undefined-behaviour sanitizers.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
JOBS="${JOBS:-$(nproc)}"
BUILD="${BUILD_DIR:-$ROOT/build}"

LLAMA_ROOT="$(bash scripts/deps.sh | tail -n 1)"

cmake -S . -B "$BUILD" -DLLAMA_ROOT="$LLAMA_ROOT" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j "$JOBS"
status=0
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 900 || status=$?

if [ "${SKIP_SANITIZE:-0}" != "1" ]; then
  cmake -S . -B "$BUILD-asan" -DLLAMA_ROOT="$LLAMA_ROOT" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVANTREL_SANITIZE=ON -DVANTREL_BUILD_BENCH=OFF >/dev/null
  cmake --build "$BUILD-asan" -j "$JOBS" --target sanitize-tests
  ctest --test-dir "$BUILD-asan" -L sanitize --output-on-failure -j "$JOBS" --timeout 900 || status=$?
fi
exit $status
