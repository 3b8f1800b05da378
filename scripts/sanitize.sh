#!/usr/bin/env bash
# Builds with AddressSanitizer + UndefinedBehaviorSanitizer and runs the test
# suite under them: bash scripts/sanitize.sh [pytest args]
VENV=${VENV:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/.venv-asan}
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$ROOT"
prepare_venv test
build_package build/asan "${SANITIZE_OPTIONS[@]}"
echo "== tests (sanitizers)"
ASAN_RT=$(g++ -print-file-name=libasan.so)
UBSAN_RT=$(g++ -print-file-name=libubsan.so)
# Leak reports cover the whole interpreter, not our code: off; the rest is fatal.
LD_PRELOAD="$ASAN_RT $UBSAN_RT" PYTHONMALLOC=malloc \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$PY" -X dev -m pytest -p no:cacheprovider "$@" "$ROOT/tests"
