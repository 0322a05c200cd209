#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the unit and
# integration tests through CTest, then the extra checks in scripts/ci.d/
# (sanitizer builds, bounded fuzzing), each in its own build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh
ctest --test-dir build --output-on-failure -j2 --timeout 600
for step in scripts/ci.d/*.sh; do
  [ -e "$step" ] || continue
  echo "=== $step"
  bash "$step"
done
