#!/usr/bin/env bash
# Training throughput and memory of pelloq's two trainers that run here: the
# LoRA trainer (pelloq train --forward-only: two forward passes per step) and
# the whole-model trainer (pelloq train-full: ggml-opt, one forward and
# backward pass per step).
#
# Each trainer runs on the same text for several epoch counts. Steps per
# second come from the difference between the longest and the shortest run
# (steps and wall time), so model loading and start-up cancel out. Peak
# resident memory (GNU time's maximum RSS) is reported per run: it must not
# grow with the number of epochs.
#
#   bench_train.sh [--pelloq PATH] [--model GGUF] [--seq-len 64] [--epochs "1 2 4"]
#                  [--tokens 2000]
# The default model is the dense test fixture of the build (F32 weights with
# F16 embeddings). The LoRA trainer takes it as it is; the whole-model
# trainer trains every weight and takes F32 only, so it gets an F32 copy
# (llama-quantize of the dependency build).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build}"
PELLOQ="$BUILD/tools/runner/pelloq"
MODEL="$BUILD/fixtures/dense.gguf"
SEQ=64
EPOCHS="1 2 4"
TOKENS=2000
while [ $# -gt 0 ]; do
  case "$1" in
    --pelloq)  PELLOQ="$2"; shift 2 ;;
    --model)   MODEL="$2"; shift 2 ;;
    --seq-len) SEQ="$2"; shift 2 ;;
    --epochs)  EPOCHS="$2"; shift 2 ;;
    --tokens)  TOKENS="$2"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 1 ;;
  esac
done
[ -x "$PELLOQ" ] || { echo "no pelloq at $PELLOQ (build the pelloq target)" >&2; exit 1; }
[ -f "$MODEL" ] || { echo "no model at $MODEL (run make-fixtures --out $BUILD/fixtures)" >&2; exit 1; }

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
LLAMA_ROOT="$(sed -n 's/^LLAMA_ROOT:[A-Z]*=//p' "$BUILD/CMakeCache.txt" 2>/dev/null || true)"
QUANTIZE="$LLAMA_ROOT/build/bin/llama-quantize"
[ -x "$QUANTIZE" ] || { echo "no llama-quantize at $QUANTIZE (configure the build first)" >&2; exit 1; }
"$QUANTIZE" "$MODEL" "$WORK/model-f32.gguf" F32 > "$WORK/quantize.log" 2>&1 || {
  echo "making an F32 copy of $MODEL failed:" >&2; tail -5 "$WORK/quantize.log" >&2; exit 1; }
# About one token per word on the qwen2 vocabulary; twelve words a line.
words=(the quick brown fox jumps over lazy dog and then runs away into forest where many trees grow tall river)
: > "$WORK/data.txt"
n=0
while [ $n -lt "$TOKENS" ]; do
  line=""
  for _ in 1 2 3 4 5 6 7 8 9 10 11 12; do line+="${words[RANDOM % ${#words[@]}]} "; done
  echo "$line" >> "$WORK/data.txt"
  n=$((n + 12))
done

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) (shared; figures move with the load)"
echo "model: $MODEL, sequence length $SEQ, about $TOKENS tokens of text"

# run_one NAME EPOCHS ARGS...: prints "epochs steps seconds maxrss_kb"
run_one() {
  local name="$1" e="$2"; shift 2
  /usr/bin/time -f "%e %M" -o "$WORK/time" "$PELLOQ" "$@" --epochs "$e" > /dev/null 2> "$WORK/err" || {
    echo "$name failed:" >&2; tail -5 "$WORK/err" >&2; exit 1; }
  local steps
  if [ "$name" = lora ]; then
    steps=$(sed -n 's/^Training: step=\([0-9]*\),.*/\1/p' "$WORK/err" | tail -1)
  else
    local seqs
    seqs=$(sed -n 's/^train-full: [0-9]* tokens, \([0-9]*\) sequences.*/\1/p' "$WORK/err" | tail -1)
    steps=$((seqs * e))
  fi
  echo "$e $steps $(cat "$WORK/time")"
}

bench() {
  local name="$1"; shift
  local first="" last=""
  echo
  echo "== $name: epochs, steps, wall s, peak RSS MiB"
  for e in $EPOCHS; do
    local r
    r=$(run_one "$name" "$e" "$@")
    read -r ep st secs kb <<< "$r"
    printf "   %3d %6d %8.2f %8.1f\n" "$ep" "$st" "$secs" "$(echo "$kb / 1024" | bc -l)"
    [ -z "$first" ] && first="$st $secs"
    last="$st $secs"
  done
  read -r s0 t0 <<< "$first"
  read -r s1 t1 <<< "$last"
  if [ "$s1" -gt "$s0" ]; then
    printf "   steps/s (difference of the longest and shortest run): %.2f\n" "$(echo "($s1 - $s0) / ($t1 - $t0)" | bc -l)"
  fi
}

bench lora train "$MODEL" --data "$WORK/data.txt" --forward-only --seq-len "$SEQ" --output "$WORK/a.gguf"
bench full train-full "$WORK/model-f32.gguf" --data "$WORK/data.txt" --seq-len "$SEQ" --lr 1e-4 --output "$WORK/m.gguf"
