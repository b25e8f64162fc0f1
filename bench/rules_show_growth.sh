#!/usr/bin/env bash
# How `trelbo rules show` grows with the rules cache: each view (the listing, --json,
# one rule by name, one category) over a cache of N rules and of 4N, as whole
# processes, the two sizes alternating round by round. Linear growth reads about 4;
# the goal is at most 5.5.
# The same views run over caches whose rules are all checks, one section of N and 4N.
# Usage: [ROUNDS=n] [PER_KIND=n] bench/rules_show_growth.sh [path/to/trelbo]
#   PER_KIND: rules of each of the five kinds in the smaller cache (default 400: 2,000 rules)
set -euo pipefail
source "$(dirname "$0")/fixtures.sh"
bench_binaries "${1:-}"
per_kind=${PER_KIND:-400}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" GIT_CONFIG_NOSYSTEM=1 GIT_CEILING_DIRECTORIES="$work"
unset TRELBO_API_KEY TRELBO_API_URL TRELBO_AGENT CLAUDECODE
mkdir -p "$HOME"
make_rules_repo "$work/small" "$per_kind"
make_rules_repo "$work/large" $((per_kind * 4))
# One section holding every rule: the checks of the five-kind caches, in one list.
checks_only() {
  make_rules_repo "$1" 0
  { echo "checks:"
    for i in $(seq 1 "$2"); do
      printf '  checks-rule-%s:\n    title: "Check number %s"\n    description: "What check %s asks."\n    status: active\n' \
        "$i" "$i" "$i"
    done; } > "$1/.trelbo/.platform/trelborules.yaml"
}
checks_only "$work/small-checks" $((per_kind * 5))
checks_only "$work/large-checks" $((per_kind * 20))

bench_dir=$(cd "$(dirname "$0")" && pwd)
BENCH_DIR="$bench_dir" python3 - "$bin" "$work" "${ROUNDS:-7}" "$per_kind" <<'PY'
import os, sys
sys.path.insert(0, os.environ["BENCH_DIR"])
from alternate import Side, run_rounds, report
binary, work, rounds, per_kind = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
views = {
    "listing": [],
    "--json": ["--json"],
    "one rule": ["checks-rule-3"],
    "category": ["-c", "check"],
}
for cache, kinds in (("", "rules of five kinds"), ("-checks", "checks")):
    for name, extra in views.items():
        argv = [binary, "rules", "show", *extra]
        small = Side(f"rules show {name}, {per_kind * 5} {kinds}", argv, cwd=f"{work}/small{cache}")
        large = Side(f"rules show {name}, {per_kind * 20} {kinds}", argv, cwd=f"{work}/large{cache}")
        run_rounds(small, large, rounds, warmup=1, turn=True)
        report(small, large, goal=5.5)
        print()
PY
