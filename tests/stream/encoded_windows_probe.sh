#!/bin/sh
# Reads back with the Linux ffprobe what the Windows encoder child test left
# in FOLDER: each output's first stream must be what its .expect file says.
#   encoded_windows_probe.sh FOLDER
set -u
folder=$1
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
# The test encodes five codecs: fewer files means some went missing.
if [ "$count" -ne 5 ]; then
  echo "FAIL expected 5 encoded files in $folder, found $count"
  status=1
fi
exit $status
