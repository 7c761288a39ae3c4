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
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
program=$build/kestrova-encoder
span=${SECONDS_ON_AIR:-60}
[ -x "$program" ] || { echo "no $program: build first (BUILD_DIR=$build bash scripts/build)" >&2; exit 1; }

dir=$(mktemp -d /tmp/kestrova-threadcpu-XXXXXX)
chmod 755 "$dir"
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do wait "${pids[i]}" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT

free_port() {
  local port
  for port in $(shuf -i 20000-29999 -n 50); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then echo "$port"; return; fi
  done
  return 1
}
wait_for() {  # wait_for SECONDS COMMAND...
  local limit=$1; shift
  for ((t = 0; t < limit * 10; t++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
ticks_per_second=$(getconf CLK_TCK)
# utime + stime (fields 14 and 15) of a stat file; the command name may hold spaces.
cpu_ticks() { sed 's/^.*) //' "$1" 2>/dev/null | awk '{print $12 + $13}'; }

# PulseAudio: a null sink "Speakers" that plays the tone.
mkdir -p "$dir/home" "$dir/runtime" "$dir/config/KestrovaEncoder" "$dir/data"
export HOME=$dir/home XDG_RUNTIME_DIR=$dir/runtime XDG_CONFIG_HOME=$dir/config \
  XDG_DATA_HOME=$dir/data PULSE_RUNTIME_PATH=$dir/runtime PULSE_STATE_PATH=$dir/state \
  PULSE_SERVER=unix:$dir/runtime/native DBUS_SESSION_BUS_ADDRESS=disabled: \
  LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1
pulseaudio -n --daemonize=no --system=no --use-pid-file=no --exit-idle-time=-1 \
  --disable-shm=yes --realtime=no --high-priority=no --log-target=stderr --log-level=error \
  -L "module-native-protocol-unix auth-anonymous=1 socket=$dir/runtime/native" \
  >"$dir/pulse.log" 2>&1 &
pids+=($!)
wait_for 15 pactl info || { echo "PulseAudio did not start" >&2; cat "$dir/pulse.log" >&2; exit 1; }
pactl load-module module-null-sink sink_name=spk sink_properties=device.description=Speakers >/dev/null
ffmpeg -v error -f lavfi -i "sine=frequency=1000:duration=$((span + 60))" -ac 2 -ar 48000 \
  -f s16le "$dir/tone.raw"
pacat --playback --device=spk --raw --format=s16le --rate=48000 --channels=2 "$dir/tone.raw" &
pids+=($!)

# Icecast on a free loopback port; as root it drops to nobody after reading its config.
port=$(free_port)
mkdir -p "$dir/log"
[ "$(id -u)" -ne 0 ] || chown nobody:nogroup "$dir/log"
sed -e "s|@PORT@|$port|g" -e "s|@ADMIN_PASSWORD@|$(head -c 12 /dev/urandom | base64 | tr -d '/+=')|g" \
  -e "s|@LOG_DIR@|$dir/log|g" scripts/icecast.xml.in >"$dir/icecast.xml"
icecast2 -c "$dir/icecast.xml" >"$dir/icecast.out" 2>&1 &
pids+=($!)
status_json() { curl -fs "http://127.0.0.1:$port/status-json.xsl"; }
wait_for 10 status_json || { echo "Icecast did not start" >&2; exit 1; }

echo "Bench title" >"$dir/title.txt"
# The program's settings: MP3 to that server, the Speakers in loopback, limiter on.
cat >"$dir/config/KestrovaEncoder/settings.json" <<JSON
{
  "selected_codec": "Mp3",
  "server": {
    "server_type": "Icecast",
    "ip": "127.0.0.1",
    "port": "$port",
    "mountpoint": "/bench",
    "username": "source",
    "password": "quillfox907"
  },
  "encoder": {
    "bitrate": 128,
    "channels": 2,
    "sample_rate": 48000,
    "mp3_quality": 0,
    "aac_coder": "twoloop",
    "aac_cutoff": 18000,
    "opus_vbr": true
  },
  "selected_audio_device": "Speakers [Loopback]",
  "metadata_file_path": "$dir/title.txt",
  "limiter_enabled": true,
  "limiter_drive_db": 0.0,
  "limiter_threshold_db": -1.0,
  "limiter_attack_ms": 1.0,
  "limiter_release_ms": 100.0
}
JSON

display=""
for n in $(seq 240 339); do
  if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then display=:$n; break; fi
done
[ -n "$display" ] || { echo "no free X display" >&2; exit 1; }
export DISPLAY=$display
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >"$dir/xvfb.log" 2>&1 &
pids+=($!)
wait_for 10 xdpyinfo -display "$display" || { echo "Xvfb did not start" >&2; exit 1; }

"$program" >"$dir/program.log" 2>&1 &
program_pid=$!
pids+=($program_pid)
window=""
find_window() { window=$(xdotool search --name "Professional Audio Encoder" | head -n1); [ -n "$window" ]; }
wait_for 20 find_window || { echo "no window" >&2; cat "$dir/program.log" >&2; exit 1; }
sleep 2

# START (the button's centre in the 960 x 720 window), until the server has the mount.
on_air() { status_json | grep -q '"listenurl":"[^"]*/bench"'; }
for attempt in 1 2 3; do
  xdotool mousemove --window "$window" 805 675 sleep 0.3 mousedown 1 sleep 0.15 mouseup 1
  if wait_for 10 on_air; then break; fi
done
on_air || { echo "not on air" >&2; cat "$dir/program.log" >&2; exit 1; }
sleep 5  # past the encoder's start-up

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
on_air || echo "warning: the mount went away during the measurement" >&2

echo "CPU seconds per minute on air (MP3 128 kbps, 48 kHz stereo, limiter on, Xvfb with software OpenGL),"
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
