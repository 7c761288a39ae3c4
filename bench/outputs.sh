#!/usr/bin/env bash
# CPU and gap figures of one transmission to three servers and a recording
# (see bench/outputs_bench.cpp). Builds the bench in $BUILD_DIR (default
# build) and runs it: bench/outputs.sh [seconds=60] [frozen=30]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build}"
cmake --build "$build" -j2 --target outputs_bench
"$build/bench/outputs_bench" "$@"
