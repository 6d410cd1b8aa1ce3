#!/usr/bin/env bash
# Sets a machine up from nothing and builds the package in place; idempotent and quick when all is there.
#   scripts/setup.sh            CPython 3.11, venv at .venv
#   scripts/setup.sh 3.13       CPython 3.13, venv at .venv313
# Both get every dependency, PyTorch included: requirements/cpu.txt, the CPU build of ONNX Runtime, with CuPy,
# TensorRT and nvImageCodec coming from standins/. With BRIMLET_GPU=1 the environment gets the real GPU libraries
# instead (CuPy, ONNX Runtime's CUDA build, TensorRT 10, nvImageCodec, and a PyTorch of the same CUDA major), for a
# machine with an NVIDIA GPU: requirements/cuda13.txt, or requirements/cuda12.txt with BRIMLET_CUDA=12 for a
# driver older than CUDA 13's.
# The environment's interpreter imports the package from src/ and, without BRIMLET_GPU=1, the stand-ins
# (scripts/clone_paths.py): `.venv/bin/python -c "import brimlet.color.ycbcr"` works after a set-up.
set -euo pipefail
cd "$(dirname "$0")/.."
leg=${1:-3.11}
if [ "$leg" = 3.11 ]; then venv=.venv; else venv=.venv${leg/./}; fi
if [ "${BRIMLET_GPU:-}" = 1 ]; then
  cuda=${BRIMLET_CUDA:-13}
  if [ "$cuda" != 12 ] && [ "$cuda" != 13 ]; then
    echo "BRIMLET_CUDA must be 12 or 13 (the CUDA major of the GPU libraries), not '$cuda'" >&2
    exit 2
  fi
  kind=cuda$cuda
else
  kind=cpu
fi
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

# A requirement file and those it includes (-r NAME, relative to its own folder), in reading order.
req_files() {
  echo "$1"
  local inc
  for inc in $(sed -n 's/^-r[[:space:]]*//p' "$1"); do req_files "$(dirname "$1")/$inc"; done
}

# The environment lives outside the clone, shared by every clone on the machine and keyed by what goes into it:
# the requirement files this kind reads and the path hook, so that a change to another kind's files leaves it be.
key=$(for f in $(req_files "$req") scripts/clone_paths.py; do cat "$f"; done | sha256sum | cut -c1-16)
stores=${BRIMLET_VENV_STORE:-$HOME/.cache/brimlet-venvs}
store=$stores/py$leg-$kind-$key
mkdir -p "$stores"
# One set-up at a time builds a store: the others wait here, then find it complete. A store without .complete
# (a set-up that was stopped) is made again from nothing.
exec 9>"$store.lock"
flock 9
if [ ! -f "$store/.complete" ]; then
  rm -rf "$store"
  "$py" -m venv "$store"
  # pip's own status decides; only its notes about the machine's empty local index folders are left out.
  quiet() { grep -v "is ignored: it is neither" >&2 || true; }
  "$store/bin/python" -m pip install -q --upgrade pip 2> >(quiet)
  "$store/bin/python" -m pip install -q -r "$req" 2> >(quiet)
  site=$("$store/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
  cp scripts/clone_paths.py "$site/brimlet_clone_paths.py"
  echo "import brimlet_clone_paths" >"$site/brimlet_clone_paths.pth"
  "$store/bin/python" -c "import numpy, onnxruntime, cv2, torch, spandrel"
  touch "$store/.complete"
fi
exec 9>&-
ln -sfn "$store" "$venv"

# Build every extension module in place (next to its package directory).
bdir=build/py$leg
"$venv/bin/cmake" -S . -B "$bdir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DPython_EXECUTABLE="$PWD/$venv/bin/python" -DBRIMLET_INPLACE=ON >/dev/null
"$venv/bin/cmake" --build "$bdir" -j "$(nproc)"
