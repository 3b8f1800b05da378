#!/usr/bin/env bash
# Sets up everything and runs the whole test suite: bash scripts/test.sh [pytest args]
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$ROOT"
mkdir -p build
prepare_venv test,llm
build_package build/release TCT_BUILD_PROBE=ON TCT_WERROR=ON
cd "$ROOT"
set +e
"$PY" -X dev -m pytest -c "$ROOT/pyproject.toml" --rootdir "$ROOT" "$@" "$ROOT/tests"
rc=$?
set -e
# pytest's "no tests collected" is a failure here.
exit $rc
