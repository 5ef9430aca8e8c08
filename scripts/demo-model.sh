#!/usr/bin/env bash
# Makes the demo and benchmark model once and prints its path on the last line
# of stdout: a random-weight llama with the qwen2 vocabulary, about 0.5B
# parameters (n_embd 1024, 16 layers, 16 heads, 4 KV heads, n_ff 2816),
# quantized to Q4_K_M, with zero output rows for end-of-generation tokens so
# every request runs its full length. Its answers are noise.
# A second run finds the model in the cache and returns at once.
#   BUILD_DIR   build folder holding (or to hold) make-fixtures (default ./build)
#   JOBS        build jobs (default: all cores)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
MODELS="${VANTREL_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vantrel-deps}/models"
OUT="$MODELS/demo-0.5b-q4_k_m.gguf"

log() { echo "[demo-model] $*" >&2; }

if [ -f "$OUT" ]; then
  echo "$OUT"
  exit 0
fi

mkdir -p "$MODELS"
# One maker at a time; whoever waited finds the model made.
exec 9>"$MODELS/.demo.lock"
flock 9
if [ -f "$OUT" ]; then
  echo "$OUT"
  exit 0
fi

BUILD="${BUILD_DIR:-$ROOT/build}"
JOBS="${JOBS:-$(nproc)}"
TMP="$(mktemp -d "$MODELS/.demo.XXXXXX")"
trap 'rm -rf "$TMP"' EXIT
# Tools' output goes to a log, shown only when a step fails.
DLOG="$TMP/demo.log"
run_logged() {
  "$@" >>"$DLOG" 2>&1 || {
    log "failed: $* (last lines of the log follow)"
    tail -n 20 "$DLOG" >&2
    exit 1
  }
}
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  LLAMA_ROOT="$(bash "$ROOT/scripts/deps.sh" | tail -n 1)"
  log "configuring the build in $BUILD"
  run_logged cmake -S "$ROOT" -B "$BUILD" -DLLAMA_ROOT="$LLAMA_ROOT" -DCMAKE_BUILD_TYPE=Release
fi
log "building the model maker"
run_logged cmake --build "$BUILD" -j "$JOBS" --target make-fixtures
LLAMA_ROOT="$(sed -n 's/^LLAMA_ROOT:[A-Z]*=//p' "$BUILD/CMakeCache.txt")"
QUANTIZE="$LLAMA_ROOT/build/bin/llama-quantize"
MAKER="$BUILD/tests/fixtures/make-fixtures"
if [ ! -x "$QUANTIZE" ] || [ ! -x "$MAKER" ]; then
  log "llama-quantize or make-fixtures not found (build folder $BUILD)"
  exit 1
fi

log "writing the F16 model"
run_logged "$MAKER" --demo "$TMP/demo-f16.gguf" --threads "$JOBS"
log "quantizing to Q4_K_M"
run_logged "$QUANTIZE" "$TMP/demo-f16.gguf" "$TMP/demo-q4_k_m.gguf" Q4_K_M "$JOBS"
mv "$TMP/demo-q4_k_m.gguf" "$OUT"
log "done"
echo "$OUT"
