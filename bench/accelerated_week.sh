#!/usr/bin/env bash
# An accelerated week of unattended operation, with the real program, a real
# Icecast server, PulseAudio and ffmpeg (see bench/harness.sh):
#
#   - Opus, 48 kHz stereo, the title file rewritten every second (each title
#     starts a new chained Ogg stream: a new encoder each time);
#   - the sound server stopped and started again every $PULSE_EVERY seconds;
#   - the Icecast server killed (SIGKILL) and started again every
#     $SERVER_EVERY seconds;
#   - the control point's GET /status asked every second;
#   - a listener on the mount the whole time, reconnecting when dropped.
#
# The program goes on air with --start. Its threads, open descriptors,
# children and resident memory are sampled every second. At the end the script
# prints them over the second minute against the last minute (the highest of
# each: encoders start and end all the time), the listener's silences and the
# restart each followed, and exits non-zero when a resource grew or the
# listener heard a silence no restart explains. The title file is read every
# 2 s, so a title a second gives a new encoder every 2 s.
#
#     bash bench/accelerated_week.sh [build-dir]     # default: build
#     WEEK_MINUTES=30 PULSE_EVERY=180 SERVER_EVERY=300 (the defaults)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/harness.sh
build=${1:-build}
minutes=${WEEK_MINUTES:-30}
pulse_every=${PULSE_EVERY:-180}
server_every=${SERVER_EVERY:-300}

harness_program "$build"
harness_begin kestrova-week
start_pulse
start_tone
start_icecast
echo "Title 0" >"$dir/title.txt"
write_settings Opus /week "$dir/title.txt"
control_port=$(free_port)
cat >"$dir/config/KestrovaEncoder/station.json" <<JSON
{
  "control_enabled": true,
  "control_port": $control_port
}
JSON
start_xvfb

# end_started PID [SIGNAL]: ends a process this script started, and forgets it.
end_started() {
  kill "-${2:-TERM}" "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  local kept=() p
  for p in "${pids[@]}"; do [ "$p" = "$1" ] || kept+=("$p"); done
  pids=("${kept[@]}")
}

# The listener: the wall-clock times (to a tenth of a second) at which it
# received audio, one a line.
cat >"$dir/listen.py" <<'PY'
import socket, sys, time
port, out = int(sys.argv[1]), open(sys.argv[2], "w", buffering=1)
last = None
def heard():
    global last
    now = round(time.time(), 1)
    if now != last:
        out.write(f"{now:.1f}\n")
        last = now
while True:
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=1)
        s.sendall(b"GET /week HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(4096)
            if not chunk: raise OSError("closed")
            head += chunk
        if not head.startswith((b"HTTP/1.0 200", b"HTTP/1.1 200", b"ICY 200")):
            raise OSError("refused")
        while True:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                continue
            if not chunk: break
            heard()
    except OSError:
        pass
    time.sleep(0.2)
PY
python3 "$dir/listen.py" "$port" "$dir/listen.txt" &
pids+=($!)

"$program" --start >"$dir/program.log" 2>&1 &
program_pid=$!
pids+=($program_pid)
wait_for 30 on_air /week || { echo "not on air" >&2; tail -n 30 "$dir/program.log" >&2; exit 1; }
begin=$(date +%s)

sample() {  # "second threads descriptors children rss_kb"
  echo "$1 $(ls /proc/$program_pid/task | wc -l) $(ls /proc/$program_pid/fd | wc -l)" \
    "$(pgrep -c -P $program_pid || true)" \
    "$(awk '/^VmRSS/ {print $2}' /proc/$program_pid/status)"
}

status_failures=0
: >"$dir/events.txt"
: >"$dir/samples.txt"
total=$((minutes * 60))
for ((second = 1; second <= total; second++)); do
  # Wait for the wall-clock second, so the restarts do not stretch the run.
  while (($(date +%s) - begin < second)); do sleep 0.05; done
  kill -0 "$program_pid" 2>/dev/null || { echo "the program ended at ${second} s" >&2; exit 1; }
  echo "Title $second" >"$dir/title.next" && mv "$dir/title.next" "$dir/title.txt"
  curl -fs -m 2 "http://127.0.0.1:$control_port/status" >"$dir/status.json" ||
    status_failures=$((status_failures + 1))
  if ((second % pulse_every == 0)); then
    echo "$(date +%s.%N) sound-server" >>"$dir/events.txt"
    end_started "$tone_pid"
    end_started "$pulse_pid"
    start_pulse
    start_tone
  fi
  if ((second % server_every == 0)); then
    echo "$(date +%s.%N) server" >>"$dir/events.txt"
    end_started "$icecast_pid" KILL
    start_icecast
  fi
  sample "$second" >>"$dir/samples.txt"
done
sleep 2  # the listener's last receptions

titles=$(grep -c "Título en el stream" "$dir/program.log" || true)
connections=$(grep -c "Conectando a" "$dir/program.log" || true)
echo "Accelerated week: ${minutes} min of Opus on air, a new title every second,"
echo "the sound server restarted every ${pulse_every} s, the server killed every ${server_every} s,"
echo "GET /status every second."
echo "  titles that started a new chained stream: $titles"
echo "  source connections made: $connections"
echo "  /status requests that failed: $status_failures of $total"
echo "  lamp at the end: $(grep -o '"state": *"[^"]*"' "$dir/status.json" || echo '?')"
echo
# The highest of each over the second minute and over the last minute; memory
# at the end of each.
report=$(awk -v total="$total" '
  { t = $1
    w = (t >= 60 && t < 120) ? 1 : (t > total - 60 ? 2 : 0); if (!w) next
    for (i = 2; i <= 4; i++) if ($i > most[w, i]) most[w, i] = $i
    rss[w] = $5 }
  END {
    split("second threads descriptors children", name)
    printf "%-12s %12s %12s\n", "", "2nd minute", "last minute"
    for (i = 2; i <= 4; i++) printf "%-12s %12s %12s\n", name[i], most[1, i], most[2, i]
    printf "%-12s %12s %12s\n", "rss_kb", rss[1], rss[2]
    # threads and children back where they were, descriptors within a few,
    # memory within 20 % (the allocator keeps some of what it had)
    grew = most[2, 2] > most[1, 2] || most[2, 4] > most[1, 4] || most[2, 3] > most[1, 3] + 4 ||
           rss[2] > rss[1] * 1.2
    print grew ? "GREW" : "flat"
  }' "$dir/samples.txt")
echo "$report" | sed '$d'
[ "$(echo "$report" | tail -n1)" = flat ] || { echo "a resource grew over the run" >&2; status=1; }
echo

# Silences: gaps of more than $gap seconds between two receptions (an Ogg
# page holds up to a second of audio), each put down to a restart that falls
# within it or up to 2 s before it.
gap=${GAP_SECONDS:-2.5}
awk -v gap="$gap" '
  FILENAME == ARGV[1] { event[++events] = $1; kind[events] = $2; next }
  { if (seen && $1 - previous > gap) {
      owner = ""
      for (e = 1; e <= events; e++) if (event[e] >= previous - 2 && event[e] <= $1) owner = kind[e]
      length_s = $1 - previous
      if (owner == "") { stray++; strays = strays sprintf(" %.1f s at %.0f s", length_s, previous - first) }
      else { count[owner]++; if (length_s > longest[owner]) longest[owner] = length_s }
    }
    if (!seen) first = $1
    seen = 1; previous = $1 }
  END {
    printf "listener: silences of more than %s s: %d after a sound-server restart (longest %.1f s),\n",
      gap, count["sound-server"], longest["sound-server"]
    printf "          %d after a server kill (longest %.1f s), %d elsewhere%s\n",
      count["server"], longest["server"], stray, (stray ? ":" strays : "")
    exit (stray > 0)
  }' "$dir/events.txt" "$dir/listen.txt" || status=1

exit "${status:-0}"
