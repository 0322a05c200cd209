#!/usr/bin/env bash
# Bounded libFuzzer run over vornd's request path (frames, tokenizer,
# envelope checks, argument readers) with AddressSanitizer and
# UndefinedBehaviorSanitizer, built with clang.
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=build-fuzz
seconds=${VORND_FUZZ_SECONDS:-75}
cmake -S . -B "$dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVORN_SANITIZE=address,undefined -DVORN_TESTS=OFF -DVORND_FUZZ=ON >/dev/null
cmake --build "$dir" -j"$(nproc)" --target vornd_fuzz
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
corpus="$dir/vornd-corpus"
mkdir -p "$corpus"
"$dir/bin/vornd_fuzz" "$corpus" vornd/fuzz/corpus -max_total_time="$seconds" \
  -max_len=65536 -timeout=10 -print_final_stats=1
