# Sourced by run.sh and test.sh: the llama.cpp cache and the Release build.
# Sets ROOT, JOBS, BUILD and LLAMA_ROOT, and the compiler cache's settings.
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


# configure_and_build DIR [cmake options...] -- [build options...]
configure_and_build() {
  local dir="$1"; shift
  local conf=() build=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do conf+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  build=("$@")
  local gen=()
  command -v ninja >/dev/null && [ ! -f "$dir/Makefile" ] && gen=(-G Ninja)
  local t0=$SECONDS
  mkdir -p "$dir"
  echo "[build] configuring $dir"
  cmake "${gen[@]}" -S . -B "$dir" -DLLAMA_ROOT="$LLAMA_ROOT" "${conf[@]}" >"$dir/configure.log" 2>&1 || {
    cat "$dir/configure.log" >&2; return 1; }
  echo "[build] compiling with $JOBS jobs"
  cmake --build "$dir" -j "$JOBS" "${build[@]}"
  echo "[build] $dir built in $((SECONDS - t0)) s"
}

configure_and_build "$BUILD" -DCMAKE_BUILD_TYPE=Release
