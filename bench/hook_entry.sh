#!/usr/bin/env bash
# Cost of the commit-capture hook entry on a shell call that is not a commit,
# against an empty process reading the same standard input, in one run. Agents run
# this entry after every shell call in every repository, so this is a product number.
# Usage: bench/hook_entry.sh [path/to/trelbo]   (default: build/trelbo)
set -euo pipefail
bin=${1:-build/trelbo}
[ -x "$bin" ] || { echo "no binary at $bin; build first" >&2; exit 1; }
runs=${RUNS:-400}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$(dirname "$0")/fixtures.sh"
write_post_tool_use "$work/payload.json" "$work"
hook="$bin ${ATTEST_HOOK[*]}"
# hyperfine cannot feed standard input without a shell in between (whose start-up
# would swamp both), so both run from the same loop, in alternation, many times.
time_loop() {
  local s e
  s=$(date +%s%N)
  for _ in $(seq "$runs"); do "$@" < "$work/payload.json" > /dev/null; done
  e=$(date +%s%N)
  echo $(( (e - s) / runs ))
}
time_loop /bin/true > /dev/null; time_loop $hook > /dev/null   # warm-up
base=0; prog=0
for _ in 1 2 3; do
  base=$(( base + $(time_loop /bin/true) )); prog=$(( prog + $(time_loop $hook) ))
done
echo "baseline /bin/true < payload   mean $((base / 3000)) us"
echo "hook entry < payload           mean $((prog / 3000)) us"
awk -v p="$prog" -v b="$base" 'BEGIN { printf "ratio                          %.2f   (target <= 3)\n", p / b }'
