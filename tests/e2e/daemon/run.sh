#!/usr/bin/env bash
# ctest driver of the daemon client test: installs the pinned ollama and openai
# clients into WORK (npm ci from the lock file), then runs the test.
# Exit code 77 (skipped) when the clients cannot be installed; under CI, 1.
#   run.sh <source dir> <work dir> <pelloq> <model.gguf>
set -u
src=$1 work=$2 pelloq=$3 model=$4
. "$src/../clients_missing.sh"

install_clients "$src" "$work" "daemon client" "$src/daemon_e2e.mjs"
exec node daemon_e2e.mjs "$pelloq" "$model"
