#!/usr/bin/env bash
# Cost of the rules hooks an agent pays, against an empty process reading the same
# standard input, in one run: `trelbo rules context` before every shell call, with
# a rules cache of 200 rules and of 800 (the hook must not grow with the cache), and
# `trelbo sync --session-start` at the start of a session. Every side is a whole
# process, spawned in turn with the others round after round, so a busy machine
# slows all alike; medians, their spread (quartiles) and CPU time are printed, with
# the ratios to /bin/true.
# Usage: bench/rules_context.sh [path/to/trelbo]   (default: build/trelbo)
set -euo pipefail
bin=$(realpath "${1:-build/trelbo}")
[ -x "$bin" ] || { echo "no binary at $bin; build first" >&2; exit 1; }
runs=${RUNS:-300}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$(dirname "$0")/fixtures.sh"
make_rules_repo "$work/repo200" 40
make_rules_repo "$work/repo800" 160
write_pre_tool_use "$work/payload200.json" "$work/repo200"
write_pre_tool_use "$work/payload800.json" "$work/repo800"
cat > "$work/session.json" <<JSON
{"session_id": "3f0c2a4e-8d1b-4c55-9e0a-6b7d8c9e0f1a", "transcript_path": "$HOME/.claude/projects/x/3f0c2a4e.jsonl", "cwd": "$work/repo200", "hook_event_name": "SessionStart", "source": "startup"}
JSON
# Each cache gets its first (index-writing) read outside the timing.
(cd "$work/repo200" && "$bin" "${RULES_HOOK[@]}" < "$work/payload200.json" > /dev/null)
(cd "$work/repo800" && "$bin" "${RULES_HOOK[@]}" < "$work/payload800.json" > /dev/null)

bench_dir=$(cd "$(dirname "$0")" && pwd)
BENCH_DIR="$bench_dir" python3 - "$runs" "$work" "$bin" "${RULES_HOOK[@]}" <<'PY'
import os, statistics, sys
sys.path.insert(0, os.environ["BENCH_DIR"])
from alternate import Side, run_rounds, quartiles
runs, work, binary = int(sys.argv[1]), sys.argv[2], sys.argv[3]
hook = [binary] + sys.argv[4:]
base, r200, r800, start = (
    Side("/bin/true < payload", ["/bin/true"], cwd=f"{work}/repo200", stdin_path=f"{work}/payload200.json"),
    Side("rules context, 200 rules", hook, cwd=f"{work}/repo200", stdin_path=f"{work}/payload200.json"),
    Side("rules context, 800 rules", hook, cwd=f"{work}/repo800", stdin_path=f"{work}/payload800.json"),
    Side("sync --session-start, 200 rules", [binary, "sync", "--session-start"], cwd=f"{work}/repo200",
         stdin_path=f"{work}/session.json"),
)
run_rounds(base, r200, runs, warmup=20, others=(r800, start), turn=True)  # the warm-up warms the page cache and the rules files
ms = lambda values: [v * 1000 for v in values]
base_wall, base_cpu = statistics.median(ms(base.wall)), statistics.median(ms(base.cpu))
for side in (base, r200, r800, start):
    m, (lo, hi) = statistics.median(ms(side.wall)), quartiles(ms(side.wall))
    c = statistics.median(ms(side.cpu))
    print(f"{side.label:34s} wall {m:7.3f} ms  [{lo:.3f} .. {hi:.3f}]  {m / base_wall:5.2f}x   "
          f"cpu {c:6.3f} ms  {c / max(base_cpu, 1e-6):5.2f}x")
print(f"800 rules against 200 rules        {statistics.median(r800.wall) / statistics.median(r200.wall):.2f}x   "
      "(goal: within 1.2x; 200 rules within 2.2x of /bin/true)")
print(f"session start against /bin/true    {statistics.median(ms(start.wall)) / base_wall:.2f}x   (goal: within 4x)")
PY
