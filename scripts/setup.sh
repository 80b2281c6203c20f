#!/usr/bin/env bash
# Fresh machine to running program: installs the dependencies, builds, and runs quorvane-sync.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
exec "${QV_BUILD_DIR:-build}/src/bin/quorvane-sync/quorvane-sync" "${@:---version}"
