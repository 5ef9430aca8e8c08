# Sourced by run.sh and test.sh: the llama.cpp cache and the Release build.
# Sets ROOT, JOBS, BUILD and LLAMA_ROOT. Each step prints one line; the
# build's own output goes to $BUILD/setup.log, named (with its tail) when a
# step fails.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
JOBS="${JOBS:-$(nproc)}"
BUILD="${BUILD_DIR:-$ROOT/build}"
LLAMA_ROOT="$(bash scripts/deps.sh | tail -n 1)"
mkdir -p "$BUILD"
SETUP_LOG="$BUILD/setup.log"
: >"$SETUP_LOG"

# setup_step "what" command...: one line, the command's output to the log.
setup_step() {
  local what="$1" t0=$SECONDS
  shift
  echo "[setup] $what ..." >&2
  if ! "$@" >>"$SETUP_LOG" 2>&1; then
    echo "[setup] failed: $what (full output in $SETUP_LOG)" >&2
    tail -n 30 "$SETUP_LOG" >&2
    exit 1
  fi
  echo "[setup] $what: done in $((SECONDS - t0)) s" >&2
}

setup_step "configuring the build in $BUILD" \
  cmake -S . -B "$BUILD" -DLLAMA_ROOT="$LLAMA_ROOT" -DCMAKE_BUILD_TYPE=Release
setup_step "building with $JOBS jobs" cmake --build "$BUILD" -j "$JOBS"
