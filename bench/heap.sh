#!/usr/bin/env bash
# The real program's heap and resident size, idle and on air.
#
# Starts, in a temporary folder and on loopback only: a private PulseAudio
# daemon whose "Speakers" play a tone that swells and fades (the meters move
# in every frame, as with programme material), a local Icecast server on a
# free port, Xvfb, and the program with settings that send the Speakers in
# loopback as Opus 128 kbps to that server. Three runs of the program:
#
#   heap, idle     under heaptrack, the window open for $SECONDS_IDLE s (20)
#   heap, on air   under heaptrack, START pressed, on air for $SECONDS_ON_AIR s (30)
#   resident       without heaptrack: VmRSS and its anonymous part, idle
#                  and then on air, after the same times
#
# A heaptrack run ends with SIGKILL, so the heap "at the end" is what the
# program held at that moment. Each heap figure is split by
# bench/heap_owners.py into what the OpenGL driver allocated (under Xvfb
# Mesa's software renderer and its LLVM, which a GPU driver replaces) and the
# rest, the program's own. Everything it started is stopped at the end.
#
#     bash bench/heap.sh [build-dir]          # default: build
#     CODEC=Mp3 bash bench/heap.sh            # another codec
#     HEAPTRACK_KEEP=dir bash bench/heap.sh   # keep the recordings there (heaptrack_print -f ...)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/harness.sh
build=${1:-build}
idle_span=${SECONDS_IDLE:-20}
air_span=${SECONDS_ON_AIR:-30}
codec=${CODEC:-Opus}
command -v heaptrack >/dev/null || { echo "heaptrack is missing: bash scripts/setup" >&2; exit 1; }

harness_program "$build"
harness_begin kestrova-heap
start_pulse
TONE=moving start_tone
start_icecast
write_settings "$codec" /heap
start_xvfb

# run NAME [heaptrack]: starts the program (under heaptrack when asked); sets
# $launcher_pid (what was started) and $program_pid (the program itself).
run() {
  if [ "${2:-}" = heaptrack ]; then
    heaptrack -o "$dir/$1" "$program" >"$dir/$1.log" 2>&1 &
  else
    "$program" >"$dir/$1.log" 2>&1 &
  fi
  launcher_pid=$!
  pids+=($launcher_pid)
  wait_for 60 find_window || { echo "no window" >&2; cat "$dir/$1.log" >&2; exit 1; }
  program_pid=$launcher_pid
  if [ "${2:-}" = heaptrack ]; then
    # The main thread names itself, and with it the process.
    program_pid=$(pgrep -P "$launcher_pid" -x kestrova-ui | head -n1)
  fi
}

go_on_air() { press_start /heap || { echo "not on air" >&2; cat "$dir"/*.log >&2; exit 1; }; }

# stop_recording NAME: ends the program where it stands, waits for heaptrack
# to finish the recording and writes the split to $dir/NAME.heap.
stop_recording() {
  kill -KILL "$program_pid"
  wait "$launcher_pid" 2>/dev/null || true
  local recording
  recording=$(ls "$dir/$1".*z*)  # .zst, or .gz where zstd is missing
  [ -z "${HEAPTRACK_KEEP:-}" ] || { mkdir -p "$HEAPTRACK_KEEP"; cp "$recording" "$HEAPTRACK_KEEP/"; }
  python3 bench/heap_owners.py "$recording" >"$dir/$1.heap"
}

resident() {  # resident: "VmRSS RssAnon" in MB
  awk '/^VmRSS:/ { rss = $2 } /^RssAnon:/ { anon = $2 } END { printf "%6.1f %6.1f\n", rss / 1024, anon / 1024 }' \
    "/proc/$program_pid/status"
}

run idle heaptrack
sleep "$idle_span"
stop_recording idle
heap_idle=$(cat "$dir/idle.heap")

run on-air heaptrack
go_on_air
sleep "$air_span"
on_air /heap || echo "warning: the mount went away during the measurement" >&2
stop_recording on-air
heap_air=$(cat "$dir/on-air.heap")

run resident
sleep "$idle_span"
rss_idle=$(resident)
go_on_air
sleep "$air_span"
rss_air=$(resident)
kill "$launcher_pid"
wait "$launcher_pid" 2>/dev/null || true

row() {  # row LABEL FIGURE...: one line of the table
  printf '%-8s' "$1"
  shift
  printf ' %8s' "$@"
  echo
}
echo "Heap and resident size of the program ($codec 128 kbps, 48 kHz stereo, limiter on, a tone that"
echo "moves, Xvfb with software OpenGL), idle after ${idle_span} s, on air after ${air_span} s on air; MB."
echo "Heap, the highest over the run (each column its own highest):"
row "" total driver own
read -r t d o _ <<<"$heap_idle"; row idle "$t" "$d" "$o"
read -r t d o _ <<<"$heap_air"; row "on air" "$t" "$d" "$o"
echo "Heap at the end of the run:"
row "" total driver own
read -r _ _ _ t d o <<<"$heap_idle"; row idle "$t" "$d" "$o"
read -r _ _ _ t d o <<<"$heap_air"; row "on air" "$t" "$d" "$o"
echo "Resident size:"
row "" VmRSS RssAnon
read -r r a <<<"$rss_idle"; row idle "$r" "$a"
read -r r a <<<"$rss_air"; row "on air" "$r" "$a"
echo "(driver: allocated inside the OpenGL driver, here Mesa's software renderer and its LLVM;"
echo " own: everything else; the encoder child is not included)"
