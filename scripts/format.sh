#!/usr/bin/env bash
# Formats the C++ (clang-format, .clang-format) and the Python (ruff, pyproject.toml) of the repository.
#   scripts/format.sh           rewrite the files
#   scripts/format.sh --check   only report files that differ
set -euo pipefail
cd "$(dirname "$0")/.."
# The pinned tools come with the environment (requirements/base.txt).
mapfile -t cpp < <(git ls-files '*.cpp' '*.hpp')
mapfile -t py < <(git ls-files '*.py')
if [ "${1:-}" = --check ]; then
  .venv/bin/clang-format --dry-run --Werror "${cpp[@]}"
  .venv/bin/ruff format --check "${py[@]}"
  .venv/bin/ruff check "${py[@]}"
else
  .venv/bin/clang-format -i "${cpp[@]}"
  .venv/bin/ruff format "${py[@]}"
fi
