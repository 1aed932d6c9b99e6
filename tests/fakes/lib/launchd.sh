# The launchctl stand-in's job table: one folder per loaded label under
# $TVX_FAKE_DIR/launchd/jobs, changed only under one lock. Sourced by
# tests/fakes/bin/launchctl after record.sh.
# Models launchctl(1): one service per label in a domain, so "bootstrap" of a
# loaded label fails (5: Input/output error), "bootout" of an absent one fails
# (3: No such process) and "print" of one fails with 113; the messages and
# statuses themselves are written by tests/fakes/bin/launchctl.
launchd_state="$fake_dir/launchd"
mkdir -p "$launchd_state/jobs"
launchd_lib=$(dirname "${BASH_SOURCE[0]}")

launchd_lock() {
  exec {launchd_lock_fd}>"$launchd_state/lock"
  flock "$launchd_lock_fd"
}

launchd_job_dir() {
  # A label is a reverse-DNS name; anything else cannot be a folder name here.
  [[ $1 =~ ^[A-Za-z0-9._-]+$ ]] || fake_unmodelled launchctl "label $1"
  echo "$launchd_state/jobs/$1"
}

# XML text with the five predefined entities read back.
launchd_unescape() {
  local s=$1
  s=${s//&lt;/<}
  s=${s//&gt;/>}
  s=${s//&quot;/\"}
  s=${s//&apos;/\'}
  s=${s//&amp;/\&}
  printf '%s' "$s"
}

# Reads the keys the stand-in models from an XML property list: sets
# plist_label, plist_args (array), plist_run_at_load, plist_out, plist_err.
# Fails for a file that names no label or no program.
launchd_read_plist() {
  local text
  text=$(tr -d '\n\t' < "$1") || return 1
  text=$(sed -E 's/>[ ]+</></g' <<< "$text")
  plist_label= plist_args=() plist_run_at_load=0 plist_out=/dev/null plist_err=/dev/null
  local re_string='<key>([A-Za-z]+)</key><string>([^<]*)</string>'
  local rest=$text
  while [[ $rest =~ $re_string ]]; do
    case ${BASH_REMATCH[1]} in
      Label) plist_label=$(launchd_unescape "${BASH_REMATCH[2]}") ;;
      StandardOutPath) plist_out=$(launchd_unescape "${BASH_REMATCH[2]}") ;;
      StandardErrorPath) plist_err=$(launchd_unescape "${BASH_REMATCH[2]}") ;;
    esac
    rest=${rest#*"${BASH_REMATCH[0]}"}
  done
  [[ $text == *'<key>RunAtLoad</key><true/>'* ]] && plist_run_at_load=1
  local re_args='<key>ProgramArguments</key><array>((<string>[^<]*</string>)*)</array>'
  [[ $text =~ $re_args ]] || return 1
  local items=${BASH_REMATCH[1]}
  while [[ $items =~ ^\<string\>([^<]*)\</string\> ]]; do
    plist_args+=("$(launchd_unescape "${BASH_REMATCH[1]}")")
    items=${items#"${BASH_REMATCH[0]}"}
  done
  [[ -n $plist_label && ${#plist_args[@]} -gt 0 ]]
}

# Adds the job read by launchd_read_plist, and starts it when jobs run.
launchd_load() {
  local job=$1 plist=$2
  mkdir -p "$job"
  printf '%s\n' "$plist" > "$job/plist"
  printf '%s\0' "${plist_args[@]}" > "$job/arguments"
  if [[ -f $launchd_state/run-jobs && $plist_run_at_load == 1 ]]; then
    setsid -f bash "$launchd_lib/launchd-job.sh" "$job" "$plist_out" "$plist_err" </dev/null >/dev/null 2>&1 {launchd_lock_fd}>&-
    # The pid is known before bootstrap returns, as launchd knows it.
    local tries=0
    while [[ ! -f $job/pid && ! -f $job/exit-status ]] && ((tries++ < 500)); do sleep 0.01; done
  fi
}

launchd_pid() {
  local pid
  pid=$(cat "$1/pid" 2>/dev/null) && kill -0 "$pid" 2>/dev/null && echo "$pid"
}

launchd_bootout() {
  local job=$1 drain_ms
  drain_ms=$(cat "$launchd_state/drain-ms" 2>/dev/null || echo 3000)
  # What users report; a test picks its drain within that range, never below.
  ((drain_ms >= 3000 && drain_ms <= 5000)) || fake_unmodelled launchctl "a drain of $drain_ms ms (launchd takes 3000-5000)"
  : > "$job/draining"
  local pid
  pid=$(launchd_pid "$job") && kill -TERM "$pid" 2>/dev/null
  setsid -f bash "$launchd_lib/launchd-drain.sh" "$job" "$drain_ms" "${pid:-}" </dev/null >/dev/null 2>&1 {launchd_lock_fd}>&-
}

launchd_print() {
  local job=$1 target=$2
  local args=()
  mapfile -d '' args < "$job/arguments"
  local pid state=running
  if [[ -f $launchd_state/run-jobs ]]; then
    pid=$(launchd_pid "$job") || state="not running"
  fi
  [[ -f $job/draining ]] && state=SIGTERMed
  printf '%s = {\n' "$target"
  printf '\tactive count = %s\n' "$([[ $state == running ]] && echo 1 || echo 0)"
  printf '\tpath = %s\n' "$(cat "$job/plist")"
  printf '\ttype = LaunchAgent\n'
  printf '\tstate = %s\n\n' "$state"
  printf '\tprogram = %s\n' "${args[0]}"
  printf '\targuments = {\n'
  local a
  for a in "${args[@]}"; do printf '\t\t%s\n' "$a"; done
  printf '\t}\n\n'
  [[ -n ${pid:-} ]] && printf '\tpid = %s\n' "$pid"
  printf '}\n'
}
