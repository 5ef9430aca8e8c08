#!/usr/bin/env bash
# Sets everything up and starts vantrel-serve. With no model given it serves
# the generated demo model (random weights: its answers are noise).
#   scripts/run.sh [model.gguf] [more vantrel-serve options]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/build-common.sh"

MODEL="${1:-}"
[ $# -gt 0 ] && shift
if [ -z "$MODEL" ]; then
  MODEL="$(BUILD_DIR="$BUILD" bash scripts/demo-model.sh | tail -n 1)"
fi

if [ -x "$BUILD/tools/serve/vantrel-serve" ]; then
  exec "$BUILD/tools/serve/vantrel-serve" -m "$MODEL" --host 127.0.0.1 --port "${PORT:-8080}" "$@"
fi
echo "built: $(ls "$BUILD"/tools/*/ 2>/dev/null | tr '\n' ' ')"
echo "vantrel-serve is not built yet; model ready at $MODEL"
