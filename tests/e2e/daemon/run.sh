#!/usr/bin/env bash
# ctest driver of the daemon client test: installs the pinned ollama and openai
# clients into WORK (npm ci from the lock file), then runs the test.
# Exit code 77 (skipped) when the clients cannot be installed; under CI, 1.
#   run.sh <source dir> <work dir> <pelloq> <model.gguf>
set -u
src=$1 work=$2 pelloq=$3 model=$4
. "$src/../clients_missing.sh"

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  clients_missing "node/npm not installed; the daemon client test needs them"
fi
mkdir -p "$work"
cp "$src/package.json" "$src/package-lock.json" "$src/daemon_e2e.mjs" "$work/"
cd "$work" || exit 1
if ! timeout 300 npm ci --prefer-offline --ignore-scripts --no-audit --no-fund >npm.log 2>&1; then
  tail -5 npm.log >&2
  clients_missing "npm ci could not install the pinned clients (registry unreachable?)"
fi
exec node daemon_e2e.mjs "$pelloq" "$model"
