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
# (scripts/clone_paths.py): `.venv/bin/python -c "import brimlet.color.ycbcr"` works after a set-up, and so do
# `python`, `pytest` and `python -m pytest` after `source .venv/bin/activate` (bash or zsh; activate.fish too;
# activate.csh keeps the environment's own path, which finds no clone).
# Missing Debian packages are installed through sudo where this is not root. Environments live in a store shared
# by the clones on the machine (~/.cache/brimlet-venvs, or BRIMLET_VENV_STORE), about 6 GB each; the set-up names
# the older ones it leaves there. CMAKE_BUILD_PARALLEL_LEVEL caps the build's parallel jobs (all cores by
# default).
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

stores=${BRIMLET_VENV_STORE:-$HOME/.cache/brimlet-venvs}
mkdir -p "$stores"

# Debian packages: OpenCV's shared libraries, a virtual display and a key sender for the window tests.
debs=(libgl1 libglib2.0-0 xvfb xdotool x11-utils imagemagick)
missing_debs() {
  missing=()
  local p
  for p in "${debs[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
}
missing_debs
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then
    as_root=()
  elif command -v sudo >/dev/null; then
    as_root=(sudo)
    echo "Debian packages missing (${missing[*]}): apt-get runs through sudo"
  else
    echo "These Debian packages are missing and installing them needs root, but this is not root and there is" \
      "no sudo here: ${missing[*]}. Install them as root with" >&2
    echo "  apt-get update && apt-get install ${missing[*]}" >&2
    echo "and run $0 again." >&2
    exit 4
  fi
  # apt-get waits for dpkg's lock held by any other program (DPkg::Lock::Timeout), but `apt-get update` fails at
  # once on the lock of its package lists: two set-ups started together take turns here, and the second finds
  # what the first installed.
  exec 8>"$stores/apt.lock"
  if ! flock -n 8; then
    echo "Waiting for another set-up's apt-get to finish..."
    flock 8
  fi
  missing_debs
  if [ ${#missing[@]} -gt 0 ]; then
    apt=("${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900)
    echo "Debian packages: updating the package lists..."
    "${apt[@]}" update -qq
    # What is already in apt's cache of downloaded packages is not listed.
    size=$("${apt[@]}" install --print-uris -qq -y "${missing[@]}" |
      awk '{n++; s+=$3} END {if (n) printf ": %d packages, %.0f MB to download", n, s/1e6}')
    echo "Debian packages: installing ${missing[*]} with what they need$size..."
    "${apt[@]}" install -y -qq "${missing[@]}" >/dev/null
  fi
  exec 8>&-
fi

# A requirement file and those it includes (-r NAME, relative to its own folder), in reading order.
req_files() {
  echo "$1"
  local inc
  for inc in $(sed -n 's/^-r[[:space:]]*//p' "$1"); do req_files "$(dirname "$1")/$inc"; done
}

# Makes the store's activate scripts set VIRTUAL_ENV to the path they were sourced through (a clone's .venv link)
# rather than to the store itself, so that after activation `python` is the link's and the hook finds that clone
# (console scripts such as pytest name the store in their first line and find it through VIRTUAL_ENV). bash, zsh
# and fish can tell a sourced file's path; csh cannot, and its activate.csh keeps the store's path.
relink_activate() {
  "$1/bin/python" - "$1" <<'PY'
import os
import sys

store = sys.argv[1]
real = os.path.realpath(store)
sh = """\
# This environment is shared by the clones of brimlet on this machine, each through its own link (.venv):
# VIRTUAL_ENV is the path this file is sourced through, links kept, so that PATH leads through that link and the
# environment's interpreter finds that clone. A shell that cannot tell the path gets the environment's own.
_brimlet_src=
if [ -n "${BASH_VERSION:-}" ]; then
    eval '_brimlet_src=${BASH_SOURCE[0]}'
elif [ -n "${ZSH_VERSION:-}" ]; then
    eval '_brimlet_src=${(%):-%x}'
fi
_brimlet_venv=$(
    unset CDPATH
    [ -n "$_brimlet_src" ] && cd -L -- "$(dirname -- "$_brimlet_src")/.." 2>/dev/null && pwd -L
) || _brimlet_venv=
[ -n "$_brimlet_venv" ] && [ "$_brimlet_venv" -ef "STORE" ] || _brimlet_venv="STORE"
"""
fish = """\
# This environment is shared by the clones of brimlet on this machine, each through its own link (.venv):
# VIRTUAL_ENV is the path this file is sourced through, links kept, so that PATH leads through that link and the
# environment's interpreter finds that clone.
set -l _brimlet_venv (status filename)
string match -q -- '/*' "$_brimlet_venv"; or set _brimlet_venv "$PWD/$_brimlet_venv"
set _brimlet_venv (string replace -r -- '/[^/]*/[^/]*$' '' "$_brimlet_venv")
test (builtin realpath -- "$_brimlet_venv" 2>/dev/null) = "REAL"; or set _brimlet_venv "STORE"
"""
for name, head, anchor, tail in (
    ("activate", sh, "deactivate nondestructive\n", "unset _brimlet_src _brimlet_venv\n"),
    ("activate.fish", fish, "deactivate nondestructive\n", ""),
):
    path = os.path.join(store, "bin", name)
    with open(path) as f:
        text = f.read()
    quoted = '"' + store + '"'
    if quoted not in text or anchor not in text:
        sys.exit(f"{path}: no {quoted} or no '{anchor.strip()}' line to rewrite")
    text = text.replace(quoted, '"$_brimlet_venv"')
    head = head.replace("STORE", store).replace("REAL", real)
    text = text.replace(anchor, anchor + "\n" + head, 1) + tail
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.replace(path + ".tmp", path)
PY
}

# The environment lives outside the clone, shared by every clone on the machine and keyed by what goes into it:
# the requirement files this kind reads, the path hook and the rewrite of activate, so that a change to another
# kind's files leaves it be.
key=$({
  for f in $(req_files "$req") scripts/clone_paths.py; do cat "$f"; done
  declare -f relink_activate
} | sha256sum | cut -c1-16)
store=$stores/py$leg-$kind-$key
# One set-up at a time builds a store: the others wait here, then find it complete. A store without .complete
# (a set-up that was stopped) is made again from nothing.
exec 9>"$store.lock"
if ! flock -n 9; then
  echo "Waiting for another set-up of this environment ($store) to finish (a first one takes a few minutes)..."
  flock 9
fi
if [ ! -f "$store/.complete" ]; then
  # Measured for cpu; the GPU kinds add CuPy's, ONNX Runtime's and TensorRT's CUDA libraries to PyTorch's.
  if [ "$kind" = cpu ]; then size="about 6 GB"; else size="more than 6 GB"; fi
  echo "Making the environment for CPython $leg ($kind) at $store: $size, a few minutes..."
  rm -rf "$store"
  "$py" -m venv "$store"
  relink_activate "$store"
  # pip's own status decides and its progress shows; only its notes about the machine's empty local index
  # folders are left out.
  quiet() { grep --line-buffered -v "is ignored: it is neither" >&2 || true; }
  "$store/bin/python" -m pip install --upgrade pip 2> >(quiet)
  echo "Installing the Python packages of $req: $size of wheels, most of it the CUDA libraries inside" \
    "PyTorch's wheel; pip's own progress follows..."
  "$store/bin/python" -m pip install -r "$req" 2> >(quiet)
  site=$("$store/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
  cp scripts/clone_paths.py "$site/brimlet_clone_paths.py"
  echo "import brimlet_clone_paths" >"$site/brimlet_clone_paths.pth"
  "$store/bin/python" -c "import numpy, onnxruntime, cv2, torch, spandrel"
  touch "$store/.complete"
fi
exec 9>&-
ln -sfn "$store" "$venv"

# Every change of the requirement files makes a new environment; the old ones stay, since another clone may still
# link to one, but the set-up names them so that they can be removed.
for other in "$stores"/py"$leg"-"$kind"-*/; do
  other=${other%/}
  [ -d "$other" ] && [ "$other" != "$store" ] || continue
  if ! flock -n "$other.lock" true 2>/dev/null; then
    echo "Another environment of CPython $leg ($kind) in the store is being made now: $other"
    continue
  fi
  echo "Another environment of CPython $leg ($kind) in the store, $(du -sh "$other" | cut -f1), left since a" \
    "clone may still link to it; to remove it: rm -rf $other $other.lock"
done

# Build every extension module in place (next to its package directory).
bdir=build/py$leg
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
"$venv/bin/cmake" -S . -B "$bdir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DPython_EXECUTABLE="$PWD/$venv/bin/python" -DBRIMLET_INPLACE=ON >/dev/null
sources=$(find src -name '*.cpp' | wc -l)
echo "Building the C++ modules: $sources source files, $jobs parallel jobs" \
  "(CMAKE_BUILD_PARALLEL_LEVEL sets them)..."
"$venv/bin/cmake" --build "$bdir" -j "$jobs"
