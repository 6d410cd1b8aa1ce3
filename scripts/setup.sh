#!/usr/bin/env bash
# Sets a machine up from nothing and builds the package in place; idempotent and quick when all is there.
#   scripts/setup.sh            CPython 3.11, venv at .venv
#   scripts/setup.sh 3.13       CPython 3.13, venv at .venv313
# Both get every dependency, PyTorch included. With BRIMLET_GPU=1 the environment gets the real GPU libraries
# (requirements/cuda12.txt: CuPy, ONNX Runtime's CUDA build, TensorRT 10, nvImageCodec) instead of the CPU build of
# ONNX Runtime, for a machine with an NVIDIA GPU and a CUDA 12 driver.
set -euo pipefail
cd "$(dirname "$0")/.."
leg=${1:-3.11}
if [ "$leg" = 3.11 ]; then venv=.venv; else venv=.venv${leg/./}; fi
if [ "${BRIMLET_GPU:-}" = 1 ]; then kind=cuda12; else kind=cpu; fi
req=requirements/$kind.txt

py=""
for cand in "python$leg" "$HOME"/.pyenv/versions/"$leg"*/bin/python"$leg"; do
  if "$cand" -c 'import sys' >/dev/null 2>&1; then py=$(command -v "$cand"); break; fi
done
if [ -z "$py" ]; then
  echo "python$leg is not on this machine" >&2
  exit 3
fi

# Debian packages: OpenCV's shared libraries, a virtual display and a key sender for the window tests.
debs=(libgl1 libglib2.0-0 xvfb xdotool x11-utils imagemagick)
missing=()
for p in "${debs[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# The environment lives outside the clone, keyed by the dependency lists, so repeated runs reuse it.
key=$(cat requirements/*.txt | sha256sum | cut -c1-16)
store=${BRIMLET_VENV_STORE:-$HOME/.cache/brimlet-venvs}/py$leg-$kind-$key
if [ ! -f "$store/.complete" ]; then
  rm -rf "$store"
  "$py" -m venv "$store"
  # pip's own status decides; only its notes about the machine's empty local index folders are left out.
  quiet() { grep -v "is ignored: it is neither" >&2 || true; }
  "$store/bin/python" -m pip install -q --upgrade pip 2> >(quiet)
  "$store/bin/python" -m pip install -q -r "$req" 2> >(quiet)
  "$store/bin/python" -c "import numpy, onnxruntime, cv2, torch, spandrel"
  touch "$store/.complete"
fi
ln -sfn "$store" "$venv"

# Build every extension module in place (next to its package directory).
bdir=build/py$leg
"$venv/bin/cmake" -S . -B "$bdir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DPython_EXECUTABLE="$PWD/$venv/bin/python" -DBRIMLET_INPLACE=ON >/dev/null
"$venv/bin/cmake" --build "$bdir" -j "$(nproc)"
