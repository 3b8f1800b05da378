#!/usr/bin/env bash
# Sets up everything and runs the whole test suite: bash scripts/test.sh [pytest args]
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$ROOT"
prepare_venv test,llm
build_package build/test "${TEST_OPTIONS[@]}"
echo "== tests"
"$PY" -X dev -m pytest -c "$ROOT/pyproject.toml" --rootdir "$ROOT" "$@" "$ROOT/tests"
