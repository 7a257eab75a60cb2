#!/usr/bin/env bash
# pip as a Python user runs it, offline: for each interpreter given, a fresh
# virtual environment, `pip wheel` and `pip install` of the source tree (the
# project's own build backend, no package index), then the installed package
# reads 1.25 V from a simulated board with the wheel's own drivers and
# simulator. An interpreter without NumPy must refuse the import and say that
# NumPy is needed; it is then given Debian's NumPy (built for the same CPython
# ABI) and must read the board too.
#   pip_install.sh SOURCE PYTHON...
set -euo pipefail
src=$(cd "${1:?source tree}" && pwd)
shift
[ $# -gt 0 ] || { echo "pip_install.sh: no interpreter given" >&2; exit 2; }
work=$(mktemp -d)
export VANTREL_NAMESPACE=pip$$ XDG_RUNTIME_DIR=$work/run PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1
export PYTHONDONTWRITEBYTECODE=1 PIP_NO_CACHE_DIR=1 VANTREL_WHEEL_JOBS=${VANTREL_WHEEL_JOBS:-4}
mkdir -m 700 "$XDG_RUNTIME_DIR"
# VANTREL_PIP_BUILD_DIR and VANTREL_PIP_CMAKE_ARGS: where the wheel builds and
# what CMake gets besides the backend's own settings (./run test gives the main
# build's flags and a folder beside it, so that ccache serves its objects).
build=${VANTREL_PIP_BUILD_DIR:-$work/build}
rm -rf "$build" "$build-stage"
trap 'rm -rf "$work" "$build" "$build-stage"' EXIT
# pip install passes no --config-settings on (pip 23.0): the backend's
# variables carry the same to both commands.
export VANTREL_WHEEL_BUILD_DIR=$build VANTREL_WHEEL_CMAKE_ARGS=${VANTREL_PIP_CMAKE_ARGS:-}
fail() { echo "FAIL: $*"; exit 1; }

read_board='
import vantrel
sim = vantrel.sim.start("tavix")
try:
    sim.constant(0, 0, 1.25)
    print("VERSION", vantrel.__version__)
    print("SIM", vantrel.sim.executable())
    print("VOLTS %.3f" % vantrel.Board("tavix", 0).read(0))
finally:
    sim.stop()
'

n=0
for py in "$@"; do
  n=$((n + 1))
  env=$work/venv$n
  version=$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  has_numpy=1
  "$py" -c 'import numpy' 2>/dev/null || has_numpy=0
  # Debian's interpreter keeps its NumPy (python3-numpy) through the system's packages.
  "$py" -m venv $([ $has_numpy = 1 ] && echo --system-site-packages) "$env"
  # One build folder for every command and interpreter: after the first full
  # build the others only rebuild the extension and relink what changed.
  # (--config-settings reaches the backend from pip wheel only.)
  settings=(--no-build-isolation --no-index --config-settings "build-dir=$build")
  (cd "$work" && "$env/bin/pip" wheel -q --no-deps -w "$work/wheels$n" "${settings[@]}" "$src") ||
    fail "$py: pip wheel"
  wheel=$(ls "$work/wheels$n"/vantrel-*.whl)
  "$py" -m zipfile -l "$wheel" >"$work/list$n"
  for f in vantrel/__init__.py vantrel/_vantrel.cpython- vantrel/.libs/libtavix.so. vantrel/bin/vantrel-sim; do
    grep -q "$f" "$work/list$n" || fail "$py: the wheel has no $f"
  done
  # Offline, NumPy (the package's one requirement) is either there already or
  # nowhere to be had: no resolving.
  (cd "$work" && "$env/bin/pip" install -q --no-deps "${settings[@]}" "$src") || fail "$py: pip install"
  echo "ok: $py ($version): pip wheel ($(basename "$wheel")) and pip install"

  if [ $has_numpy = 0 ]; then
    out=$(cd "$work" && "$env/bin/python" -c 'import vantrel' 2>&1) && fail "$py: imported without NumPy"
    grep -q "vantrel needs NumPy" <<<"$out" || fail "$py: without NumPy the import said: $out"
    echo "ok: $py without NumPy: the import says that NumPy is needed"
    numpy=$(/usr/bin/python3 -c 'import numpy, os; print(os.path.dirname(numpy.__file__))' 2>/dev/null) ||
      { echo "skip: no Debian NumPy to lend to $py"; continue; }
    site=$("$env/bin/python" -c 'import sysconfig; print(sysconfig.get_path("platlib"))')
    mkdir -p "$work/numpy$n" && ln -s "$numpy" "$work/numpy$n/numpy"
    echo "$work/numpy$n" >"$site/debian-numpy.pth"
  fi
  out=$(cd "$work" && "$env/bin/python" -c "$read_board" 2>&1) || fail "$py: $out"
  grep -q "^VOLTS 1.250$" <<<"$out" || fail "$py: the installed package did not read 1.25 V: $out"
  grep -q "^VERSION $(sed -n 's/^project(vantrel VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")$" <<<"$out" ||
    fail "$py: vantrel.__version__: $out"
  grep -q "^SIM $env/" <<<"$out" || fail "$py: the simulator is not the wheel's: $out"
  echo "ok: $py: the installed package reads 1.25 V from its own simulator and drivers"
done
echo "pip install test: all passed"
