#!/usr/bin/env bash
# Sets the machine up (as scripts/test.sh does) and runs the demo; what it writes lands in demo-out/.
# On a fresh machine the set-up comes first: about 6 GB and several minutes (README.md, Commands).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh 3.11
echo "Running the demo (scripts/demo.py): it writes demo-out/..."
exec .venv/bin/python scripts/demo.py "$@"
