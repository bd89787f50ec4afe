#!/usr/bin/env bash
# scripts/check_layers on small trees: a tree whose includes all point down passes; an include that
# points up, or into a folder no layer names, fails with the file and line.
set -euo pipefail

check="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

tree() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree/platform" "$work/tree/runtime" "$work/tree/storage" "$work/tree/tests/storage" \
    "$work/tree/oath" "$work/tree/validators/push"
  echo '#pragma once' > "$work/tree/platform/kernel32.h"
  printf '#pragma once\n#include <string>\n#include "platform/kernel32.h"\n#include "sqlite3.h"\n' \
    > "$work/tree/runtime/log.h"
  printf '#include "runtime/log.h"\n#include "oath/oath.h"\n' > "$work/tree/storage/table.cpp"
  echo '#pragma once' > "$work/tree/oath/oath.h"
  printf '#include "storage/table.h"\n#include "oath/oath.h"\n' \
    > "$work/tree/validators/push/push.cpp"
  # Tests may include anything.
  printf '#include "validators/push/push.h"\n' > "$work/tree/tests/storage/table_test.cpp"
}

fail() { echo "FAIL: $*" >&2; exit 1; }

tree
"$check" "$work/tree" > "$work/out" 2>&1 || { cat "$work/out"; fail "a tree that points down was refused"; }

# An include that points up: the runtime includes the storage layer on its third line.
tree
printf '#pragma once\n#include "platform/kernel32.h"\n#include "storage/table.h"\n' > "$work/tree/runtime/log.h"
if "$check" "$work/tree" > "$work/out" 2>&1; then fail "an upward include passed"; fi
grep -q '^runtime/log.h:3: includes storage/table.h: storage/ stands above runtime/$' "$work/out" \
  || { cat "$work/out"; fail "the upward include was not named with its file and line"; }

# A subfolder stands at its top folder's height: storage/ncrypt may not include the validators.
tree
mkdir -p "$work/tree/storage/ncrypt"
printf '#include "storage/table.h"\n#include "validators/push/push.h"\n' > "$work/tree/storage/ncrypt/secret.cpp"
if "$check" "$work/tree" > "$work/out" 2>&1; then fail "an include from storage/ncrypt up to validators passed"; fi
grep -q '^storage/ncrypt/secret.cpp:2: includes validators/push/push.h: validators/ stands above storage/$' \
  "$work/out" || { cat "$work/out"; fail "the subfolder's upward include was not named"; }

# A folder that no layer names.
tree
mkdir -p "$work/tree/newthing"
echo '#pragma once' > "$work/tree/newthing/x.h"
printf '#include "newthing/x.h"\n' > "$work/tree/storage/other.cpp"
if "$check" "$work/tree" > "$work/out" 2>&1; then fail "an include of an unlisted folder passed"; fi
grep -q '^storage/other.cpp:1: includes newthing/x.h, which is in no layer' "$work/out" \
  || { cat "$work/out"; fail "the unlisted folder was not named"; }

# browser_host/ stands above the module but uses none of it: only its own files and the
# platform's types.
tree
mkdir -p "$work/tree/browser_host/policy" "$work/tree/provider"
echo '#pragma once' > "$work/tree/platform/windows_types.h"
echo '#pragma once' > "$work/tree/browser_host/policy/switches.h"
printf '#include "platform/windows_types.h"\n#include "browser_host/policy/switches.h"\n' \
  > "$work/tree/browser_host/host.cpp"
"$check" "$work/tree" > "$work/out" 2>&1 || { cat "$work/out"; fail "browser_host/ with its own includes was refused"; }
for inc in runtime/log.h platform/kernel32.h; do
  printf '#include "platform/windows_types.h"\n#include "%s"\n' "$inc" > "$work/tree/browser_host/host.cpp"
  if "$check" "$work/tree" > "$work/out" 2>&1; then fail "a browser_host/ include of $inc passed"; fi
  grep -q "^browser_host/host.cpp:2: includes $inc: browser_host/ includes only its own files" "$work/out" \
    || { cat "$work/out"; fail "the browser_host/ include of $inc was not named"; }
done

echo "check_layers_test: passed"
