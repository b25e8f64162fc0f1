#!/usr/bin/env bash
# Cost of `trelbo --version` (what a person or a bug report runs first) against an
# empty process, and of the root listing (`trelbo --help`), both sides alternated in
# one run. The goal for --version is at most 2x /bin/true.
# Usage: bench/version.sh [path/to/trelbo]   (default: build/trelbo)
set -euo pipefail
bin=$(realpath "${1:-build/trelbo}")
[ -x "$bin" ] || { echo "no binary at $bin; build first" >&2; exit 1; }
bench_dir=$(cd "$(dirname "$0")" && pwd)
runs=${RUNS:-400}
BENCH_DIR="$bench_dir" python3 - "$runs" "$bin" <<'PY'
import os, sys
sys.path.insert(0, os.environ["BENCH_DIR"])
from alternate import Side, run_rounds, report

runs, trelbo = int(sys.argv[1]), sys.argv[2]
for argv, goal in (([trelbo, "--version"], 2), ([trelbo, "--help"], None)):
    base = Side("/bin/true", ["/bin/true"])
    measured = Side(" ".join(["trelbo"] + argv[1:]), argv)
    run_rounds(base, measured, runs, warmup=20, turn=True)
    report(base, measured, goal=goal)
    print()
PY
