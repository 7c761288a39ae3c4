#!/usr/bin/env bash
# Capture-to-listener latency of the real program, per codec: clicks played
# into a PulseAudio sink the program captures in loopback, found again by a
# listener on the Icecast mount that decodes what it receives as it arrives
# (see bench/harness.sh for the private sound server, Icecast and Xvfb).
#
# A player writes silence into the sink at the pace of real audio, with a
# 10 ms burst every 2 s, noting when it wrote each; the listener notes when
# each burst comes out of its decoder. The figure is the median of the
# differences, and includes the player's own buffer (10 ms) and the
# listener's decoder (a frame or so).
#
#     bash bench/latency.sh [build-dir] [case...]     # default: build, every case
# Cases: opus (short Ogg pages, the default), opus-1s (one-second pages),
# mp3, aac; and opus-direct, the floor under the program: the sink's monitor
# read by parec, encoded by ffmpeg with the program's arguments and sent to
# the server by a bare source client, without the program.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/harness.sh
build=${1:-build}
shift || true
cases=("$@")
((${#cases[@]})) || cases=(opus opus-1s mp3 aac)
clicks=${CLICKS:-10}

harness_program "$build"
harness_begin kestrova-latency
start_pulse
start_icecast
start_xvfb

cat >"$dir/player.py" <<'PY'
# Silence with a burst every 2 s, written at the pace of real audio. The
# pipe to the sound player is made as small as the system allows, so a
# player slow to start cannot leave audio waiting in it: the times noted are
# those of audio on its way into the sink.
import fcntl, struct, sys, time
fcntl.fcntl(1, 1031, 4096)  # F_SETPIPE_SZ
rate, out, log = 48000, sys.stdout.buffer, open(sys.argv[1], "w", buffering=1)
block = rate // 100  # 10 ms
quiet = bytes(block * 4)
burst = struct.pack("<hh", 24000, 24000) * block
start, n = time.time(), 0
try:
    while True:
        n += 1
        chunk = burst if n % 200 == 0 else quiet
        while time.time() < start + n * 0.01: time.sleep(0.001)
        out.write(chunk); out.flush()
        if chunk is burst: log.write(f"{time.time():.4f}\n")
except BrokenPipeError:  # the sound player ended
    pass
PY

cat >"$dir/listener.py" <<'PY'
# Reads the mount, decodes it as it arrives, and notes when each burst is heard.
import socket, subprocess, sys, threading, time
port, mount, log = int(sys.argv[1]), sys.argv[2], open(sys.argv[3], "w", buffering=1)
s = socket.create_connection(("127.0.0.1", port))
s.sendall(f"GET {mount} HTTP/1.0\r\n\r\n".encode())
head = b""
while b"\r\n\r\n" not in head: head += s.recv(1)
decoder = subprocess.Popen(
    ["ffmpeg", "-v", "error", "-fflags", "nobuffer", "-flags", "low_delay", "-probesize", "32",
     "-analyzeduration", "0", "-i", "pipe:0", "-ac", "1", "-ar", "48000", "-f", "s16le", "pipe:1"],
    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
def feed():
    while chunk := s.recv(4096):
        decoder.stdin.write(chunk); decoder.stdin.flush()
threading.Thread(target=feed, daemon=True).start()
# The server's burst of older audio at connection comes first: bursts heard in
# the first seconds are not counted.
begin, quiet_samples = time.time(), 0
while chunk := decoder.stdout.read(960):
    for i in range(0, len(chunk) - 1, 2):
        v = abs(int.from_bytes(chunk[i:i + 2], "little", signed=True))
        if v > 4000:
            if quiet_samples > 48000 and time.time() > begin + 5: log.write(f"{time.time():.4f}\n")
            quiet_samples = 0
        else:
            quiet_samples += 1
PY

cat >"$dir/source.py" <<'PY'
# A bare source client: logs in and copies its input to the server as it comes.
import base64, socket, sys
port, mount = int(sys.argv[1]), sys.argv[2]
s = socket.create_connection(("127.0.0.1", port))
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
login = base64.b64encode(b"source:quillfox907").decode()
s.sendall(f"SOURCE {mount} HTTP/1.0\r\nAuthorization: Basic {login}\r\n"
          f"Content-Type: application/ogg\r\n\r\n".encode())
s.recv(512)
while chunk := sys.stdin.buffer.read1(65536):
    s.sendall(chunk)
PY

# The program's own run, or (with DIRECT set) the floor: parec, ffmpeg, source.py.
start_sender() {  # start_sender NAME MOUNT; sets sender_pid
  if [ -z "${DIRECT:-}" ]; then
    "$program" --start >"$dir/program-$1.log" 2>&1 &
    sender_pid=$!
    return
  fi
  parec --device=spk.monitor --raw --format=s16le --rate=48000 --channels=2 --latency-msec=10 |
    ffmpeg -v error -f s16le -ar 48000 -ac 2 -i pipe:0 -af aresample=osr=48000:ochl=stereo \
      -c:a libopus -b:a 128k -application audio -vbr on -compression_level 10 \
      -page_duration 100000 -f ogg pipe:1 |
    python3 "$dir/source.py" "$port" "$2" &
  sender_pid=$!
}

run_case() {  # run_case NAME CODEC ONE_SECOND_PAGES
  local mount=/lat-$1 one_second=$3
  write_settings "$2" "$mount"
  cat >"$dir/config/KestrovaEncoder/station.json" <<JSON
{ "opus_one_second_pages": $one_second }
JSON
  python3 "$dir/player.py" "$dir/played.txt" |
    pacat --playback --device=spk --raw --format=s16le --rate=48000 --channels=2 \
      --latency-msec=10 &
  local player=$!
  pids+=($player)
  local sender_pid
  start_sender "$1" "$mount"
  local program_pid=$sender_pid
  pids+=($program_pid)
  wait_for 30 on_air "$mount" || { echo "$1: not on air" >&2; return 1; }
  sleep 3
  : >"$dir/heard.txt"
  python3 "$dir/listener.py" "$port" "$mount" "$dir/heard.txt" &
  local listener=$!
  pids+=($listener)
  sleep $((clicks * 2 + 6))
  kill "$listener" "$program_pid" "$player" 2>/dev/null || true
  wait "$listener" "$program_pid" "$player" 2>/dev/null || true
  # Each burst heard is matched with the last one played before it.
  awk '
    FILENAME == ARGV[1] { played[++n] = $1; next }
    { best = ""; for (i = 1; i <= n; i++) if (played[i] <= $1) best = played[i]
      if (best != "") print ($1 - best) * 1000 }' "$dir/played.txt" "$dir/heard.txt" |
    sort -n | awk -v name="$1" '
      { v[++n] = $1 }
      END { if (!n) { printf "%-8s no burst heard\n", name; exit }
            printf "%-8s %6.0f ms median, %6.0f to %6.0f ms (%d bursts)\n",
              name, v[int((n + 1) / 2)], v[1], v[n], n }'
  : >"$dir/played.txt"
}

echo "Capture-to-listener latency (a burst into the sink, heard decoded on the mount):"
for c in "${cases[@]}"; do
  case $c in
    opus) run_case opus Opus false ;;
    opus-direct) DIRECT=1 run_case opus-direct Opus false ;;
    opus-1s) run_case opus-1s Opus true ;;
    mp3) run_case mp3 Mp3 false ;;
    aac) run_case aac Aac false ;;
    *) echo "unknown case $c" >&2; exit 1 ;;
  esac
done
