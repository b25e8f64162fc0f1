#!/usr/bin/env bash
# Cost of the rules hook on an agent's shell call, against an empty process reading
# the same standard input, in one run. Agents run `trelbo rules context` before
# every shell call, so this is a product number: the target is a median of at most
# 3 ms on a warm cache of 200 rules.
# Usage: bench/rules_context.sh [path/to/trelbo]   (default: build/trelbo)
set -euo pipefail
bin=$(realpath "${1:-build/trelbo}")
[ -x "$bin" ] || { echo "no binary at $bin; build first" >&2; exit 1; }
runs=${RUNS:-400}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
repo="$work/repo"
source "$(dirname "$0")/fixtures.sh"
make_rules_repo "$repo"
write_pre_tool_use "$work/payload.json" "$repo"

# Each run is timed on its own, baseline and hook in alternation, so a busy machine
# slows both alike; the medians and their ratio are printed.
cd "$repo"
python3 - "$runs" "$work/payload.json" "$bin" "${RULES_HOOK[@]}" <<'PY'
import statistics, subprocess, sys, time
runs, payload, binary = int(sys.argv[1]), sys.argv[2], sys.argv[3]
hook = [binary] + sys.argv[4:]
def once(argv):
    with open(payload, "rb") as stdin:
        start = time.perf_counter()
        subprocess.run(argv, stdin=stdin, stdout=subprocess.DEVNULL, check=False)
        return time.perf_counter() - start
for _ in range(20):  # warm the page cache and the rules file
    once(["/bin/true"]); once(hook)
base, prog = [], []
for _ in range(runs):
    base.append(once(["/bin/true"])); prog.append(once(hook))
b, p = statistics.median(base) * 1000, statistics.median(prog) * 1000
print(f"baseline /bin/true < payload        median {b:.3f} ms")
print(f"rules context < payload, 200 rules  median {p:.3f} ms   (target <= 3 ms)")
print(f"ratio                               {p / b:.2f}")
PY
