#!/usr/bin/env bash
# scripts/run's command line: the help names the roads; an unknown road is refused listing the
# known ones, and so are a --road without a name, an option given twice and an unknown argument,
# each with status 2 before anything is set up or built; a PATH without flock, setpriv or setsid
# is refused naming the program, status 1, before anything is touched; each known road has its
# script, and so has the run a road plays first; a run started while another runs in the tree is
# refused naming it, and so is one started while a killed run's setup or build holds the lock,
# saying so; while the lock file names an ended run the refused run says that the holder's details
# are not written yet.
set -euo pipefail

run="$1"
repository="$(cd "$(dirname "$run")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

"$run" --help > "$work/help" 2>&1 || fail "--help failed"
grep -q -- '--road NAME' "$work/help" || { cat "$work/help"; fail "the help does not show --road NAME"; }

# Refused before the setup: status 2 and the reason, quickly (the setup and the build take minutes).
refused() {
  local expected="$1"
  shift
  local status=0
  timeout 20 "$run" "$@" > "$work/out" 2>&1 || status=$?
  [ "$status" -eq 2 ] || { cat "$work/out"; fail "scripts/run $* exited $status, not 2"; }
  grep -qF -- "$expected" "$work/out" || { cat "$work/out"; fail "scripts/run $*: no '$expected'"; }
}
refused "run: unknown road 'fido' (known: push, security-key, smart-card, other-user, change-password, credui, fingerprint)" --road fido
refused "run: unknown road 'Security-Key' (known: push, security-key, smart-card, other-user, change-password, credui, fingerprint)" --interactive --road Security-Key
refused "usage: scripts/run [--road NAME] [--interactive]" --road
refused "usage: scripts/run [--road NAME] [--interactive]" --road ""
refused "usage: scripts/run [--road NAME] [--interactive]" --road push --road security-key
refused "usage: scripts/run [--road NAME] [--interactive]" --interactive --interactive
refused "usage: scripts/run [--road NAME] [--interactive]" security-key

# Every road the refusal lists has its script.
known="$(sed -n "s/^run: unknown road 'fido' (known: \(.*\))$/\1/p" < <("$run" --road fido 2>&1 || true))"
[ -n "$known" ] || fail "no list of known roads"
IFS=', ' read -r -a roads <<< "$known"
for road in "${roads[@]}"; do
  [ -f "$repository/tools/logonui/roads/$road.script" ] || fail "the road $road has no script"
done
# So has every run a road plays first.
for first in $(sed -n 's/^ *first_script="\(..*\)"$/\1/p' "$run"); do
  [ -f "$repository/tools/logonui/roads/$first.script" ] || fail "the first run $first has no script"
done

# One run at a time: a run started while another holds the tree's lock (build/run.lock) exits 1
# naming that run, before it sets anything up or touches the other run's machine folder, output
# and server log. A copy of the script in a tree of its own stands in for the repository, with
# the lock held here as a running run holds it; its scripts/setup only says whether it was
# reached, and whether the run held the lock by then.
tree="$work/tree"
mkdir -p "$tree/scripts" "$tree/build/run/machine/ProgramData"
cp "$run" "$tree/scripts/run"
cat > "$tree/scripts/setup" <<'SETUP'
#!/usr/bin/env bash
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if flock -n "$root/build/run.lock" true; then echo "setup reached, the lock free" >&2; exit 4; fi
echo "setup reached under the lock" >&2
exit 3
SETUP
chmod +x "$tree/scripts/setup"
echo "the first run's log" > "$tree/build/run/machine/ProgramData/login.log"
echo "== Signed in: .\demo" > "$tree/build/run/qvlogonui.out"
echo "GET /auth" > "$tree/build/run/idp.log"
snapshot() { (cd "$tree/build" && find run -type f -exec sha256sum {} + | sort; find run | sort); }
before="$(snapshot)"

# A PATH without one of the programs of util-linux the run uses: one line "run: ..." naming it,
# status 1, before the lock or anything else is touched (not bash's "command not found", 127).
# The PATH holds every program of /usr/bin but that one.
for missing in setpriv flock setsid; do
  bin="$work/bin-without-$missing"
  mkdir -p "$bin"
  ln -s /usr/bin/* "$bin/"
  rm -f "$bin/$missing"
  rm -f "$tree/build/run.lock"
  status=0
  timeout 20 env PATH="$bin" "$tree/scripts/run" --road push > "$work/out" 2>&1 || status=$?
  [ "$status" -eq 1 ] || { cat "$work/out"; fail "a run without $missing exited $status, not 1"; }
  [ "$(wc -l < "$work/out")" -eq 1 ] && grep -q "^run: $missing not found; " "$work/out" ||
    { cat "$work/out"; fail "a run without $missing does not say so in one line"; }
  [ ! -e "$tree/build/run.lock" ] || fail "a run without $missing created the lock file"
  [ "$(snapshot)" = "$before" ] || fail "a run without $missing changed the run folder"
done

# The lock file names a run whose shell is not running (details of the old form, without its
# start, or with a start that is not the process's), or nothing, while a process that carries no
# run's variable holds the lock: as when a new run has taken the lock and not yet written its
# details over the ended run's. The refused run names no ended run.
not_written="run: another scripts/run holds build/run.lock; its details are not written yet;"
stale=(
  "pid 4242, road smart-card, started 2026-01-01 00:00:00 UTC"
  "$(printf 'pid %s, road smart-card, started 2026-01-01 00:00:00 UTC\n1' "$$")"
  ""
)
for details in "${stale[@]}"; do
  printf '%s' "$details" > "$tree/build/run.lock"
  status=0
  flock -n "$tree/build/run.lock" timeout 20 "$tree/scripts/run" --road push > "$work/out" 2>&1 || status=$?
  [ "$status" -eq 1 ] || { cat "$work/out"; fail "a run while another holds the lock exited $status, not 1"; }
  grep -qF "$not_written" "$work/out" || { cat "$work/out"; fail "the refused run does not say the details are not written"; }
  if grep -q "road smart-card\|under way\|killed" "$work/out"; then
    cat "$work/out"; fail "the refused run names the ended run of the file"
  fi
  if grep -q "setup reached" "$work/out"; then cat "$work/out"; fail "the refused run went on to the setup"; fi
  [ "$(snapshot)" = "$before" ] || fail "the refused run changed the run folder"
  [ "$(cat "$tree/build/run.lock")" = "$details" ] || fail "the refused run changed the holder's details"
done

# A holder whose details name its shell's start (the second line): while that shell runs, a run is
# under way. Once it is gone (here its id is another process's), the lock is a killed run's setup
# or build only when a process holding it carries that run's QV_RUN_LOCK_HOLDER, as what the run
# started does; a holder without it is a new run that has not written its details. Each time the
# run is refused and touches nothing. The lock is held by a process of the test's in the
# background, with the variable of the case (none: empty).
read -r stat </proc/$$/stat
read -r -a fields <<<"${stat##*) }"
this_start="${fields[19]}"
dead_start="$((this_start + 1))"
holders=(
  "$this_start||run: another scripts/run is under way in this tree (pid $$, road push, started 2026-01-01 00:00:00 UTC)"
  "$dead_start|$$ $dead_start|run: a killed scripts/run (pid $$, road push, started 2026-01-01 00:00:00 UTC) left its setup or build running"
  "$dead_start|$$ $this_start|$not_written"
  "$dead_start||$not_written"
)
for holder in "${holders[@]}"; do
  IFS='|' read -r start variable expected <<<"$holder"
  printf 'pid %s, road push, started 2026-01-01 00:00:00 UTC\n%s\n' "$$" "$start" > "$tree/build/run.lock"
  # One process, which takes the lock, says so in the file "held" and becomes the sleep that
  # holds it (a probe of the lock here could keep it from taking the lock).
  rm -f "$work/held"
  QV_RUN_LOCK_HOLDER="$variable" bash -c \
    'exec {fd}<>"$1" && flock -n "$fd" && : >"$2" && exec sleep 60' holder "$tree/build/run.lock" "$work/held" &
  lock_holder=$!
  for _ in $(seq 400); do
    if [ -e "$work/held" ] || ! kill -0 "$lock_holder" 2>/dev/null; then break; fi
    sleep 0.05
  done
  [ -e "$work/held" ] || fail "the test's holder did not take the lock"
  status=0
  timeout 20 "$tree/scripts/run" > "$work/out" 2>&1 || status=$?
  kill "$lock_holder"
  wait "$lock_holder" 2>/dev/null || true
  [ "$status" -eq 1 ] || { cat "$work/out"; fail "a run refused for a holder started at $start exited $status, not 1"; }
  grep -qF "$expected" "$work/out" || { cat "$work/out"; fail "no '$expected'"; }
  if grep -q "setup reached" "$work/out"; then cat "$work/out"; fail "the refused run went on to the setup"; fi
  [ "$(snapshot)" = "$before" ] || fail "the refused run changed the run folder"
done

# With the lock free the run takes it, writes its own details and goes on to the setup under it.
status=0
timeout 20 "$tree/scripts/run" --road push > "$work/out" 2>&1 || status=$?
[ "$status" -eq 3 ] || { cat "$work/out"; fail "a run with the lock free did not reach the setup holding it ($status)"; }
grep -q "^pid [0-9]*, road push, started " "$tree/build/run.lock" ||
  { cat "$tree/build/run.lock"; fail "the run did not write its details"; }
flock -n "$tree/build/run.lock" true || fail "the lock stayed held after the run ended"
echo "scripts/run: options checked (roads: $known); a second run refused while one runs"
