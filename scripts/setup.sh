#!/usr/bin/env bash
# Fresh machine to a first sync: installs the dependencies, builds, then registers a repository
# (this checkout, or the folder given) with a local stand-in of the graph service, syncs it and
# prints what arrived (scripts/first-sync.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
exec scripts/first-sync.sh "$@"
