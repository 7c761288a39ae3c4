#!/usr/bin/env bash
# The Windows encoder path under Wine through a long transmission: 200 title
# changes on an Ogg mount with titles in the stream (each starts a new
# ffmpeg.exe) and 20 dropped connections, printing this process's thread
# count after the first change and at the end. Runs the Windows suite's
# encoder_threads_windows_test with those numbers; build it first with
# scripts/build-windows.
#   bench/wine_threads.sh [TITLE_CHANGES [RECONNECTIONS]]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-windows}
program=$build/tests/stream/encoder_threads_windows_test.exe
[ -f "$program" ] || { echo "no $program: run scripts/build-windows" >&2; exit 1; }
prefix=$PWD/$build/wine-prefix
export KESTROVA_TITLE_CHANGES=${1:-200} KESTROVA_RECONNECTIONS=${2:-20}
# The test finds ffmpeg.exe in the build folder; it runs from its own.
cd "$build/tests/stream"
status=0
"$OLDPWD/cmake/wine-run" "$prefix" "$OLDPWD/$program" 2>/dev/null | tr -d '\r' |
  grep -E '^(after |\[  (PASSED|FAILED)|.*Failure)' || status=1
exit $status
