#!/usr/bin/env bash
# Load on one mail service (see scripts/load.py): idle connections while
# sessions ingest, slow clients, messages at the size limit; memory and
# descriptors recorded. Runs the service from build/bin unless QV_BIN says
# otherwise (build it first: cmake --build build --target qvservice).
#
#   scripts/load.sh [--idle 10000] [--sessions 20] [--messages 50] [--big-mb 100] [--out results.json]
set -u
cd "$(dirname "$0")/.."
exec /usr/bin/python3 scripts/load.py --bin "${QV_BIN:-build/bin}" "$@"
