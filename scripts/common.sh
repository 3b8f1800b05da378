# Shared by the scripts: finds CPython 3.13 and prepares the project's venv.
# Sourced, not run. Honors PYTHON (an interpreter) and VENV (a folder).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VENV=${VENV:-$ROOT/.venv}

find_python() {
  if [ -n "${PYTHON:-}" ]; then echo "$PYTHON"; return; fi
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

# Creates the venv (once) and installs the build tools and the given extras.
prepare_venv() {
  local extras=${1:-}
  if [ ! -x "$VENV/bin/python" ]; then
    "$(find_python)" -m venv "$VENV"
  fi
  PY="$VENV/bin/python"
  "$PY" -m pip install -q --disable-pip-version-check -U pip
  "$PY" -m pip install -q --disable-pip-version-check "scikit-build-core>=0.10" cmake ninja
  if [ -n "$extras" ]; then
    # The package's own dependencies and extras, without building it yet.
    "$PY" - "$ROOT/pyproject.toml" "$extras" > "$ROOT/build/requirements.txt" <<'PYEOF'
import sys, tomllib
data = tomllib.load(open(sys.argv[1], "rb"))["project"]
reqs = list(data["dependencies"])
for extra in filter(None, sys.argv[2].split(",")):
    reqs += data["optional-dependencies"][extra]
print("\n".join(reqs))
PYEOF
    "$PY" -m pip install -q --disable-pip-version-check -r "$ROOT/build/requirements.txt"
  fi
}

# Builds the package from source (incremental build folder) and installs it:
# build_package BUILD_DIR [CMAKE_VAR=VALUE ...]
build_package() {
  local build_dir=${1:-build/release}
  shift || true
  local defines=()
  for d in "$@"; do defines+=(-C "cmake.define.$d"); done
  "$PY" -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
    -C build-dir="$build_dir" "${defines[@]}" "$ROOT"
}
