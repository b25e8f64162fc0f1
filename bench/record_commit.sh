#!/usr/bin/env bash
# Cost of recording an unattested commit (`trelbo sync --record-commit unattested`,
# what the post-commit hook runs after every commit made without an attestation)
# against the `git commit` that triggered it, measured side by side in one run: each
# round makes one commit (hooks off, so git's own cost alone) and then records it.
# The record must cost at most 2x the commit.
# Usage: bench/record_commit.sh [path/to/trelbo]   (default: build/trelbo)
set -euo pipefail
bench_dir=$(cd "$(dirname "$0")" && pwd)
rounds=${ROUNDS:-100}
. "$bench_dir/fixtures.sh"
bench_binaries "${1:-}"
enter_bench_world
repo="$work/repo"
git init -q -b main "$repo"
cd "$repo"
git config core.hooksPath /dev/null
# A repository of some size, set up as `trelbo setup` leaves it.
for i in $(seq 1 300); do printf 'line %d\n' "$i" > "file_$i.txt"; done
mkdir -p .trelbo/.platform
printf "installed_at: '2000-01-01T00:00:00Z'\n" > .trelbo/.platform/config.yaml
printf '.trelbo/\n' > .gitignore
git add -A && git commit -q -m start
"$bin" sync --record-commit unattested

# Both sides are timed by the alternating driver (no `date` process in the timing):
# a commit, then its record, round after round.
BENCH_DIR="$bench_dir" python3 - "$rounds" "$bin" <<'PY'
import os, subprocess, sys
sys.path.insert(0, os.environ["BENCH_DIR"])
from alternate import Side, run_rounds, report

rounds, trelbo = int(sys.argv[1]), sys.argv[2]
counter = [0]

def change():
    counter[0] += 1
    with open(f"file_{counter[0] % 300 + 1}.txt", "a") as f:
        f.write(f"change {counter[0]}\n")
    subprocess.run(["git", "add", "-A"], check=True)

def must_succeed(side, code):
    if code != 0:
        sys.exit(f"{side.label} exited {code}")

commit = Side("git commit", ["git", "commit", "-q", "-m", "change"], prepare=change)
record = Side("trelbo sync --record-commit", [trelbo, "sync", "--record-commit", "unattested"])
warmup = 3
run_rounds(commit, record, rounds, warmup=warmup, check=must_succeed)
recorded = sum(1 for line in open(".trelbo/.platform/log.jsonl") if '"commit_unattested"' in line)
if recorded != rounds + warmup + 1:
    sys.exit(f"recorded {recorded} commits, expected {rounds + warmup + 1}")
report(commit, record, goal=2)
PY
