#!/usr/bin/env bash
# Sets up everything and runs every benchmark: bash scripts/bench.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$ROOT"
mkdir -p build
prepare_venv test
build_package build/release
for b in "$ROOT"/benchmarks/bench_*.py; do
  echo "== $(basename "$b")"
  "$PY" "$b"
done
