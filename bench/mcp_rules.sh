#!/usr/bin/env bash
# Cost of the MCP server's `get_project_rules` call: `trelbo mcp serve` answering
# the handshake and one call of the tool, against the same server answering the
# handshake and a tools/list, with a rules cache of 200 rules and of 800. Whole
# processes, sides turning round after round; the call should add a few
# milliseconds at most, and not grow with the cache. BEFORE=path/to/other/trelbo
# alternates the 800-rule call by that binary too and prints the ratio against it.
# Usage: [RUNS=N] [BEFORE=bin] bench/mcp_rules.sh [path/to/trelbo]   (default: build/trelbo)
set -euo pipefail
bin=$(realpath "${1:-build/trelbo}")
[ -x "$bin" ] || { echo "no binary at $bin; build first" >&2; exit 1; }
before=${BEFORE:+$(realpath "$BEFORE")}
[ -z "$before" ] || [ -x "$before" ] || { echo "no binary at $BEFORE" >&2; exit 1; }
runs=${RUNS:-60}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
mkdir -p "$HOME"
unset TRELBO_API_KEY TRELBO_API_URL
source "$(dirname "$0")/fixtures.sh"
make_rules_repo "$work/repo200" 40
make_rules_repo "$work/repo800" 160
# The other binary gets a copy of its own: the two would rewrite each other's index.
[ -z "$before" ] || make_rules_repo "$work/repo800-before" 160
handshake='{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}
{"jsonrpc":"2.0","method":"notifications/initialized"}'
printf '%s\n{"jsonrpc":"2.0","id":2,"method":"tools/list"}\n' "$handshake" > "$work/list.jsonl"
printf '%s\n{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_project_rules","arguments":{}}}\n' \
  "$handshake" > "$work/call.jsonl"
# Each cache gets its first two calls outside the timing: the first writes the index
# from the YAML, the second the listing the index then keeps.
warm() { (cd "$work/$2" && for _ in 1 2; do "$1" mcp serve < "$work/call.jsonl" > /dev/null; done); }
for repo in repo200 repo800; do warm "$bin" "$repo"; done
[ -z "$before" ] || warm "$before" repo800-before

bench_dir=$(cd "$(dirname "$0")" && pwd)
BENCH_DIR="$bench_dir" python3 - "$runs" "$work" "$bin" "$before" <<'PY'
import os, sys
sys.path.insert(0, os.environ["BENCH_DIR"])
from alternate import Side, run_rounds, report
runs, work, binary, before = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
def serve(label, program, repo, script):
    return Side(label, [program, "mcp", "serve"], cwd=f"{work}/{repo}", stdin_path=f"{work}/{script}.jsonl")
base = serve("handshake + tools/list, 800 rules", binary, "repo800", "list")
r200 = serve("handshake + get_project_rules, 200 rules", binary, "repo200", "call")
r800 = serve("handshake + get_project_rules, 800 rules", binary, "repo800", "call")
others = (r200,) + ((serve(f"the same by {before}", before, "repo800-before", "call"),) if before else ())
run_rounds(base, r800, runs, warmup=5, others=others, turn=True)
report(base, r200)
report(base, r800)
if before:
    print("this binary against the other one (below 1: faster):")
    report(others[1], r800)
PY
