# Sourced by the client tests' drivers. clients_missing TEXT: the npm clients
# are not there. A developer's machine may lack node or the registry, so the
# test is skipped (77); under CI (CI set and not empty) the clients belong to
# the run, so it fails instead of passing as skipped.
clients_missing() {
  if [ -n "${CI:-}" ]; then
    echo "FAIL: $* (CI is set: the clients must be installed)" >&2
    exit 1
  fi
  echo "SKIP: $*" >&2
  exit 77
}
