#!/usr/bin/env bash
# Cost of the commit-capture hook entry on a shell call that is not a commit,
# against an empty process reading the same standard input. Agents run this entry
# after every shell call in every repository, so this is a product number. Each
# side is a whole process spawned once a round with its standard input on the
# payload, the order turning each round, each side in a folder of its own with its
# own copy of the payload; medians, the spread of the per-round ratio and CPU time
# are printed, with the ratio.
# Usage: [RUNS=N] bench/hook_entry.sh [path/to/trelbo]   (default: build/trelbo)
set -euo pipefail
bench_dir=$(cd "$(dirname "$0")" && pwd)
. "$bench_dir/fixtures.sh"
bench_binaries "${1:-}"
enter_bench_world
for side in base hook; do
  mkdir -p "$work/$side"
  write_post_tool_use "$work/$side/payload.json" "$work/$side"
done
BENCH_DIR="$bench_dir" python3 - "${RUNS:-400}" "$work" "$bin" "${ATTEST_HOOK[@]}" <<'PY'
import os, sys
sys.path.insert(0, os.environ["BENCH_DIR"])
from alternate import Side, run_rounds, report

runs, work, hook = int(sys.argv[1]), sys.argv[2], sys.argv[3:]

def must_exit_zero(side, code):
    if code != 0:
        sys.exit(f"{side.label}: exited with status {code}")

base = Side("/bin/true < payload", ["/bin/true"], cwd=f"{work}/base", stdin_path=f"{work}/base/payload.json")
entry = Side("hook entry < payload", hook, cwd=f"{work}/hook", stdin_path=f"{work}/hook/payload.json")
run_rounds(base, entry, runs, warmup=20, check=must_exit_zero, turn=True)
report(base, entry, goal=3)
PY
