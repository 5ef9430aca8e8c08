#!/usr/bin/env bash
# Builds everything (llama.cpp from its cache) and runs the whole test suite:
# the Release build's tests, then the unit tests again under address and
# undefined-behaviour sanitizers.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/build-common.sh"
status=0
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 900 || status=$?

if [ "${SKIP_SANITIZE:-0}" != "1" ]; then
  cmake -S . -B "$BUILD-asan" -DLLAMA_ROOT="$LLAMA_ROOT" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVANTREL_SANITIZE=ON -DVANTREL_BUILD_BENCH=OFF >/dev/null
  cmake --build "$BUILD-asan" -j "$JOBS" --target sanitize-tests
  ctest --test-dir "$BUILD-asan" -L sanitize --output-on-failure -j "$JOBS" --timeout 900 || status=$?
fi
exit $status
