# Sourced by the test scripts: `phase NAME COMMAND...` runs one step, records its wall time and
# outcome, and stops the script at the first failure; the table of every phase run so far is
# printed when the script ends, failed or not, so each change sees what it costs.
#
# Builds can also run beside the suites: the suites wait on real programs far more than they
# compute and leave the cores half idle. `beside FUNCTION` starts FUNCTION in the background, in
# a process group of its own; it runs its steps with `beside_step NAME COMMAND...` (at a low CPU
# priority, nice ${VZ_BESIDE_NICE:-10}, so the tests' own processes keep their timing; output in
# a log file), and
# `await NAME` waits for such a step, records it in the table and stops the script if it failed,
# showing the end of its log. The background work is killed when the script ends early.
vz_phase_names=()
vz_phase_secs=()
vz_phase_results=()
vz_phase_start=$SECONDS
vz_beside_dir=
vz_beside_pid=

vz_record() { # NAME SECONDS RC
  vz_phase_names+=("$1")
  vz_phase_secs+=("$2")
  if [ "$3" -eq 0 ]; then vz_phase_results+=(ok); else vz_phase_results+=("failed ($3)"); fi
}

phase() {
  local name=$1
  shift
  echo "== $name"
  local t0=$SECONDS rc=0
  "$@" || rc=$?
  vz_record "$name" $((SECONDS - t0)) "$rc"
  return "$rc"
}

vz_slug() { echo "${1// /_}"; }

beside() {
  vz_beside_dir=$(mktemp -d "${TMPDIR:-/tmp}/vz-beside.XXXXXX")
  echo "== beside the suites: $1 (logs in $vz_beside_dir)"
  set -m # its own process group, so that one signal stops all of it
  "$1" </dev/null &
  vz_beside_pid=$!
  set +m
}

beside_step() {
  local name=$1 slug
  slug=$(vz_slug "$1")
  shift
  local t0=$SECONDS rc=0
  # Not 19: at the lowest priority a build got about 1.5% of a busy core and the suites then
  # waited minutes for it; at 10 it gets about a tenth, which the suites' waits leave free.
  nice -n "${VZ_BESIDE_NICE:-10}" "$@" >"$vz_beside_dir/$slug.log" 2>&1 || rc=$?
  echo "$rc $((SECONDS - t0))" >"$vz_beside_dir/$slug.done"
  return "$rc"
}

await() {
  local name=$1 slug t0=$SECONDS rc secs
  slug=$(vz_slug "$1")
  local done_file=$vz_beside_dir/$slug.done log=$vz_beside_dir/$slug.log
  while [ ! -e "$done_file" ]; do
    if ! kill -0 "$vz_beside_pid" 2>/dev/null && [ ! -e "$done_file" ]; then
      echo "== $name never ran: the background work ended before it" >&2
      vz_record "$name (beside)" 0 1
      return 1
    fi
    sleep 1
  done
  read -r rc secs <"$done_file"
  echo "== $name (beside the suites): $(vz_clock "$secs"), waited $(vz_clock $((SECONDS - t0)))"
  vz_record "$name (beside)" "$secs" "$rc"
  if [ "$rc" -ne 0 ]; then
    echo "== the end of $log:" >&2
    tail -n 200 "$log" >&2
  fi
  return "$rc"
}

vz_clock() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }

vz_phase_table() {
  if [ -n "$vz_beside_pid" ] && kill -0 "$vz_beside_pid" 2>/dev/null; then
    kill -TERM -- "-$vz_beside_pid" 2>/dev/null || true
    wait "$vz_beside_pid" 2>/dev/null || true
  fi
  [ ${#vz_phase_names[@]} -gt 0 ] || return 0
  echo
  echo "== phases (wall time, m:ss; a build marked \"beside\" ran while the suites ran)"
  local i
  for i in "${!vz_phase_names[@]}"; do
    printf '  %-34s %8s  %s\n' "${vz_phase_names[$i]}" "$(vz_clock "${vz_phase_secs[$i]}")" \
      "${vz_phase_results[$i]}"
  done
  printf '  %-34s %8s\n' total "$(vz_clock $((SECONDS - vz_phase_start)))"
}
trap vz_phase_table EXIT
