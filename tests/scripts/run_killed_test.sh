#!/usr/bin/env bash
# scripts/run ended by a signal, then a new run in the same tree: nothing of the ended run runs
# beside the new one.
#  - Ended while it builds (SIGKILL and SIGTERM): once the next run holds the lock, no process of
#    the ended run's build runs, neither the compiler nor ninja nor cmake.
#  - Ended while qvlogonui waits at its password prompt in an --interactive run on a terminal
#    (SIGKILL and SIGTERM): within 10 s neither its qvlogonui nor its server runs, and the next
#    line typed at the terminal goes to the shell that started the run; the next run signs the
#    demo user in.
#  - A qvlogonui and a server recorded in build/run as a killed run's that still run (as when one
#    was started in the moment before it asked for its parent-death signal): the next run stops
#    its user's, says so, and leaves another user's alone (when this test runs as root).
# Where a case has nothing more to see once the next run holds the lock, the tree's setup ends
# that run (status 3), sparing a sign-in.
# While a first run lives, a second one is refused naming it.
#
#   run_killed_test.sh SCRIPTS_RUN QVLOGONUI QVTESTIDP
#
# The script runs in a tree of its own: its setup only looks for a killed run's build (below),
# its build/asan is a small Ninja build of its own whose targets have the names of the real ones
# and is built by scripts/build_env's build_targets, and it holds the programs given here; its
# tools/ is the repository's. The runs' servers and sign-ins are real, on 127.0.0.1:47443, the
# port of the roads' profiles.
set -euo pipefail

run="$1"
qvlogonui="$(readlink -f "$2")"
qvtestidp="$(readlink -f "$3")"
repository="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
port=47443
work="$(mktemp -d)"
tree="$work/tree"

fail() { echo "FAIL: $*" >&2; exit 1; }

# The process helpers, shared with the tree's setup and compiler below.
cat >"$work/processes.sh" <<'PROCESSES'
# started_at PID: when process PID started (field 22 of its stat); fails for no process or a
# zombie. With the id it names one process, whatever gets the id later.
started_at() {
  local stat fields
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  read -r -a fields <<<"${stat##*) }"
  [ "${fields[0]}" != Z ] || return 1
  echo "${fields[19]}"
}
# parent_of PID: the id of its parent.
parent_of() {
  local stat fields
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  read -r -a fields <<<"${stat##*) }"
  echo "${fields[1]}"
}
# alive PID START: that process still runs.
alive() { [ "$(started_at "$1" 2>/dev/null || true)" = "$2" ]; }
PROCESSES
. "$work/processes.sh"

# running PID START PROGRAM: that process still runs PROGRAM.
running() { alive "$1" "$2" && [ "$(readlink "/proc/$1/exe" 2>/dev/null || true)" = "$3" ]; }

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

first=""     # the first run of a case, or the terminal it runs on (this script's child)
feed=""      # the first run's input, held open here
others=()    # "PID START" of every other process a case started or recorded, stopped at the end
cleanup() {
  local entry pid start
  if [ -n "$first" ]; then kill -KILL "$first" 2>/dev/null || true; fi
  # A run that failed here may have left its programs running, its server on the port, or its
  # build; and the leftovers a case made stand for a killed run's.
  [ ! -f "$work/build-processes" ] || mapfile -t -O "${#others[@]}" others <"$work/build-processes"
  for entry in "${others[@]}"; do
    read -r pid start _ <<<"$entry"
    if alive "$pid" "$start"; then kill -KILL "$pid" 2>/dev/null || true; fi
  done
  if [ -n "$feed" ]; then exec {feed}>&-; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$tree/scripts" "$work/project"
cp "$run" "$tree/scripts/run"
ln -s "$repository/tools" "$tree/tools"
cat >"$tree/scripts/build_env" <<BUILD_ENV
. "$repository/scripts/build_env"
configure() { :; }
BUILD_ENV

# The tree's setup, which a run starts once it holds the lock: it notes each process of a killed
# run's build (recorded by the compiler) that still runs then, and ends the run (status 3) when
# $work/end-at-setup exists.
cat >"$tree/scripts/setup" <<SETUP
#!/usr/bin/env bash
. "$work/processes.sh"
if [ -f "$work/build-processes" ]; then
  while read -r pid start name; do
    if alive "\$pid" "\$start"; then echo "\$name (pid \$pid)" >>"$work/beside"; fi
  done <"$work/build-processes"
fi
[ ! -e "$work/end-at-setup" ] || exit 3
SETUP
chmod +x "$tree/scripts/setup"

# The build's compile-and-link step. While $work/slow exists it takes until it is stopped: it
# records itself, what it runs and each process above it up to the run's shell (which the lock
# file names) in $work/build-processes. Stopped, it takes two seconds to end, as a linker may
# that is writing its output: what the lock is to cover.
cat >"$work/compiler" <<COMPILER
#!/usr/bin/env bash
set -euo pipefail
. "$work/processes.sh"
if [ -e "$work/slow" ]; then
  trap 'sleep 2; exit 1' TERM
  sleep 300 &
  run_shell="\$(sed -n '1s/^pid \([0-9]*\),.*/\1/p' "$tree/build/run.lock")"
  {
    echo "\$! \$(started_at "\$!") sleep"
    pid=\$\$
    while [ "\$pid" -gt 1 ] && [ "\$pid" != "\$run_shell" ]; do
      name="\$(basename "\$(readlink "/proc/\$pid/exe")")"
      [ "\$pid" != \$\$ ] || name=compiler
      echo "\$pid \$(started_at "\$pid") \$name"
      pid="\$(parent_of "\$pid")"
    done
  } >"$work/build-processes.new"
  mv "$work/build-processes.new" "$work/build-processes"
  wait
fi
cp "\$1" "\$2"
COMPILER
chmod +x "$work/compiler"
cat >"$work/project/CMakeLists.txt" <<'PROJECT'
cmake_minimum_required(VERSION 3.20)
project(stand_in NONE)
add_custom_command(OUTPUT libQuorvaneLogin.so
  COMMAND "${COMPILER}" "${CMAKE_CURRENT_SOURCE_DIR}/module.cpp" libQuorvaneLogin.so
  DEPENDS module.cpp)
add_custom_target(QuorvaneLogin DEPENDS libQuorvaneLogin.so)
add_custom_target(qvlogonui)
add_custom_target(qvtestidp_program)
PROJECT
echo "// the module" >"$work/project/module.cpp"
cmake -S "$work/project" -B "$tree/build/asan" -G Ninja -DCOMPILER="$work/compiler" >/dev/null
mkdir -p "$tree/build/asan/tools/logonui" "$tree/build/asan/tools/testidp" "$tree/build/run"
ln -s "$qvlogonui" "$tree/build/asan/tools/logonui/qvlogonui"
ln -s "$qvtestidp" "$tree/build/asan/tools/testidp/qvtestidp"

port_free() {
  local hex
  printf -v hex ':%04X' "$port"
  ! awk -v port="$hex" 'substr($2, length($2) - 4) == port && $4 == "0A" { found = 1 } END { exit !found }' \
    /proc/net/tcp /proc/net/tcp6
}

run_shell=""        # the first run's shell: "PID START"
first_programs=()   # its qvlogonui and qvtestidp: "PID START PROGRAM"
# first_run_started: the first run holds the lock, and run_shell names it.
first_run_started() {
  local pid
  pid="$(sed -n '1s/^pid \([0-9]*\),.*/\1/p' "$tree/build/run.lock" 2>/dev/null)"
  [ -n "$pid" ] || return 1
  run_shell="$pid $(started_at "$pid")" || return 1
}
first_run_ended() { ! alive $run_shell; }
# first_run_programs: the first run's qvlogonui and qvtestidp, as it recorded them in build/run,
# once both run their programs.
first_run_programs() {
  local logonui idp
  read -r logonui 2>/dev/null <"$tree/build/run/qvlogonui.pid" || return 1
  read -r idp 2>/dev/null <"$tree/build/run/qvtestidp.pid" || return 1
  running $logonui "$qvlogonui" && running $idp "$qvtestidp" || return 1
  first_programs=("$logonui $qvlogonui" "$idp $qvtestidp")
  others+=("$logonui" "$idp")
}
first_programs_ended() {
  local entry
  for entry in "${first_programs[@]}"; do
    if running $entry; then return 1; fi
  done
}

# refused_while_first_runs: a run started now is refused, naming the first.
refused_while_first_runs() {
  local status=0
  timeout 20 "$tree/scripts/run" >"$work/refused.out" 2>&1 || status=$?
  [ "$status" -eq 1 ] || { cat "$work/refused.out"; fail "$case: a run while another plays exited $status, not 1"; }
  grep -qF "run: another scripts/run is under way in this tree (pid ${run_shell%% *}, road push" "$work/refused.out" ||
    { cat "$work/refused.out"; fail "$case: the refused run does not name the run under way"; }
}

# next_run UNTIL: a scripted run, started again while it is refused for a killed run's build that
# is still ending (each refusal naming the killed run), for 20 s at most. It must sign demo in
# (UNTIL "signed-in"), or end at the tree's setup, whose check it has passed by then (UNTIL
# "setup", which spares the sign-in where the case has nothing more to see).
next_run() {
  local status i
  rm -f "$work/end-at-setup"
  [ "$1" = signed-in ] || touch "$work/end-at-setup"
  for ((i = 0; i < 100; i++)); do
    status=0
    timeout 120 "$tree/scripts/run" >"$work/next.out" 2>&1 || status=$?
    [ "$status" -eq 1 ] && grep -qF "run: a killed scripts/run (pid ${run_shell%% *}, road push" "$work/next.out" ||
      break
    sleep 0.2
  done
  rm -f "$work/end-at-setup"
  case "$1" in
    signed-in)
      [ "$status" -eq 0 ] && [ "$(tail -n 1 "$work/next.out")" = '== Signed in: .\demo' ] && return
      ;;
    setup) [ "$status" -eq 3 ] && return ;;
  esac
  cat "$work/first.out" "$work/next.out"
  if [ "$i" -eq 100 ]; then fail "$case: the next run was still refused after 20 s"; fi
  fail "$case: the next run exited $status, not $1"
}

# When the run is ended, and by which signal.
cases=(
  "build KILL"
  "build TERM"
  "prompt KILL"
  "prompt TERM"
)
for case in "${cases[@]}"; do
  read -r stage signal <<<"$case"
  wait_for 60 "port $port to be free (another program listens on it)" port_free
  rm -f "$tree/build/run.lock" "$work/beside"
  case "$stage" in
    build)
      # A scripted run whose build has the module to compile, which takes until it is stopped.
      touch "$work/slow" "$work/project/module.cpp"
      rm -f "$work/build-processes"
      "$tree/scripts/run" >"$work/first.out" 2>&1 &
      first=$!
      disown  # its end by a signal is this case's, not news
      wait_for 60 "the first run's compiler ($case)" test -s "$work/build-processes"
      first_run_started || fail "$case: the lock file does not name the first run"
      refused_while_first_runs
      rm "$work/slow"
      kill -s "$signal" "${run_shell%% *}"
      wait_for 20 "the first run to end after SIG$signal" first_run_ended
      first=""
      next_run setup
      if [ -s "$work/beside" ]; then
        cat "$work/first.out"
        fail "$case: once the next run held the lock, the first run's build still ran: $(paste -sd, "$work/beside")"
      fi
      ;;
    prompt)
      # An interactive run on a terminal of its own, started by a shell that reads the next line
      # after it, as a user's shell does, and then says whether the terminal echoes (qvlogonui
      # turned the echo off at its password prompt; the line comes once it has ended); the
      # terminal's input is a pipe held open here.
      rm -f "$work/feed"
      mkfifo "$work/feed"
      exec {feed}<>"$work/feed"
      after_run="if stty -a | grep -qw -- -echo; then echo 'terminal: echo off'; else echo 'terminal: echo on'; fi"
      SHELL=/bin/sh script -q -c "'$tree/scripts/run' --interactive; read -r line; $after_run; echo \"shell read: \$line\"" \
        /dev/null <"$work/feed" >"$work/first.out" 2>&1 {feed}>&- &
      first=$!
      wait_for 60 "the first run to take the lock ($case)" first_run_started
      wait_for 60 "the first run's qvlogonui and server ($case)" first_run_programs
      printf 'select 0\nwait-shown 27\ntype 12\n' >&"$feed"
      wait_for 60 "the first run's qvlogonui to ask for the password ($case)" \
        grep -qF 'text for field 12 (not shown): ' "$work/first.out"
      refused_while_first_runs
      kill -s "$signal" "${run_shell%% *}"
      wait_for 20 "the first run to end after SIG$signal" first_run_ended
      wait_for 10 "the qvlogonui and server of the run SIG$signal ended to end" first_programs_ended
      printf 'next line\n' >&"$feed"
      wait_for 10 "the shell to read the line after the run ($case)" grep -qF 'shell read: next line' "$work/first.out"
      if ! grep -qF 'terminal: echo on' "$work/first.out"; then
        cat "$work/first.out"
        fail "$case: the qvlogonui ended at its password prompt left the terminal without echo"
      fi
      wait "$first" || true
      first=""
      exec {feed}>&-
      feed=""
      next_run signed-in
      ;;
  esac
done

# A killed run's qvlogonui and server still running, recorded in build/run: here this test's own
# qvlogonui, waiting for its commands, and another user's server. That one is made only when this
# test runs as root and the user "nobody" can run the tree's server where it was built (a folder
# above it may be closed to others): with no arguments the server says how to use it and exits 2.
case="left over"
wait_for 60 "port $port to be free (another program listens on it)" port_free
rm -f "$work/left"
mkfifo "$work/left"
exec {feed}<>"$work/left"
mkdir -p "$work/left-machine"
"$tree/build/asan/tools/logonui/qvlogonui" --machine-root "$work/left-machine" --script - \
  <"$work/left" >/dev/null 2>&1 {feed}>&- &
left_logonui="$! $(started_at "$!")"
disown
others+=("$left_logonui")
echo "$left_logonui" >"$tree/build/run/qvlogonui.pid"
tree_idp="$tree/build/asan/tools/testidp/qvtestidp"
as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
foreign=""
runnable=0
if [ "$(id -u)" -eq 0 ]; then "${as_nobody[@]}" "$tree_idp" >/dev/null 2>&1 || runnable=$?; fi
if [ "$runnable" -ne 2 ]; then
  echo "run_killed_test: this test is not root, or the user nobody cannot run $qvtestidp:" \
    "the check of another user's server is skipped"
else
  # Its users file is opened here, for the same reason.
  "${as_nobody[@]}" "$tree_idp" --users /dev/stdin --plain <"$repository/tools/testidp/demo_users.json" \
    >"$work/foreign.out" 2>&1 {feed}>&- &
  foreign="$! $(started_at "$!")"
  disown
  others+=("$foreign")
  wait_for 30 "another user's server to start" grep -q '^listening ' "$work/foreign.out"
  echo "$foreign" >"$tree/build/run/qvtestidp.pid"
fi
run_shell="none"
next_run setup
grep -qxF "run: a killed run left its qvlogonui running (pid ${left_logonui%% *}); stopping it" "$work/next.out" ||
  { cat "$work/next.out"; fail "$case: the run did not say it stopped the qvlogonui left over"; }
if running $left_logonui "$qvlogonui"; then fail "$case: the qvlogonui left over outlived the next run"; fi
if [ -n "$foreign" ]; then
  running $foreign "$qvtestidp" || { cat "$work/next.out"; fail "$case: the run stopped another user's server"; }
  if grep -qF "left its qvtestidp" "$work/next.out"; then cat "$work/next.out"; fail "$case: the run took another user's server for its own"; fi
fi
echo "run_killed_test: after SIGKILL and SIGTERM of a run while it built and at qvlogonui's prompt, nothing of it ran beside the next run, which signed in; a run stopped the leftovers of its user only"
