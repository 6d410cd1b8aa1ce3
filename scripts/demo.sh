#!/usr/bin/env bash
# Sets the machine up (as scripts/test.sh does) and runs the demo; what it writes lands in demo-out/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh 3.11
exec .venv/bin/python scripts/demo.py "$@"
