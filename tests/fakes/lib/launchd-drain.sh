# The end of a bootout in the launchctl stand-in, started in a session of its
# own so that it outlives whoever called launchctl: waits for the job's process
# to end (SIGKILL after the job's ExitTimeOut, 20 s), then for the rest of the
# drain, then removes the job from the table, which frees its label.
# Models launchctl(1) "bootout" (it may return before the service is gone, and
# a bootstrap of the label fails with 5 until then) and launchd.plist(5)
# ExitTimeOut (SIGTERM, then SIGKILL after 20 s by default).
#   launchd-drain.sh JOB_FOLDER DRAIN_MS [PID]
job=$1 drain_ms=$2 pid=${3:-}
started=$(date +%s%N)
if [[ -n $pid ]]; then
  deadline=$((started + 20000000000))
  while kill -0 "$pid" 2>/dev/null; do
    if (($(date +%s%N) > deadline)); then kill -KILL "$pid" 2>/dev/null; fi
    sleep 0.01
  done
fi
left_ns=$((started + drain_ms * 1000000 - $(date +%s%N)))
if ((left_ns > 0)); then sleep "$(printf '%d.%09d' $((left_ns / 1000000000)) $((left_ns % 1000000000)))"; fi
exec {lock}>"$(dirname "$(dirname "$job")")/lock"
flock "$lock"
rm -rf "$job"
