#!/usr/bin/env bash
# scripts/run's command line: the help names the roads; an unknown road is refused listing the
# known ones, and so are a --road without a name, an option given twice and an unknown argument,
# each with status 2 before anything is set up or built; each known road has its script, and so
# has the run a road plays first.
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
echo "scripts/run: options checked (roads: $known)"
