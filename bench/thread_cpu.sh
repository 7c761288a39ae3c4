#!/usr/bin/env bash
# CPU seconds per minute on air, per thread name, for the real program.
#
# Starts, in a temporary folder and on loopback only: a private PulseAudio
# daemon whose "Speakers" play a 1 kHz tone, a local Icecast server on a free
# port, Xvfb, and the program with settings that send the Speakers in
# loopback as MP3 to that server. It presses START, checks that the server
# has the mount, then reads /proc/<pid>/task/*/stat and comm at the start and
# the end of a minute (or $SECONDS_ON_AIR seconds) and prints, per thread
# name, the CPU time used, scaled to one minute. The encoder child is listed
# as "ffmpeg (child)". A title file is set, so the metadata thread runs too. Everything it started is stopped at the end.
#
#     bash bench/thread_cpu.sh [build-dir]      # default: build
#     CODEC=Opus DISPLAY_FPS=15 bash bench/thread_cpu.sh   # another codec, a capped display
#     COVERED=1 bash bench/thread_cpu.sh   # another window covers the program's
#     TONE=moving bash bench/thread_cpu.sh   # a tone that swells and fades: meters always moving
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/harness.sh
build=${1:-build}
span=${SECONDS_ON_AIR:-60}
codec=${CODEC:-Mp3}
display_fps=${DISPLAY_FPS:-0}
covered=${COVERED:-0}

harness_program "$build"
harness_begin kestrova-threadcpu
start_pulse
start_tone
start_icecast
echo "Bench title" >"$dir/title.txt"
write_settings "$codec" /bench "$dir/title.txt"
echo "{ \"display_fps\": $display_fps }" >"$dir/config/KestrovaEncoder/station.json"
start_xvfb

"$program" >"$dir/program.log" 2>&1 &
program_pid=$!
pids+=($program_pid)
wait_for 20 find_window || { echo "no window" >&2; cat "$dir/program.log" >&2; exit 1; }
sleep 2
press_start /bench || { echo "not on air" >&2; cat "$dir/program.log" >&2; exit 1; }
sleep 5  # past the encoder's start-up
if ((covered)); then
  # A window over the whole screen, as another program's would be.
  xmessage -geometry 2000x2000+0+0 "covering" &
  pids+=($!)
  sleep 1
fi

declare -A start_ticks
snapshot() {  # prints "tid ticks name" for the program's threads and its encoder child
  local task name
  for task in /proc/"$program_pid"/task/*; do
    name=$(cat "$task/comm" 2>/dev/null) || continue
    echo "${task##*/} $(cpu_ticks "$task/stat") $name"
  done
  local child
  for child in $(pgrep -P "$program_pid" -x ffmpeg || true); do
    echo "child$child $(cpu_ticks "/proc/$child/stat") ffmpeg (child)"
  done
}
while read -r tid ticks name; do start_ticks[$tid]=$ticks; done < <(snapshot)
sleep "$span"
on_air /bench || echo "warning: the mount went away during the measurement" >&2

echo "CPU seconds per minute on air ($codec 128 kbps, 48 kHz stereo, limiter on, display $( ((display_fps)) && echo "capped at $display_fps frames a second" || echo continuous)$( ((covered)) && echo ", covered by another window"), Xvfb with software OpenGL),"
echo "measured over ${span} s:"
snapshot | while read -r tid ticks name; do
  before=${start_ticks[$tid]:-0}
  echo "$name"$'\t'"$((ticks - before))"
done | awk -F'\t' -v hz="$ticks_per_second" -v span="$span" '
  { used[$1] += $2 }
  END {
    for (n in used) { s = used[n] / hz * 60 / span; total += s; printf "%8.2f  %s\n", s, n }
    printf "%8.2f  %s\n", total, "total"
  }' | sort -n -r
echo "(llvmpipe-* and the disk-cache thread belong to Mesa's software OpenGL under Xvfb;"
echo " a hardware driver draws on the GPU instead)"
