#!/usr/bin/env bash
# Sets the machine up and runs the whole test suite on both legs, CPython 3.11 and then CPython 3.13, each with
# every dependency (PyTorch included).
#   scripts/test.sh 3.11    only the first leg;   scripts/test.sh 3.13    only the second.
# A leg whose interpreter is not on the machine is skipped; a run in which no leg could run fails.
# BRIMLET_GPU=1 runs it on the real GPU libraries (a CUDA 13 stack; BRIMLET_CUDA=12 for a CUDA 12 one) instead of
# the stand-ins: see scripts/setup.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
legs=("${@:-3.11 3.13}")
legs=(${legs[@]})

ran=0
for leg in "${legs[@]}"; do
  echo "== CPython $leg =="
  rc=0
  scripts/setup.sh "$leg" || rc=$?
  if [ $rc -eq 3 ]; then
    echo "CPython $leg is not on this machine: the $leg leg is skipped."
    continue
  elif [ $rc -ne 0 ]; then
    exit $rc
  fi
  venv=.venv; [ "$leg" = 3.11 ] || venv=.venv${leg/./}
  if [ "$leg" = 3.11 ]; then
    scripts/format.sh --check >/dev/null || { echo "formatting differs: run scripts/format.sh"; exit 1; }
  fi
  # pytest's status, 5 (nothing collected) included, is the leg's
  "$venv/bin/python" -m pytest -q tests
  ran=$((ran + 1))
done
if [ $ran -eq 0 ]; then
  echo "no leg could run: none of CPython ${legs[*]} is on this machine" >&2
  exit 1
fi
