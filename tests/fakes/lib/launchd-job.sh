# One running job of the launchctl stand-in, started in a session of its own:
# runs the job's program in a process group of its own, notes its pid, and when
# the program ends, ends whatever is left in its process group, as launchd does
# for a job without AbandonProcessGroup.
# Models launchd.plist(5) AbandonProcessGroup ("when a job dies, launchd kills
# any remaining processes with the same process group ID").
#   launchd-job.sh JOB_FOLDER STDOUT_PATH STDERR_PATH
job=$1
mapfile -d '' args < "$job/arguments"
setsid "${args[@]}" </dev/null >>"$2" 2>>"$3" &
pid=$!
echo "$pid" > "$job/pid.tmp" && mv "$job/pid.tmp" "$job/pid"
wait "$pid"
status=$?
kill -KILL -- "-$pid" 2>/dev/null
echo "$status" > "$job/exit-status"
