# Sourced by the test scripts: `phase NAME COMMAND...` runs one step, records its wall time and
# outcome, and stops the script at the first failure; the table of every phase run so far is
# printed when the script ends, failed or not, so each change sees what it costs.
vz_phase_names=()
vz_phase_secs=()
vz_phase_results=()
vz_phase_start=$SECONDS

phase() {
  local name=$1
  shift
  echo "== $name"
  local t0=$SECONDS rc=0
  "$@" || rc=$?
  vz_phase_names+=("$name")
  vz_phase_secs+=($((SECONDS - t0)))
  if [ "$rc" -eq 0 ]; then vz_phase_results+=(ok); else vz_phase_results+=("failed ($rc)"); fi
  return "$rc"
}

vz_clock() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }

vz_phase_table() {
  [ ${#vz_phase_names[@]} -gt 0 ] || return 0
  echo
  echo "== phases (wall time, m:ss)"
  local i
  for i in "${!vz_phase_names[@]}"; do
    printf '  %-28s %8s  %s\n' "${vz_phase_names[$i]}" "$(vz_clock "${vz_phase_secs[$i]}")" \
      "${vz_phase_results[$i]}"
  done
  printf '  %-28s %8s\n' total "$(vz_clock $((SECONDS - vz_phase_start)))"
}
trap vz_phase_table EXIT
