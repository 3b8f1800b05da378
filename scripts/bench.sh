#!/usr/bin/env bash
# Sets up everything and runs every benchmark: bash scripts/bench.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$ROOT"
prepare_venv test
build_package build/release "${RELEASE_OPTIONS[@]}"
for b in "$ROOT"/benchmarks/bench_*.py; do
  echo "== $(basename "$b")"
  "$PY" "$b"
done
