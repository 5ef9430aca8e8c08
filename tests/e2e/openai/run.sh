#!/usr/bin/env bash
# ctest driver of the openai client test: installs the pinned client into
# WORK (npm ci from the lock file), then runs the test against the server.
# Exit code 77 (skipped) when the client cannot be installed; under CI, 1.
#   run.sh <source dir> <work dir> <vantrel-serve> <model.gguf> [projector.gguf]
set -u
src=$1 work=$2 server=$3 model=$4 projector=${5:-}
. "$src/../clients_missing.sh"

install_clients "$src" "$work" "openai client" "$src/openai_e2e.mjs"
exec node openai_e2e.mjs "$server" "$model" ${projector:+"$projector"}
