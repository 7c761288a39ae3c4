#!/usr/bin/env bash
# A real Icecast on the Linux host for the Windows tests under Wine, which
# cannot start a Linux program themselves. CTest runs `start` before those
# tests and `stop` after them:
#   windows_icecast.sh start FOLDER TEMPLATE
#   windows_icecast.sh stop FOLDER
# `start` makes a self-signed RSA certificate for "localhost" (Wine's
# SChannel takes no self-signed ECDSA one), fills in TEMPLATE
# (scripts/icecast.xml.in) with free ports on 127.0.0.1, a plain one and a
# TLS one, starts /usr/bin/icecast2 on its own and leaves in FOLDER what the
# tests read through Wine's Z: drive: port, tls_port, admin_password,
# certificate.pem (what a source trusts), log_dir (Icecast's logs) and pid.
# `stop` ends that server, by its pid, and removes FOLDER and its files.
set -euo pipefail
action=$1
folder=$2
admin_password=copperwren12

# A server of ours: the pid still runs Icecast on this folder's config.
ours() {
  [ -f "$folder/pid" ] && [ -f "$folder/server_dir" ] &&
    tr '\0' ' ' <"/proc/$(cat "$folder/pid")/cmdline" 2>/dev/null |
    grep -qF "$(cat "$folder/server_dir")/icecast.xml"
}

stop_server() {
  if ours; then
    local pid
    pid=$(cat "$folder/pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  if [ -f "$folder/server_dir" ]; then rm -rf "$(cat "$folder/server_dir")"; fi
  rm -rf "$folder"
}

# Something listens on 127.0.0.1:PORT.
accepts() { timeout 2 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1"' _ "$1" 2>/dev/null; }
# Icecast's status page comes back from 127.0.0.1:PORT.
answers() {
  local reply
  reply=$(timeout 3 bash -c \
    'exec 3<>"/dev/tcp/127.0.0.1/$1"; printf "GET /status-json.xsl HTTP/1.0\r\n\r\n" >&3; cat <&3' \
    _ "$1" 2>/dev/null) || true
  [[ $reply == *icestats* ]]
}
# A port below the kernel's range for outgoing connections that nothing
# listens on, so that a connection of a test running alongside cannot take it.
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 12000))
    accepts "$port" || { echo "$port"; return; }
  done
}

if [ "$action" = stop ]; then
  stop_server
  exit 0
fi

template=$3
# What an interrupted run left behind.
stop_server
mkdir -p "$folder"
# Icecast, run as root, drops to nobody before it opens its logs and reads
# the certificate: both live where nobody can reach them.
server_dir=$(mktemp -d /tmp/kestrova-windows-icecast-XXXXXX)
echo "$server_dir" >"$folder/server_dir"
chmod 755 "$server_dir"
mkdir "$server_dir/log"
chmod 777 "$server_dir/log"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost \
  -keyout "$server_dir/key.pem" -out "$folder/certificate.pem" 2>/dev/null
cat "$folder/certificate.pem" "$server_dir/key.pem" >"$server_dir/tls.pem"
chmod 644 "$server_dir/tls.pem"

# A port picked at random may be taken by a parallel test before the server
# binds it (Icecast carries on without it): then try others.
for attempt in 1 2 3 4 5; do
  port=$(free_port)
  tls_port=$(free_port)
  [ "$tls_port" != "$port" ] || continue
  tls_socket="  <listen-socket><port>$tls_port</port><bind-address>127.0.0.1</bind-address><ssl>1</ssl></listen-socket>"
  sed -e "s|@PORT@|$port|g" -e "s|@ADMIN_PASSWORD@|$admin_password|g" \
    -e "s|@LOG_DIR@|$server_dir/log|g" \
    -e "s|^  <fileserve>|$tls_socket\n&|" \
    -e "s|<paths>|&<ssl-certificate>$server_dir/tls.pem</ssl-certificate>|" \
    "$template" >"$server_dir/icecast.xml"
  # In a session of its own, its output to a file: CTest waits for neither.
  setsid /usr/bin/icecast2 -c "$server_dir/icecast.xml" \
    </dev/null >>"$server_dir/stdout.log" 2>&1 &
  pid=$!
  echo "$pid" >"$folder/pid"
  up=no
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    if answers "$port" && accepts "$tls_port"; then up=yes; break; fi
    sleep 0.1
  done
  if [ "$up" = yes ]; then
    echo "$port" >"$folder/port"
    echo "$tls_port" >"$folder/tls_port"
    echo "$admin_password" >"$folder/admin_password"
    echo "$server_dir/log" >"$folder/log_dir"
    echo "icecast2 (pid $pid) on 127.0.0.1:$port, TLS on $tls_port"
    exit 0
  fi
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "attempt $attempt: icecast2 did not come up on ports $port and $tls_port"
done
cat "$server_dir/stdout.log" "$server_dir/log/error.log" 2>/dev/null | tail -20
stop_server
exit 1
