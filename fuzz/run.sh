#!/usr/bin/env bash
# Longer fuzzing runs with clang 14 and libFuzzer:
#   fuzz/run.sh <name> [seconds]
# builds fuzz_<name> with -fsanitize=fuzzer,address,undefined in build-fuzz/
# and runs it over a copy of fuzz/corpus/<name>, adding what it finds there.
set -euo pipefail
name=${1:?usage: fuzz/run.sh <name> [seconds]}
seconds=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DVX_FUZZ_ENGINE=ON -DVX_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target "fuzz_$name"
mkdir -p "$root/fuzz/corpus/$name" "$build/corpus-$name"
"$build/bin/fuzz_$name" -max_total_time="$seconds" "$build/corpus-$name" "$root/fuzz/corpus/$name"
