#!/usr/bin/env bash
# Builds with AddressSanitizer + UndefinedBehaviorSanitizer and runs the test
# suite under them: bash scripts/sanitize.sh [pytest args]
# (arguments that name tests, files or node ids, run those alone)
DEFAULT_VENV=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/.venv-asan
# Unstripped, so that sanitizer reports name our functions, files and lines.
export SKBUILD_INSTALL_STRIP=false
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$ROOT"
prepare_venv test
build_package build/asan "${SANITIZE_OPTIONS[@]}"
echo "== tests (sanitizers)"
pytest_args "$@"
ASAN_RT=$(g++ -print-file-name=libasan.so)
UBSAN_RT=$(g++ -print-file-name=libubsan.so)
# Every finding is fatal. LeakSanitizer checks the package's own allocations:
# allocation stacks are cut to the allocating frame (malloc_context_size=2), so
# scripts/lsan.supp can suppress what the interpreter and third-party extension
# modules keep at exit without hiding a block our code allocated and lost.
# The runtime's own tracking of dynamic TLS is off (intercept_tls_get_addr=0):
# it guesses a block's bounds from the 16 bytes before it whenever the block
# starts 16 bytes into a page, which with its own allocator means reading a
# chunk header, and the leak check at exit then scans a bogus range and dies
# ("Tracer caught signal 11"), in whichever process the heap happened to line
# up. The blocks stay reachable through each thread's vector of them, so they
# are still scanned as ordinary heap.
# The instrumented frames are kept on the runtime's fake stack
# (detect_stack_use_after_return=1, which also finds a use of a frame after it
# returned), not on the thread's own stack: a thread the interpreter ends at
# exit is unwound without its frames' epilogues, and their guard zones would
# stay behind on the thread's stack, where the runtime's own check of
# sigaltstack's output (made at every later throw and clean-up) misreads them
# as an overflow.
# Options already in the environment come last and win (e.g. a deeper
# malloc_context_size to see where a reported block came from).
TCT_SANITIZED=1 LD_PRELOAD="$ASAN_RT $UBSAN_RT" PYTHONMALLOC=malloc \
  ASAN_OPTIONS="detect_leaks=1:malloc_context_size=2:abort_on_error=0:intercept_tls_get_addr=0:detect_stack_use_after_return=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
  LSAN_OPTIONS="suppressions=$ROOT/scripts/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}" \
  "$PY" -X dev -m pytest -p no:cacheprovider "${PYTEST_ARGS[@]}"
