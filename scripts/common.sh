# Shared by the scripts: finds CPython 3.13, prepares the project's venv and
# builds the package into it. Sourced, not run. Honors PYTHON (an
# interpreter) and VENV (a folder).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
DEFAULT_VENV=${DEFAULT_VENV:-$ROOT/.venv}
VENV=${VENV:-$DEFAULT_VENV}
mkdir -p "$ROOT/build"

# pip says only what matters here: no version check, no root-user or script-location notes.
# (pip reads the variable of a "--no-..." flag inverted: 0 turns the note off.)
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore PIP_NO_WARN_SCRIPT_LOCATION=0

# Every CMake option of the project, given explicitly for each build so that
# no build inherits another's choices through a CMake cache. The test build
# adds the test-only probe module; the package others use never has it.
TEST_OPTIONS=(TCT_BUILD_PROBE=ON TCT_WERROR=ON TCT_SANITIZE=OFF)
RELEASE_OPTIONS=(TCT_BUILD_PROBE=OFF TCT_WERROR=OFF TCT_SANITIZE=OFF)
SANITIZE_OPTIONS=(TCT_BUILD_PROBE=ON TCT_WERROR=OFF TCT_SANITIZE=ON)

# Succeeds when the interpreter $1 runs and is CPython 3.13.
is_cpython313() {
  "$1" -c 'import sys; sys.exit(not (sys.implementation.name == "cpython" and sys.version_info[:2] == (3, 13)))' \
    >/dev/null 2>&1
}

find_python() {
  if [ -n "${PYTHON:-}" ]; then
    if ! is_cpython313 "$PYTHON"; then
      echo "PYTHON=$PYTHON is not CPython 3.13; the package needs CPython 3.13" >&2
      exit 1
    fi
    echo "$PYTHON"; return
  fi
  if PYENV_VERSION=3.13.0 python3.13 -c '' 2>/dev/null; then
    PYENV_VERSION=3.13.0 python3.13 -c 'import sys; print(sys.executable)'; return
  fi
  local root
  root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
  local cand
  cand=$(ls -d "$root"/versions/3.13*/bin/python3.13 2>/dev/null | sort -V | tail -n 1 || true)
  if [ -n "$cand" ]; then echo "$cand"; return; fi
  if command -v python3.13 >/dev/null 2>&1; then command -v python3.13; return; fi
  echo "CPython 3.13 not found; set PYTHON to its interpreter" >&2
  exit 1
}

# Shows pip's progress, read from its output on stdin, one line per step as
# it comes: each package pip collects (or takes from a file), the build back
# end's phases ("*** Building project with Ninja...") and each step the build
# runs ("[k/N] Building CXX object ..."). Everything else is left to the log.
show_progress() {
  local line
  while IFS= read -r line || [ -n "$line" ]; do
    line=${line%$'\r'}
    case $line in
      "Collecting "* | "Processing "*) echo "   ${line%% (from *}" ;;
      "Installing collected packages: "*) echo "   Installing the collected packages" ;;
      *)
        if [[ $line =~ ^[[:space:]]*(\[[0-9]+/[0-9]+\][[:space:]].*|\*\*\*[[:space:]].*)$ ]]; then
          echo "   ${BASH_REMATCH[1]}"
        fi ;;
    esac
  done
  return 0
}

# `pip ARGS...` in the venv, its progress shown as it comes (show_progress).
# Everything pip prints (the machine's configuration warnings included) goes
# to a log, shown in full when pip fails. Unbuffered, so that pip and the
# build back end hand each line on at once.
pip_logged() {
  # The project's venv logs to build/pip.log, another venv to a log of its own
  # (CI sets up the test and the sanitizer venvs side by side).
  local log="$ROOT/build/pip.log"
  [ "$VENV" = "$ROOT/.venv" ] || log="$ROOT/build/pip-$(basename "$VENV").log"
  # Ctrl-C reaches pip and this script alike: the trap notes it (bash runs it
  # once the pipeline has ended), and an interrupted pip is reported as such,
  # not as a failure with its log.
  local interrupted=0 status=0
  trap 'interrupted=1' INT
  PYTHONUNBUFFERED=1 "$PY" -m pip "$@" --no-warn-script-location 2>&1 | tee "$log" | show_progress || status=$?
  trap - INT
  if [ "$interrupted" = 1 ] || [ "$status" -ge 128 ]; then
    echo "pip $1 interrupted" >&2
    exit 130
  fi
  if [ "$status" != 0 ]; then
    cat "$log" >&2
    echo "pip $1 failed (output above, also in $log)" >&2
    exit 1
  fi
}

# Takes the venv for this script until it ends: the scripts that use one
# venv take turns (each installs its own build of the package there, which
# would change the package under a test run or an example), and one that has
# to wait says so. An exclusive flock on "$VENV.lock", beside the venv (a
# venv made anew is removed whole), through a descriptor this shell keeps
# open: the lock goes when the script and what it started have ended. Other
# venvs are not held up (CI runs the tests and the sanitizer run side by side).
lock_venv() {
  mkdir -p "$(dirname "$VENV")"
  exec {TCT_VENV_LOCK}>>"$VENV.lock"
  if ! flock -n "$TCT_VENV_LOCK"; then
    echo "== waiting for another script using $VENV to end"
    flock "$TCT_VENV_LOCK"
  fi
}

# Creates the venv (once) and installs the build tools and the package's
# dependencies with the given extras, again only when pyproject.toml or a
# script changed since the last time (a stamp in the venv keeps the hash).
# The venv is this script's from here on (lock_venv).
prepare_venv() {
  local extras=${1:-}
  lock_venv
  echo "== venv ($VENV)"
  # A venv left by another interpreter (or one whose interpreter is gone) is
  # made anew: nothing installed in it fits CPython 3.13.
  if [ -e "$VENV" ] && ! is_cpython313 "$VENV/bin/python"; then
    echo "== $VENV is not a CPython 3.13 venv: making it anew"
    rm -rf "$VENV"
  fi
  if [ ! -x "$VENV/bin/python" ]; then
    local python
    python=$(find_python)
    "$python" -m venv "$VENV"
  fi
  PY="$VENV/bin/python"
  local stamp="$VENV/.tct-setup-${extras:-none}"
  local key
  key=$(cat "$ROOT/pyproject.toml" "$ROOT"/scripts/*.sh | sha256sum | cut -d' ' -f1)
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$key" ]; then return; fi
  rm -f "$stamp"
  echo "== installing pip and the build tools"
  pip_logged install -U pip
  pip_logged install "scikit-build-core>=0.10" cmake ninja
  if [ -n "$extras" ]; then
    # The package's own dependencies and extras, without building it yet.
    "$PY" - "$ROOT/pyproject.toml" "$extras" > "$VENV/.tct-requirements.txt" <<'PYEOF'
import sys, tomllib
data = tomllib.load(open(sys.argv[1], "rb"))["project"]
reqs = list(data["dependencies"])
for extra in filter(None, sys.argv[2].split(",")):
    reqs += data["optional-dependencies"][extra]
print("\n".join(reqs))
PYEOF
    echo "== installing the package's dependencies (extras: $extras)"
    pip_logged install -r "$VENV/.tct-requirements.txt"
  fi
  echo "$key" > "$stamp"
}

# Builds the package from source (incremental: each kind of build keeps its
# own folder) and installs it into the venv, replacing what was there:
# build_package BUILD_DIR OPTION=VALUE...
# The build folder is the venv's own: BUILD_DIR for the script's own venv,
# BUILD_DIR-<venv name>-<hash of its path> for any other, so that runs on
# two venvs (which the venv lock lets run at once) never build in one folder.
build_package() {
  local build_dir=$1
  shift
  if [ "$VENV" != "$DEFAULT_VENV" ]; then
    build_dir="$build_dir-$(basename "$VENV")-$(printf '%s' "$VENV" | sha256sum | cut -c1-8)"
  fi
  echo "== build ($build_dir: $*)"
  local defines=()
  for d in "$@"; do defines+=(-C "cmake.define.$d"); done
  # -v: pip hands on the build's own output, whose steps show_progress shows.
  pip_logged install -v --no-build-isolation --no-deps -C build-dir="$build_dir" "${defines[@]}" "$ROOT"
}

# The pytest arguments of a script's command line, in PYTEST_ARGS: the
# arguments as given, followed by the whole suite (tests/) unless one of them
# names tests itself (a file or folder, or a test's node id "path::name").
pytest_args() {
  PYTEST_ARGS=("$@")
  local arg skip=0
  for arg in "$@"; do
    if [ "$skip" = 1 ]; then skip=0; continue; fi
    case $arg in
      # The options whose value is the next argument (that value names no tests).
      -k | -m | -p | -c | -o | -W | --deselect | --ignore | --ignore-glob | --rootdir | --confcutdir | --basetemp)
        skip=1 ;;
      -*) ;;
      *) if [ -e "${arg%%::*}" ]; then return; fi ;;
    esac
  done
  PYTEST_ARGS+=("$ROOT/tests")
}
