#!/usr/bin/env bash
# Installs dependencies (when missing), configures and builds into build/.
# The main job builds the library alone; scripts/test.sh sets KELVARO_WITH_TESTS=ON
# to add the tests and benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install_deps.sh
BUILD_DIR=${KELVARO_BUILD_DIR:-build}
JOBS=${KELVARO_JOBS:-$(nproc)}
WITH_TESTS=${KELVARO_WITH_TESTS:-OFF}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKELVARO_BUILD_TESTS="$WITH_TESTS" -DKELVARO_BUILD_BENCHMARKS="$WITH_TESTS" \
  -DPython3_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"
