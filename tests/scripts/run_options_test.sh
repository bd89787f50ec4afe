#!/usr/bin/env bash
# scripts/run's command line: the help names the roads; an unknown road is refused listing the
# known ones, and so are a --road without a name, an option given twice and an unknown argument,
# each with status 2 before anything is set up or built; each known road has its script, and so
# has the run a road plays first; a run started while another runs in the tree is refused, and so
# is one started while a killed run's setup or build holds the lock, saying so.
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

echo "pid 4242, road smart-card, started 2026-01-01 00:00:00 UTC" > "$tree/build/run.lock"
status=0
flock -n "$tree/build/run.lock" timeout 20 "$tree/scripts/run" --road push > "$work/out" 2>&1 || status=$?
[ "$status" -eq 1 ] || { cat "$work/out"; fail "a run while another holds the lock exited $status, not 1"; }
grep -qF "run: another scripts/run is under way in this tree (pid 4242, road smart-card, started 2026-01-01 00:00:00 UTC)" \
  "$work/out" || { cat "$work/out"; fail "the refused run does not name the run under way"; }
if grep -q "setup reached" "$work/out"; then cat "$work/out"; fail "the refused run went on to the setup"; fi
[ "$(snapshot)" = "$before" ] || fail "the refused run changed the run folder"
grep -qF "pid 4242" "$tree/build/run.lock" || fail "the refused run changed the holder's details"

# A holder whose details name its shell's start (the second line): while that shell runs, a run is
# under way; once it is gone (here its id is another process's), what holds the lock is a killed
# run's setup or build. Either way the run is refused and touches nothing.
read -r stat </proc/$$/stat
read -r -a fields <<<"${stat##*) }"
this_start="${fields[19]}"
holders=(
  "$this_start|run: another scripts/run is under way in this tree (pid $$, road push, started 2026-01-01 00:00:00 UTC)"
  "$((this_start + 1))|run: a killed scripts/run (pid $$, road push, started 2026-01-01 00:00:00 UTC) left its setup or build running"
)
for holder in "${holders[@]}"; do
  printf 'pid %s, road push, started 2026-01-01 00:00:00 UTC\n%s\n' "$$" "${holder%%|*}" > "$tree/build/run.lock"
  status=0
  flock -n "$tree/build/run.lock" timeout 20 "$tree/scripts/run" > "$work/out" 2>&1 || status=$?
  [ "$status" -eq 1 ] || { cat "$work/out"; fail "a run refused for a holder started at ${holder%%|*} exited $status, not 1"; }
  grep -qF "${holder#*|}" "$work/out" || { cat "$work/out"; fail "no '${holder#*|}'"; }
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
