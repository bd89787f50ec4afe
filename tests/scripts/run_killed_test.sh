#!/usr/bin/env bash
# scripts/run ended by a signal while its qvlogonui is in the middle of a sign-in, then a new run
# in the same tree: the new run starts at once and signs the demo user in, and nothing of the
# ended run is left, neither its server (which would keep the port) nor its qvlogonui (which would
# wait on). SIGKILL ends the script's shell alone, and the next run stops what it left; SIGTERM
# lets the run end its programs itself. While the first run lives a second one is refused.
#
#   run_killed_test.sh SCRIPTS_RUN QVLOGONUI QVTESTIDP
#
# The script runs in a tree of its own: its setup and build do nothing, its build/asan holds the
# programs given here and its tools/ is the repository's. The sign-ins are real, on
# 127.0.0.1:47443, the port of the roads' profiles.
set -euo pipefail

run="$1"
qvlogonui="$(readlink -f "$2")"
qvtestidp="$(readlink -f "$3")"
repository="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
port=47443
work="$(mktemp -d)"

fail() { echo "FAIL: $*" >&2; exit 1; }

# started_at PID: when process PID started (field 22 of its stat); fails for no process or a
# zombie. With the id it names one process, whatever gets the id later.
started_at() {
  local stat fields
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  read -r -a fields <<<"${stat##*) }"
  [ "${fields[0]}" != Z ] || return 1
  echo "${fields[19]}"
}
# alive PID START PROGRAM: that process still runs PROGRAM.
alive() {
  [ "$(started_at "$1" 2>/dev/null || true)" = "$2" ] &&
    [ "$(readlink "/proc/$1/exe" 2>/dev/null || true)" = "$3" ]
}

# wait_for SECONDS WHAT COMMAND...: polls COMMAND until it holds; fails saying what it waited for.
wait_for() {
  local seconds="$1" what="$2" i
  shift 2
  for ((i = 0; i < seconds * 10; i++)); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  fail "waited $seconds s for $what"
}

first=""              # the first run of a case (this script's child until it is waited for)
first_programs=()     # its qvlogonui and qvtestidp: "PID START PROGRAM"
feed=""
cleanup() {
  local entry pid start program
  if [ -n "$first" ]; then kill -KILL "$first" 2>/dev/null || true; fi
  # A run that failed here may have left its programs running, its server on the port.
  for entry in "${first_programs[@]}"; do
    read -r pid start program <<<"$entry"
    if alive "$pid" "$start" "$program"; then kill -KILL "$pid" 2>/dev/null || true; fi
  done
  if [ -n "$feed" ]; then exec {feed}>&-; fi
  rm -rf "$work"
}
trap cleanup EXIT

tree="$work/tree"
mkdir -p "$tree/scripts" "$tree/build/asan/tools/logonui" "$tree/build/asan/tools/testidp"
cp "$run" "$tree/scripts/run"
ln -s "$repository/tools" "$tree/tools"
ln -s "$qvlogonui" "$tree/build/asan/tools/logonui/qvlogonui"
ln -s "$qvtestidp" "$tree/build/asan/tools/testidp/qvtestidp"
printf '#!/usr/bin/env bash\n' >"$tree/scripts/setup"
chmod +x "$tree/scripts/setup"
cat >"$tree/scripts/build_env" <<BUILD_ENV
. "$repository/scripts/build_env"
configure() { :; }
build_targets() { :; }
BUILD_ENV

# first_run_programs: finds the first run's qvlogonui and qvtestidp among its children.
first_run_programs() {
  local stat_file stat fields pid exe logonui="" idp=""
  for stat_file in /proc/[0-9]*/stat; do
    read -r stat 2>/dev/null <"$stat_file" || continue
    read -r -a fields <<<"${stat##*) }"
    [ "${fields[1]}" = "$first" ] || continue  # its parent
    pid="${stat%% *}"
    exe="$(readlink "/proc/$pid/exe" 2>/dev/null || true)"
    if [ "$exe" = "$qvlogonui" ]; then logonui="$pid $(started_at "$pid" || true) $qvlogonui"; fi
    if [ "$exe" = "$qvtestidp" ]; then idp="$pid $(started_at "$pid" || true) $qvtestidp"; fi
  done
  [ -n "$logonui" ] && [ -n "$idp" ] || return 1
  first_programs=("$logonui" "$idp")
}
first_run_ended() { ! started_at "$first" >/dev/null; }
none_alive() {
  local entry pid start program
  for entry in "${first_programs[@]}"; do
    read -r pid start program <<<"$entry"
    if alive "$pid" "$start" "$program"; then return 1; fi
  done
}
port_free() {
  local hex
  printf -v hex ':%04X' "$port"
  ! awk -v port="$hex" 'substr($2, length($2) - 4) == port && $4 == "0A" { found = 1 } END { exit !found }' \
    /proc/net/tcp /proc/net/tcp6
}

# The signal, and what becomes of the run's qvlogonui and server before the next run starts.
cases=(
  "KILL left"    # the shell alone dies: they run on until the next run stops them
  "TERM ended"   # the run ends them as it ends
)
for entry in "${cases[@]}"; do
  read -r signal programs <<<"$entry"
  wait_for 60 "port $port to be free (another program listens on it)" port_free

  # An interactive run whose input is a pipe held open here: qvlogonui goes as far as the input
  # takes it and then waits, as a user who has not typed the next line yet.
  rm -f "$work/feed"
  mkfifo "$work/feed"
  exec {feed}<>"$work/feed"
  "$tree/scripts/run" --interactive <"$work/feed" >"$work/first.out" 2>&1 {feed}>&- &
  first=$!
  wait_for 60 "the first run's qvlogonui and server (SIG$signal case)" first_run_programs
  printf 'select 0\nwait-shown 27\n' >&"$feed"
  wait_for 60 "the first run's tile to show its methods (SIG$signal case)" \
    grep -q '^== Tiles when field 27 shows$' "$work/first.out"

  status=0
  timeout 20 "$tree/scripts/run" >"$work/refused.out" 2>&1 || status=$?
  [ "$status" -eq 1 ] || { cat "$work/refused.out"; fail "a run while another plays exited $status, not 1"; }
  grep -qF "run: another scripts/run is under way in this tree (pid $first, road push" "$work/refused.out" ||
    { cat "$work/refused.out"; fail "the refused run does not name the run under way"; }

  kill -s "$signal" "$first"
  wait_for 20 "the first run to end after SIG$signal" first_run_ended
  wait "$first" || true
  first=""
  case "$programs" in
    left)
      if none_alive; then fail "SIG$signal of the script alone ended its programs: nothing is left to stop"; fi
      ;;
    ended)
      wait_for 20 "the qvlogonui and server of the run SIG$signal ended to end" none_alive
      ;;
  esac

  # The first run's qvlogonui still waits for input here: only the next run can end it.
  status=0
  timeout 120 "$tree/scripts/run" >"$work/second.out" 2>&1 || status=$?
  if [ "$status" -ne 0 ] || [ "$(tail -n 1 "$work/second.out")" != '== Signed in: .\demo' ]; then
    cat "$work/first.out" "$work/second.out"
    fail "SIG$signal case: the run after the ended one exited $status without signing demo in"
  fi
  none_alive || fail "SIG$signal case: the ended run's qvlogonui or server outlived the next run"
  exec {feed}>&-
  feed=""
done
echo "run_killed_test: after SIGKILL and SIGTERM of a run the next run signed in, nothing of the first left"
