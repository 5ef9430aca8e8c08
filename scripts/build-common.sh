# Sourced by run.sh and test.sh: the llama.cpp cache and the Release build.
# Sets ROOT, JOBS, BUILD and LLAMA_ROOT, and the compiler cache's settings.
# Each step prints one line; the build's own output goes to <build>/setup.log,
# named (with its tail) when a step fails.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
JOBS="${JOBS:-$(nproc)}"
BUILD="${BUILD_DIR:-$ROOT/build}"
LLAMA_ROOT="$(bash scripts/deps.sh | tail -n 1)"

# The compiler cache (when installed) lives in the user's cache folder and
# serves every checkout of this tree: paths below the checkout are hashed
# relative to it, and the working folder is left out of the hash.
export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ccache}"
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-8G}"

# setup_step LOG "what" command...: one line, the command's output to LOG.
setup_step() {
  local log="$1" what="$2" t0=$SECONDS
  shift 2
  echo "[setup] $what ..." >&2
  if ! "$@" >>"$log" 2>&1; then
    echo "[setup] failed: $what (full output in $log)" >&2
    tail -n 30 "$log" >&2
    exit 1
  fi
  echo "[setup] $what: done in $((SECONDS - t0)) s" >&2
}

# configure_and_build DIR [cmake options...] -- [build options...]
configure_and_build() {
  local dir="$1"; shift
  local conf=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do conf+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  local gen=()
  command -v ninja >/dev/null && [ ! -f "$dir/Makefile" ] && gen=(-G Ninja)
  mkdir -p "$dir"
  local log="$dir/setup.log"
  : >"$log"
  setup_step "$log" "configuring the build in $dir" \
    cmake "${gen[@]}" -S . -B "$dir" -DLLAMA_ROOT="$LLAMA_ROOT" "${conf[@]}"
  setup_step "$log" "building with $JOBS jobs" cmake --build "$dir" -j "$JOBS" "$@"
}

configure_and_build "$BUILD" -DCMAKE_BUILD_TYPE=Release
