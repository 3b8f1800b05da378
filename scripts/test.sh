#!/usr/bin/env bash
# Sets up everything and runs the whole test suite: bash scripts/test.sh [pytest args]
# (arguments that name tests, files or node ids, run those alone)
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$ROOT"
prepare_venv test,llm
build_package build/test "${TEST_OPTIONS[@]}"
echo "== tests"
pytest_args "$@"
"$PY" -X dev -m pytest -c "$ROOT/pyproject.toml" --rootdir "$ROOT" "${PYTEST_ARGS[@]}"
