#!/usr/bin/env bash
# Kill -9 runs of the mail service; see scripts/crash-kill.py for what is proven.
#   scripts/crash-kill.sh [--bin build/bin] [--rounds 1000] [--seed N] [--gateway]
set -euo pipefail
exec /usr/bin/python3 "$(dirname "$0")/crash-kill.py" "$@"
