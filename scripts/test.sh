#!/usr/bin/env bash
# Installs, builds and runs every test (C++ through CTest, Python through
# pytest), then uses the build as an installed package would be used
# (scripts/test_install.sh). Every part runs even when an earlier one fails;
# the exit status is non-zero when any failed.
set -euo pipefail
cd "$(dirname "$0")/.."
KELVARO_WITH_TESTS=ON KELVARO_RUN_MAIN_JOB=OFF bash scripts/build.sh
BUILD_DIR=${KELVARO_BUILD_DIR:-build}
JOBS=${KELVARO_JOBS:-$(nproc)}
status=0
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" || status=1
if compgen -G "tests/python/test_*.py" >/dev/null; then
  # A folder of its own: pytest's shared per-user folder keeps only the
  # newest three runs, so a second run beside this one would delete this
  # one's files while it reads them.
  basetemp=$(mktemp -d "${TMPDIR:-/tmp}/kelvaro-pytest.XXXXXX")
  KELVARO_BUILD_DIR="$BUILD_DIR" PYTHONPATH="$PWD/$BUILD_DIR/python${PYTHONPATH:+:$PYTHONPATH}" \
    .venv/bin/python -m pytest -q --basetemp "$basetemp" tests/python || status=1
  rm -rf "$basetemp"
fi
KELVARO_BUILD_DIR="$BUILD_DIR" KELVARO_WITH_TESTS=ON bash scripts/test_install.sh || status=1
exit $status
