# Times the stages of a long command: sourced by scripts/test and the scripts
# of scripts/test.d.
#
#   stages_begin            starts the clock of the total and the list of lines
#   stage NAME COMMAND...   runs COMMAND, then prints "--- NAME  W wall  C s CPU"
#                           and records the line for stage_summary; a failed
#                           COMMAND sets stages_failed=1 and stage_status
#   stage_start NAME COMMAND...
#                           starts COMMAND beside the stages that follow; its
#   stage_finish NAME       output is printed, with its line, once it has ended
#   stage_or_stop NAME COMMAND...
#                           the same, and a failed COMMAND ends the script
#                           (after the summary, in the script that owns it)
#   stage_summary           prints every recorded line and the total
#
# CPU is user plus system time of the processes the command waited for
# (compilers, tests, servers the tests stop), from the shell's `times`; work
# left to daemons (a Wine server) is not in it. The lines go to the file
# $KESTROVA_STAGES, so a script run inside a stage (a test.d script) adds its
# own steps to the caller's summary.
#
# COMMAND runs in a subshell with `set -e` in force, so its first failed step
# ends it. That holds only while nothing around it is a condition (`stage ...
# || ...`, or a subshell run as `(...) || ...`, turns `set -e` off for all it
# runs): hence the subshell in the background and waited for, and the status
# in variables rather than in the return value.

# Only the script that prints the summary (stages_begin) keeps the lines; a
# script run on its own prints each as its stage ends.
KESTROVA_STAGES=${KESTROVA_STAGES:-/dev/null}
stages_owner=
stages_begin() {
  KESTROVA_STAGES=$(mktemp)
  export KESTROVA_STAGES
  stages_owner=$$
  stages_started=$EPOCHREALTIME
  trap 'rm -f "$KESTROVA_STAGES"' EXIT
}
stages_failed=0
stage_status=0

# stages_cpu FILE: writes the CPU seconds (user + system) of the waited-for
# children so far to FILE. Never in a command substitution: that would run it
# in a new process, whose children have used nothing.
stages_cpu() {
  times >"$1"
  awk 'NR == 2 {
    total = 0
    for (i = 1; i <= 2; i++) { split($i, p, "m"); total += p[1] * 60 + p[2] }
    printf "%.1f", total
  }' "$1" >"$1.cpu"
  mv "$1.cpu" "$1"
}

# stages_line NAME STARTED ENDED CPU STATUS: one line of the summary.
stages_line() {
  awk -v n="$1" -v s="$2" -v e="$3" -v c="$4" -v st="$5" 'BEGIN {
      w = e - s
      printf "%-32s %4dm%04.1fs wall %7.1f s CPU%s\n", n, int(w / 60), w - 60 * int(w / 60), c,
        (st == 0 ? "" : "  FAILED")
    }'
}

# stages_run CPU_FILE COMMAND...: runs COMMAND, then writes the CPU seconds
# it took and the time it ended to CPU_FILE; its status is COMMAND's. Run in
# a subshell of its own, so that those seconds are the command's alone even
# beside another stage, and the end is its own, not when it was waited for.
stages_run() {
  local cpu_file=$1 status=0
  shift
  ("$@") &
  wait $! || status=$?
  stages_cpu "$cpu_file"
  echo " $EPOCHREALTIME" >>"$cpu_file"
  return $status
}

# stages_end NAME STARTED STATUS CPU_FILE: records the line of a stage that
# has ended.
stages_end() {
  local name=$1 started=$2 status=$3 cpu_file=$4 line cpu ended
  read -r cpu ended <"$cpu_file" || true
  line=$(stages_line "$name" "$started" "${ended:-$EPOCHREALTIME}" "${cpu:-0}" "$status")
  rm -f "$cpu_file"
  echo "--- $line"
  echo "$line" >>"$KESTROVA_STAGES"
  stage_status=$status
  [ "$status" -eq 0 ] || stages_failed=1
}

stage() {
  local name=$1 started=$EPOCHREALTIME cpu_file status=0
  shift
  cpu_file=$(mktemp)
  echo "=== $name ==="
  (stages_run "$cpu_file" "$@") &
  wait $! || status=$?
  stages_end "$name" "$started" "$status" "$cpu_file"
}

# stage_start NAME COMMAND...: starts a stage beside the ones that follow,
# its output kept until stage_finish NAME prints it with its line. For a
# stage that mostly waits (on servers, timers, Wine) while others compile.
declare -A stages_bg_pid stages_bg_started stages_bg_cpu stages_bg_log
stage_start() {
  local name=$1
  shift
  stages_bg_started[$name]=$EPOCHREALTIME
  stages_bg_cpu[$name]=$(mktemp)
  stages_bg_log[$name]=$(mktemp)
  echo "=== $name (started; its output follows when it ends) ==="
  (stages_run "${stages_bg_cpu[$name]}" "$@") >"${stages_bg_log[$name]}" 2>&1 &
  stages_bg_pid[$name]=$!
}

# stage_finish NAME: waits for a stage begun with stage_start; sets
# stage_status as `stage` does. Nothing happens for a stage never started.
stage_finish() {
  local name=$1 status=0
  [ -n "${stages_bg_pid[$name]:-}" ] || return 0
  wait "${stages_bg_pid[$name]}" || status=$?
  unset "stages_bg_pid[$name]"
  echo "=== $name ==="
  cat "${stages_bg_log[$name]}"
  rm -f "${stages_bg_log[$name]}"
  stages_end "$name" "${stages_bg_started[$name]}" "$status" "${stages_bg_cpu[$name]}"
}

stage_or_stop() {
  stage "$@"
  if [ "$stage_status" -ne 0 ]; then
    [ -z "$stages_owner" ] || stage_summary
    exit 1
  fi
}

stage_summary() {
  echo "=== time per stage ==="
  cat "$KESTROVA_STAGES"
  local cpu_file
  cpu_file=$(mktemp)
  stages_cpu "$cpu_file"
  stages_line total "$stages_started" "$EPOCHREALTIME" "$(cat "$cpu_file")" 0
  rm -f "$cpu_file"
}
