#!/usr/bin/env bash
# Sets up everything and runs the package's main roads offline: bash scripts/example.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$ROOT"
mkdir -p build
prepare_venv test
build_package build/release
cd "$ROOT/examples"
"$PY" -X dev "$ROOT/examples/main.py"
