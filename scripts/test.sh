#!/usr/bin/env bash
# Sets the machine up and runs the whole test suite on both legs:
#   CPython 3.11 with everything (PyTorch included), then CPython 3.13 without PyTorch.
#   scripts/test.sh 3.11    only the first leg;   scripts/test.sh 3.13    only the second.
set -euo pipefail
cd "$(dirname "$0")/.."
legs=("${@:-3.11 3.13}")
legs=(${legs[@]})

run_pytest() {
  local rc=0
  "$1" -m pytest -q tests || rc=$?
  # 5: nothing collected counts as a failure here too
  return $rc
}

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
  venv=.venv; [ "$leg" = 3.11 ] || venv=.venv313
  if [ "$leg" = 3.11 ]; then
    scripts/format.sh --check >/dev/null || { echo "formatting differs: run scripts/format.sh"; exit 1; }
  fi
  run_pytest "$venv/bin/python"
done
