#!/usr/bin/env bash
# Decode throughput of the serving core against llama.cpp's own batched bench.
#
# For each number of concurrent requests it runs llama-batched-bench and
# core-drive side by side on the same model, prompt length, generation length
# and thread count, a few times each in alternation, keeps the best figure of
# each, and prints the ratio core-drive / llama-batched-bench.
#
# llama-batched-bench reports S_TG: generated tokens per second over its decode
# steps of B rows. core-drive reports the same over its batches made only of B
# decode rows, each timed from the previous batch's answer to its own answer,
# so the scheduler's hand-over, event delivery and sampling are included.
#
#   bench_engine.sh [--core-drive PATH] [--llama-bin DIR] [--model GGUF]
#                   [--threads N] [--npl "1 4 8 16"] [--pp 64] [--tg 128] [--reps 3]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

CORE_DRIVE="${CORE_DRIVE:-}"
LLAMA_BIN="${LLAMA_BIN_DIR:-}"
MODEL="${MODEL:-}"
THREADS=8
NPL="1 4 8 16"
PP=64
TG=128
REPS=3
while [ $# -gt 0 ]; do
  case "$1" in
    --core-drive) CORE_DRIVE="$2"; shift 2 ;;
    --llama-bin)  LLAMA_BIN="$2"; shift 2 ;;
    --model)      MODEL="$2"; shift 2 ;;
    --threads)    THREADS="$2"; shift 2 ;;
    --npl)        NPL="$2"; shift 2 ;;
    --pp)         PP="$2"; shift 2 ;;
    --tg)         TG="$2"; shift 2 ;;
    --reps)       REPS="$2"; shift 2 ;;
    -h|--help)    sed -n '2,17p' "$0"; exit 0 ;;
    *) echo "bench_engine: unknown option $1" >&2; exit 2 ;;
  esac
done

BUILD="${BUILD_DIR:-$ROOT/build}"
[ -n "$CORE_DRIVE" ] || CORE_DRIVE="$BUILD/tools/core-drive/core-drive"
if [ -z "$LLAMA_BIN" ] && [ -f "$BUILD/CMakeCache.txt" ]; then
  LLAMA_BIN="$(sed -n 's/^LLAMA_ROOT:[A-Z]*=//p' "$BUILD/CMakeCache.txt")/build/bin"
fi
BATCHED="$LLAMA_BIN/llama-batched-bench"
[ -n "$MODEL" ] || MODEL="$(BUILD_DIR="$BUILD" bash "$ROOT/scripts/demo-model.sh" | tail -n 1)"
for f in "$CORE_DRIVE" "$BATCHED" "$MODEL"; do
  [ -e "$f" ] || { echo "bench_engine: not found: $f" >&2; exit 1; }
done

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
# Context per sequence: the prompt and the generation, in whole 256-cell steps
# (both programs then hold the same cache: one stream of this size per sequence).
CTX_PER_SEQ=$(( (PP + TG + 255) / 256 * 256 ))

# n requests of PP token ids each (distinct prompts), greedy, TG tokens.
make_requests() {
  local n="$1" out="$2"
  awk -v n="$n" -v pp="$PP" -v tg="$TG" 'BEGIN {
    printf "[";
    for (r = 0; r < n; r++) {
      printf "%s{\"tokens\":[", (r ? "," : "");
      for (i = 0; i < pp; i++) printf "%s%d", (i ? "," : ""), 1000 + (r * 7919 + i * 104729) % 90000;
      printf "],\"max_tokens\":%d,\"temperature\":0}", tg;
    }
    printf "]\n";
  }' > "$out"
}

# S_TG of llama-batched-bench for one batch size.
run_batched() {
  local npl="$1"
  "$BATCHED" -m "$MODEL" -npp "$PP" -ntg "$TG" -npl "$npl" -t "$THREADS" -tb "$THREADS" \
      -c $(( CTX_PER_SEQ * npl )) 2>/dev/null |
    awk -F'|' -v b="$npl" '$4 + 0 == b && $2 + 0 > 0 { gsub(/ /, "", $9); print $9 }'
}

# Decode tok/s of core-drive over its batches of npl decode rows.
run_core() {
  local npl="$1" req="$WORK/req-$1.json"
  [ -f "$req" ] || make_requests "$npl" "$req"
  "$CORE_DRIVE" -m "$MODEL" -r "$req" -np "$npl" -c "$CTX_PER_SEQ" -t "$THREADS" -tb "$THREADS" --stats \
      2>"$WORK/core.err" >/dev/null || { tail -n 5 "$WORK/core.err" >&2; return 1; }
  grep -o "\"$npl\":{[^}]*}" "$WORK/core.err" | sed -n 's/.*"tok_per_s":\([0-9.eE+-]*\).*/\1/p' | head -n 1
}

max_of() { printf '%s\n' "$@" | awk 'NF { if ($1 > m) m = $1 } END { printf "%.2f", m }'; }

echo "model: $MODEL"
echo "prompt $PP tokens, $TG generated, $THREADS threads, best of $REPS runs each (alternating)"
printf '%-6s %18s %18s %8s\n' "npl" "batched-bench t/s" "core-drive t/s" "ratio"
for npl in $NPL; do
  bb=(); cd_=()
  for ((r = 0; r < REPS; r++)); do
    bb+=("$(run_batched "$npl")")
    cd_+=("$(run_core "$npl")")
  done
  b="$(max_of "${bb[@]}")"
  c="$(max_of "${cd_[@]}")"
  ratio="$(awk -v b="$b" -v c="$c" 'BEGIN { if (b > 0) printf "%.3f", c / b; else print "n/a" }')"
  printf '%-6s %18s %18s %8s\n' "$npl" "$b" "$c" "$ratio"
done
