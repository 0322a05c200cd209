#!/usr/bin/env bash
# Installs what is needed, builds, and runs a real memory test of 256 MiB
# (standard profile) in the terminal UI; extra arguments go to marrowick.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh
exec build/bin/marrowick --mem 256M "$@"
