# The parts a measuring script runs the real program with, all private to a
# temporary folder and on loopback only: a PulseAudio daemon whose "Speakers"
# play a 1 kHz tone, an Icecast server on a free port, Xvfb. Sourced by the
# scripts in bench/; everything started is stopped when the script exits.
#
#     source bench/harness.sh        # from the repository's top folder
#     harness_program build          # sets $program, or ends: not built
#     harness_begin kestrova-name    # sets $dir and the environment
#     start_pulse; start_tone; start_icecast; start_xvfb
#     wait_for 20 find_window; press_start /mount   # the program's window, START
#
# Processes that stop and start again during a run (the sound server, the
# server) keep their pid in a variable of their own, so a script can end
# exactly the one it started.

pids=()
harness_cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do wait "${pids[i]}" 2>/dev/null || true; done
  rm -rf "$dir"
}

harness_program() {  # harness_program BUILD_DIR: the program built there
  program=$1/kestrova-encoder
  [ -x "$program" ] || { echo "no $program: build first (BUILD_DIR=$1 bash scripts/build)" >&2; exit 1; }
}

harness_begin() {  # harness_begin NAME: a temporary folder and an environment that points into it
  dir=$(mktemp -d "/tmp/$1-XXXXXX")
  chmod 755 "$dir"
  trap harness_cleanup EXIT
  mkdir -p "$dir/home" "$dir/runtime" "$dir/config/KestrovaEncoder" "$dir/data" "$dir/log"
  export HOME=$dir/home XDG_RUNTIME_DIR=$dir/runtime XDG_CONFIG_HOME=$dir/config \
    XDG_DATA_HOME=$dir/data PULSE_RUNTIME_PATH=$dir/runtime PULSE_STATE_PATH=$dir/state \
    PULSE_SERVER=unix:$dir/runtime/native DBUS_SESSION_BUS_ADDRESS=disabled: \
    LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1
}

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

# PulseAudio with a null sink "Speakers"; $pulse_pid is the daemon.
start_pulse() {
  pulseaudio -n --daemonize=no --system=no --use-pid-file=no --exit-idle-time=-1 \
    --disable-shm=yes --realtime=no --high-priority=no --log-target=stderr --log-level=error \
    -L "module-native-protocol-unix auth-anonymous=1 socket=$dir/runtime/native" \
    >>"$dir/pulse.log" 2>&1 &
  pulse_pid=$!
  pids+=($pulse_pid)
  wait_for 15 pactl info || { echo "PulseAudio did not start" >&2; cat "$dir/pulse.log" >&2; return 1; }
  pactl load-module module-null-sink sink_name=spk sink_properties=device.description=Speakers >/dev/null
}

# A 1 kHz tone played into the Speakers for as long as the sound server runs
# (ten seconds of it, looped); $tone_pid is the player. TONE=moving swells
# and fades it a few times a second, so the meters move in every frame as
# they do with programme material; a steady tone leaves most frames alike.
start_tone() {
  local level=1
  [ "${TONE:-steady}" != moving ] || level="0.05+0.9*abs(sin(2*PI*t*0.7))"
  [ -e "$dir/tone.raw" ] || ffmpeg -v error -f lavfi -i "sine=frequency=1000:duration=10" \
    -af "volume='$level':eval=frame" -ac 2 -ar 48000 -f s16le "$dir/tone.raw"
  (while cat "$dir/tone.raw"; do :; done) |
    pacat --playback --device=spk --raw --format=s16le --rate=48000 --channels=2 &
  tone_pid=$!
  pids+=($tone_pid)
}

# Icecast on $port (a free one the first time, the same one again after a
# restart); as root it drops to nobody after reading its config. $icecast_pid
# is the server.
start_icecast() {
  if [ -z "${port:-}" ]; then
    port=$(free_port)
    [ "$(id -u)" -ne 0 ] || chown nobody:nogroup "$dir/log"
    sed -e "s|@PORT@|$port|g" \
      -e "s|@ADMIN_PASSWORD@|$(head -c 12 /dev/urandom | base64 | tr -d '/+=')|g" \
      -e "s|@LOG_DIR@|$dir/log|g" scripts/icecast.xml.in >"$dir/icecast.xml"
  fi
  icecast2 -c "$dir/icecast.xml" >>"$dir/icecast.out" 2>&1 &
  icecast_pid=$!
  pids+=($icecast_pid)
  wait_for 10 status_json || { echo "Icecast did not start" >&2; return 1; }
}
status_json() { curl -fs "http://127.0.0.1:$port/status-json.xsl"; }
# on_air MOUNT: the server lists the mount.
on_air() { status_json | grep -q "\"listenurl\":\"[^\"]*$1\""; }

# Xvfb on a free display, exported as DISPLAY.
start_xvfb() {
  local display="" n
  for n in $(seq 240 339); do
    if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then display=:$n; break; fi
  done
  [ -n "$display" ] || { echo "no free X display" >&2; return 1; }
  export DISPLAY=$display
  Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >"$dir/xvfb.log" 2>&1 &
  pids+=($!)
  wait_for 10 xdpyinfo -display "$display" || { echo "Xvfb did not start" >&2; return 1; }
}

# find_window: sets $window to the program's window, or fails when there is none yet.
find_window() { window=$(xdotool search --name "Professional Audio Encoder" | head -n1); [ -n "$window" ]; }

# press_start MOUNT: clicks START (the button's centre in the 960 x 720
# window, found by find_window) until the server has the mount; fails after
# three tries.
press_start() {
  local attempt
  for attempt in 1 2 3; do
    xdotool mousemove --window "$window" 805 675 sleep 0.3 mousedown 1 sleep 0.15 mouseup 1
    if wait_for 10 on_air "$1"; then return 0; fi
  done
  return 1
}

# write_settings CODEC MOUNT [TITLE_FILE]: the program's settings, sending the
# Speakers in loopback to the local server with the limiter on.
write_settings() {
  local title=null
  [ -z "${3:-}" ] || title="\"$3\""
  cat >"$dir/config/KestrovaEncoder/settings.json" <<JSON
{
  "selected_codec": "$1",
  "server": {
    "server_type": "Icecast",
    "ip": "127.0.0.1",
    "port": "$port",
    "mountpoint": "$2",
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
  "metadata_file_path": $title,
  "limiter_enabled": true,
  "limiter_drive_db": 0.0,
  "limiter_threshold_db": -1.0,
  "limiter_attack_ms": 1.0,
  "limiter_release_ms": 100.0
}
JSON
}
