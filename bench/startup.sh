#!/usr/bin/env bash
# Start-up cost of the program against an empty process: `trelbo --version`, with
# every command group attached, and `trelbo ledger --help`, one group as a hook run
# attaches it. Hooks start trelbo on every agent tool call, so this is a product
# number. Every side is a whole process spawned once a round, the order turning by
# one from round to round, so a busy machine slows all sides alike; medians, the
# spread of the per-round ratio and CPU time are printed, with the ratios to
# /bin/true.
# Usage: [RUNS=N] bench/startup.sh [path/to/trelbo]   (default: build/trelbo)
set -euo pipefail
bench_dir=$(cd "$(dirname "$0")" && pwd)
. "$bench_dir/fixtures.sh"
bench_binaries "${1:-}"
enter_bench_world
BENCH_DIR="$bench_dir" python3 - "${RUNS:-400}" "$bin" "$work" <<'PY'
import os, sys
sys.path.insert(0, os.environ["BENCH_DIR"])
from alternate import Side, run_rounds, report

runs, trelbo, work = int(sys.argv[1]), sys.argv[2], sys.argv[3]
base = Side("/bin/true", ["/bin/true"], cwd=work)
whole = Side("trelbo --version (every group attached)", [trelbo, "--version"], cwd=work)
group = Side("trelbo ledger --help (one group, as a hook run)", [trelbo, "ledger", "--help"], cwd=work)
run_rounds(base, whole, runs, warmup=50, others=(group,), turn=True)
report(base, whole)
print()
report(base, group)
PY
