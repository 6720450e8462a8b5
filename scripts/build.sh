#!/usr/bin/env bash
# The main job: installs dependencies (when missing), builds the library, the
# Python module and the sample-recording tool into build/, generates a small
# sample recording with ground truth and replays it from Python
# (wrappers/oak/python/examples/replay_sample.py): tracking status, trajectory
# error, processing speed, and the trajectory as a TUM file and a PNG plot in
# build/main_job/.
#
# scripts/test.sh sets KELVARO_WITH_TESTS=ON (tests and benchmarks too) and
# KELVARO_RUN_MAIN_JOB=OFF.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install_deps.sh
BUILD_DIR=${KELVARO_BUILD_DIR:-build}
JOBS=${KELVARO_JOBS:-$(nproc)}
WITH_TESTS=${KELVARO_WITH_TESTS:-OFF}
RUN_MAIN_JOB=${KELVARO_RUN_MAIN_JOB:-ON}
PYTHON="$PWD/.venv/bin/python"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKELVARO_BUILD_TESTS="$WITH_TESTS" -DKELVARO_BUILD_BENCHMARKS="$WITH_TESTS" \
  -DKELVARO_BUILD_PYTHON=ON -DKELVARO_BUILD_TOOLS=ON \
  -DPython3_EXECUTABLE="$PYTHON" >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"

if [ "$RUN_MAIN_JOB" = ON ]; then
  RECORDING="$BUILD_DIR/sample_recording"
  echo "== Generating the sample recording in $RECORDING"
  "$BUILD_DIR/tools/kelvaro_sample_recording" --output "$RECORDING" --cameras stereo --duration 8
  echo "== Replaying it from Python"
  PYTHONPATH="$PWD/$BUILD_DIR/python${PYTHONPATH:+:$PYTHONPATH}" "$PYTHON" \
    wrappers/oak/python/examples/replay_sample.py "$RECORDING" --output-dir "$BUILD_DIR/main_job"
fi
