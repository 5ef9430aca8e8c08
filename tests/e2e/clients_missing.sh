# Sourced by the client tests' drivers (run.sh in each folder).
#
# clients_missing TEXT: the npm clients are not there. A developer's machine
# may lack node or the registry, so the test is skipped (77); under CI (CI set
# and not empty) the clients belong to the run, so it fails instead of passing
# as skipped.
clients_missing() {
  if [ -n "${CI:-}" ]; then
    echo "FAIL: $* (CI is set: the clients must be installed)" >&2
    exit 1
  fi
  echo "SKIP: $*" >&2
  exit 77
}

# install_clients SRC WORK WHAT FILE...: copies SRC's package.json and
# package-lock.json and the FILEs into WORK, installs the pinned clients there
# (npm ci from the lock file) and enters WORK. WHAT names the test in the
# messages of clients_missing.
install_clients() {
  local src=$1 work=$2 what=$3
  shift 3
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    clients_missing "node/npm not installed; the $what test needs them"
  fi
  mkdir -p "$work" || exit 1
  cp "$src/package.json" "$src/package-lock.json" "$@" "$work/" || exit 1
  cd "$work" || exit 1
  if ! timeout 300 npm ci --prefer-offline --ignore-scripts --no-audit --no-fund >npm.log 2>&1; then
    tail -5 npm.log >&2
    clients_missing "npm ci could not install the pinned clients of the $what test (registry unreachable?)"
  fi
}
