#!/usr/bin/env bash
# Sets up everything and runs the package's main roads offline: bash scripts/example.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$ROOT"
prepare_venv test
build_package build/release "${RELEASE_OPTIONS[@]}"
echo "== example"
cd "$ROOT/examples"
"$PY" -X dev "$ROOT/examples/main.py"
