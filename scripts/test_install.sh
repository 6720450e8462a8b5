#!/usr/bin/env bash
# Uses the build the way other projects and Python users do, from outside the
# repository: installs the C++ package to a temporary prefix and builds and
# runs examples/cpp against it with only find_package(kelvaro); then
# `pip install`s the Python package into a fresh virtual environment (reusing
# the build in $KELVARO_BUILD_DIR, so nothing is compiled twice) and runs the
# README's Python snippet there. Both replay a short generated recording.
#
# Needs a finished build with tools (scripts/build.sh). Called by
# scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
REPO=$PWD
BUILD_DIR=${KELVARO_BUILD_DIR:-build}
JOBS=${KELVARO_JOBS:-$(nproc)}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

echo "== A short recording"
"$BUILD_DIR/tools/kelvaro_sample_recording" --output "$WORK/recording" --cameras stereo --duration 2 >/dev/null

echo "== C++: install to a prefix, build examples/cpp against it"
cmake --install "$BUILD_DIR" --prefix "$WORK/prefix" --component library >/dev/null
cmake -S examples/cpp -B "$WORK/example" -G Ninja -DCMAKE_PREFIX_PATH="$WORK/prefix" >/dev/null
cmake --build "$WORK/example" -j "$JOBS" >/dev/null
(cd "$WORK" && ./example/replay_poses recording --every 30) | tee "$WORK/cpp.txt"
grep -q " TRACKING " "$WORK/cpp.txt"

echo "== Python: pip install into a fresh virtual environment"
python_base=$("$REPO/.venv/bin/python" -c "import sys; print(sys.base_prefix)")
"$python_base/bin/python3" -m venv "$WORK/venv"
"$WORK/venv/bin/python" -m pip install -q numpy "scikit-build-core>=0.10"
# The defines repeat scripts/build.sh's, so the configured build is reused;
# the interpreter and install prefix it had are put back afterwards.
cached() { sed -n "s/^$1:[A-Z]*=//p" "$BUILD_DIR/CMakeCache.txt"; }
saved_python=$(cached Python3_EXECUTABLE)
saved_prefix=$(cached CMAKE_INSTALL_PREFIX)
"$WORK/venv/bin/python" -m pip install -q --no-build-isolation \
  -C build-dir="$BUILD_DIR" -C cmake.build-type=RelWithDebInfo \
  -C cmake.define.KELVARO_BUILD_TESTS="${KELVARO_WITH_TESTS:-ON}" \
  -C cmake.define.KELVARO_BUILD_BENCHMARKS="${KELVARO_WITH_TESTS:-ON}" \
  -C cmake.define.KELVARO_BUILD_TOOLS=ON \
  -C build.tool-args="-j$JOBS" .
cmake -S . -B "$BUILD_DIR" -DPython3_EXECUTABLE="$saved_python" -DCMAKE_INSTALL_PREFIX="$saved_prefix" >/dev/null
# The README's snippet: the first ```python block after its marker line.
"$REPO/.venv/bin/python" - "$REPO/README.md" "$WORK/snippet.py" <<'PY'
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
marker = text.index("<!-- python-snippet -->")
block = re.search(r"```python\n(.*?)```", text[marker:], re.S).group(1)
open(sys.argv[2], "w", encoding="utf-8").write(block)
PY
(cd "$WORK" && "$WORK/venv/bin/python" snippet.py recording) | tee "$WORK/python.txt"
grep -q "TRACKING" "$WORK/python.txt"
echo "== Installed use: passed"
