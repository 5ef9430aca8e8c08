#!/usr/bin/env bash
# ctest driver of the openai client test: installs the pinned client into
# WORK (npm ci from the lock file), then runs the test against the server.
# Exit code 77 (skipped) when the client cannot be installed; under CI, 1.
#   run.sh <source dir> <work dir> <vantrel-serve> <model.gguf> [projector.gguf]
set -u
src=$1 work=$2 server=$3 model=$4 projector=${5:-}
. "$src/../clients_missing.sh"

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  clients_missing "node/npm not installed; the openai client test needs them"
fi
mkdir -p "$work"
cp "$src/package.json" "$src/package-lock.json" "$src/openai_e2e.mjs" "$work/"
cd "$work" || exit 1
if ! timeout 300 npm ci --prefer-offline --ignore-scripts --no-audit --no-fund >npm.log 2>&1; then
  tail -5 npm.log >&2
  clients_missing "npm ci could not install the pinned openai client (registry unreachable?)"
fi
exec node openai_e2e.mjs "$server" "$model" ${projector:+"$projector"}
