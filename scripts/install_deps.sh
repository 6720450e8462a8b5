#!/usr/bin/env bash
# Installs every system and Python dependency of the project. Safe to run again:
# it only calls apt-get / pip when something is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

# What each is for is listed in the README's "Dependencies".
APT_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  libeigen3-dev libopencv-dev libceres-dev libabsl-dev
  nlohmann-json3-dev libyaml-cpp-dev pybind11-dev libcereal-dev
  libapriltag-dev libopengv-dev liblodepng-dev libpng-dev zlib1g-dev
  libnanoflann-dev
  ffmpeg libgtest-dev libgmock-dev libbenchmark-dev
  python3-dev python3-venv
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Project virtual environment for the Python module, its tests and the main
# job's trajectory plot and error (evo), and an outside reader of the map's
# point cloud exports (trimesh).
VENV=.venv
if [ ! -x "$VENV/bin/python" ]; then
  python3 -m venv "$VENV"
fi
if ! "$VENV/bin/python" -c "import numpy, pytest, depthai, matplotlib, evo, trimesh, scikit_build_core" >/dev/null 2>&1; then
  "$VENV/bin/python" -m pip install -q --upgrade pip
  "$VENV/bin/python" -m pip install -q "numpy" "pytest" "depthai>=2.22,<3" "matplotlib" "evo" "trimesh" "scikit-build-core>=0.10"
fi
