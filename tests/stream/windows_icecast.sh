#!/usr/bin/env bash
# Real servers on the Linux host for the Windows tests under Wine, which
# cannot start a Linux program themselves. CTest runs `start` before those
# tests and `stop` after them:
#   windows_icecast.sh start FOLDER TEMPLATE
#   windows_icecast.sh stop FOLDER
# `start` makes a self-signed RSA certificate for "localhost" (Wine's
# SChannel takes no self-signed ECDSA one), fills in TEMPLATE
# (scripts/icecast.xml.in) with free ports on 127.0.0.1, a plain one and a
# TLS one (the TLS one on ::1 too), starts /usr/bin/icecast2 on its own and
# leaves in FOLDER what the tests read through Wine's Z: drive: port,
# tls_port, admin_password, certificate.pem (what a source trusts), log_dir
# (Icecast's logs) and pid. For the TLS refusals it also starts a second
# Icecast serving a chain (tests/support/make_tls_chain.sh: chain_tls_port,
# root.pem, chain_pid) and a server speaking TLS 1.1 only (tls11_port,
# tls11_pid). `stop` ends those servers, by their pids, and removes FOLDER
# and its files.
set -euo pipefail
action=$1
folder=$2
admin_password=copperwren12
here=$(cd "$(dirname "$0")" && pwd)

# A server of ours: the pid in PIDFILE still runs with PATTERN in its command line.
ours() {
  [ -f "$1" ] && tr '\0' ' ' <"/proc/$(cat "$1")/cmdline" 2>/dev/null | grep -qF -- "$2"
}

stop_one() {
  if ours "$1" "$2"; then
    local pid
    pid=$(cat "$1")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
}

stop_server() {
  if [ -f "$folder/server_dir" ]; then
    local dir
    dir=$(cat "$folder/server_dir")
    stop_one "$folder/pid" "$dir/icecast.xml"
    stop_one "$folder/chain_pid" "$dir/chain/icecast.xml"
    stop_one "$folder/tls11_pid" "$dir/key.pem"
    rm -rf "$dir"
  fi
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
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost \
  -keyout "$server_dir/key.pem" -out "$folder/certificate.pem" 2>/dev/null
cat "$folder/certificate.pem" "$server_dir/key.pem" >"$server_dir/tls.pem"
mkdir "$server_dir/chain"
bash "$here/../support/make_tls_chain.sh" "$server_dir/chain" >/dev/null
cp "$server_dir/chain/root.pem" "$folder/root.pem"

# Starts icecast2 from DIR/icecast.xml serving DIR/tls.pem; sets `port` and
# `tls_port` and writes the pid to PIDFILE. A port picked at random may be
# taken by a parallel test before the server binds it (Icecast carries on
# without it): then it tries others.
start_icecast() {
  local dir=$1 pidfile=$2 pid up
  mkdir -p "$dir/log"
  chmod 755 "$dir"
  chmod 777 "$dir/log"
  chmod 644 "$dir/tls.pem"
  for attempt in 1 2 3 4 5; do
    port=$(free_port)
    tls_port=$(free_port)
    [ "$tls_port" != "$port" ] || continue
    local tls_socket=""
    for address in 127.0.0.1 ::1; do
      tls_socket+="  <listen-socket><port>$tls_port</port><bind-address>$address</bind-address><ssl>1</ssl></listen-socket>\n"
    done
    sed -e "s|@PORT@|$port|g" -e "s|@ADMIN_PASSWORD@|$admin_password|g" \
      -e "s|@LOG_DIR@|$dir/log|g" \
      -e "s|^  <fileserve>|$tls_socket&|" \
      -e "s|<paths>|&<ssl-certificate>$dir/tls.pem</ssl-certificate>|" \
      "$template" >"$dir/icecast.xml"
    # In a session of its own, its output to a file: CTest waits for neither.
    setsid /usr/bin/icecast2 -c "$dir/icecast.xml" </dev/null >>"$dir/stdout.log" 2>&1 &
    pid=$!
    echo "$pid" >"$pidfile"
    up=no
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break
      if answers "$port" && accepts "$tls_port"; then up=yes; break; fi
      sleep 0.1
    done
    [ "$up" = yes ] && return 0
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    echo "attempt $attempt: icecast2 did not come up on ports $port and $tls_port"
  done
  cat "$dir/stdout.log" "$dir/log/error.log" 2>/dev/null | tail -20
  return 1
}

fail() {
  stop_server
  exit 1
}

cp "$server_dir/chain/chain.pem" "$server_dir/chain/tls.pem"
start_icecast "$server_dir/chain" "$folder/chain_pid" || fail
echo "$tls_port" >"$folder/chain_tls_port"

tls11_port=$(free_port)
setsid openssl s_server -accept "127.0.0.1:$tls11_port" -cert "$folder/certificate.pem" \
  -key "$server_dir/key.pem" -tls1_1 -cipher DEFAULT:@SECLEVEL=0 -www -quiet \
  </dev/null >>"$server_dir/tls11.log" 2>&1 &
echo $! >"$folder/tls11_pid"
for _ in $(seq 100); do accepts "$tls11_port" && break; sleep 0.1; done
accepts "$tls11_port" || fail
echo "$tls11_port" >"$folder/tls11_port"

start_icecast "$server_dir" "$folder/pid" || fail
echo "$port" >"$folder/port"
echo "$tls_port" >"$folder/tls_port"
echo "$admin_password" >"$folder/admin_password"
echo "$server_dir/log" >"$folder/log_dir"
echo "icecast2 (pid $(cat "$folder/pid")) on 127.0.0.1:$port, TLS on $tls_port;" \
  "chain on $(cat "$folder/chain_tls_port"), TLS 1.1 on $tls11_port"
