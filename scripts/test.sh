#!/usr/bin/env bash
# The whole test suite: installs the dependencies, builds, and runs every test with ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
cd "${QV_BUILD_DIR:-build}"
ctest --output-on-failure --parallel "$(nproc)" --timeout 600
