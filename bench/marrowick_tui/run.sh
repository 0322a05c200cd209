#!/usr/bin/env bash
# Bytes per terminal-UI frame at 120 x 50 (after a change / unchanged).
# Builds the tester's library into $BUILD_DIR (default build-bench) and a
# small driver beside it; run on demand.
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=${BUILD_DIR:-build-bench}
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DVORN_TESTS=OFF >/dev/null
cmake --build "$dir" -j2 --target marrowick_core >/dev/null
g++ -std=c++20 -O2 -Wall -Wextra -I marrowick bench/marrowick_tui/frame_bytes.cc \
  "$dir/marrowick/libmarrowick_core.a" -lpthread -o "$dir/tui_frame_bytes"
"$dir/tui_frame_bytes"
