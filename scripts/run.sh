#!/usr/bin/env bash
# Sets everything up and starts vantrel-serve. With no model given it serves
# the generated demo model (random weights: its answers are noise).
#   scripts/run.sh [model.gguf] [more vantrel-serve options]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/build-common.sh"

# The first argument is the model unless it is an option (scripts/run.sh --port 9000).
MODEL=""
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  MODEL="$1"
  shift
fi
if [ -z "$MODEL" ]; then
  MODEL="$(BUILD_DIR="$BUILD" bash scripts/demo-model.sh | tail -n 1)"
fi

if [ -x "$BUILD/tools/serve/vantrel-serve" ]; then
  exec "$BUILD/tools/serve/vantrel-serve" -m "$MODEL" --host 127.0.0.1 --port "${PORT:-8080}" "$@"
fi
echo "built: $(ls "$BUILD"/tools/*/ 2>/dev/null | tr '\n' ' ')"
echo "vantrel-serve is not built yet; model ready at $MODEL"
