# Times the stages of a long command: sourced by scripts/test and the scripts
# of scripts/test.d.
#
#   stages_begin            starts the clock of the total and the list of lines
#   stage NAME COMMAND...   runs COMMAND, then prints "--- NAME  W wall  C s CPU"
#                           and records the line for stage_summary; a failed
#                           COMMAND sets stages_failed=1 and stage_status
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

# Prints the CPU seconds (user + system) of the waited-for children so far.
# `times` runs in this shell (a command substitution would start a fresh
# process whose children have used nothing), so its output goes to a file.
stages_cpu_file=$(mktemp -u)
stages_cpu() {
  times >"$stages_cpu_file"
  awk 'NR == 2 {
    total = 0
    for (i = 1; i <= 2; i++) { split($i, p, "m"); total += p[1] * 60 + p[2] }
    printf "%.1f", total
  }' "$stages_cpu_file"
  rm -f "$stages_cpu_file"
}

# stages_line NAME STARTED CPU_AFTER CPU_BEFORE STATUS: one line of the summary.
stages_line() {
  awk -v n="$1" -v s="$2" -v e="$EPOCHREALTIME" -v c="$3" -v c0="$4" -v st="$5" 'BEGIN {
      w = e - s
      printf "%-32s %4dm%04.1fs wall %7.1f s CPU%s\n", n, int(w / 60), w - 60 * int(w / 60), c - c0,
        (st == 0 ? "" : "  FAILED")
    }'
}

stage() {
  local name=$1 started=$EPOCHREALTIME cpu_before cpu_after status=0
  shift
  cpu_before=$(stages_cpu)
  echo "=== $name ==="
  ("$@") &
  wait $! || status=$?
  cpu_after=$(stages_cpu)
  local line
  line=$(stages_line "$name" "$started" "$cpu_after" "$cpu_before" "$status")
  echo "--- $line"
  echo "$line" >>"$KESTROVA_STAGES"
  stage_status=$status
  [ "$status" -eq 0 ] || stages_failed=1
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
  stages_line total "$stages_started" "$(stages_cpu)" 0 0
}
