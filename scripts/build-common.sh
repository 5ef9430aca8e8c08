# Sourced by run.sh and test.sh: the llama.cpp cache and the Release build.
# Sets ROOT, JOBS, BUILD and LLAMA_ROOT.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
JOBS="${JOBS:-$(nproc)}"
BUILD="${BUILD_DIR:-$ROOT/build}"
LLAMA_ROOT="$(bash scripts/deps.sh | tail -n 1)"
cmake -S . -B "$BUILD" -DLLAMA_ROOT="$LLAMA_ROOT" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j "$JOBS"
