#!/bin/sh
# Reads back with the Linux ffprobe what a Windows test left in FOLDER: each
# output's first stream must be what its .expect file says, and there must be
# COUNT outputs (5 by default: the encoder child test's five codecs).
#   encoded_windows_probe.sh FOLDER [COUNT]
set -u
folder=$1
expected=${2:-5}
count=0
status=0
for expect in "$folder"/*.expect; do
  [ -f "$expect" ] || break
  file=${expect%.expect}
  want=$(cat "$expect")
  got=$(ffprobe -v error -select_streams a:0 \
    -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 "$file")
  if [ "$got" = "$want" ]; then
    echo "ok   $(basename "$file"): $got"
  else
    echo "FAIL $(basename "$file"): ffprobe reports '$got', expected '$want'"
    status=1
  fi
  count=$((count + 1))
done
# Fewer files means some went missing.
if [ "$count" -ne "$expected" ]; then
  echo "FAIL expected $expected encoded files in $folder, found $count"
  status=1
fi
exit $status
