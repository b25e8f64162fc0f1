#!/usr/bin/env bash
# The post-commit that records the commits git made without the hooks: an attested
# hooked commit right after HOOKLESS (default 20) commits made with the hooks off,
# against the same hooked commit with none before it. Both sides run in one
# repository set up by `trelbo setup`, local mode, alternating; each round stages and
# attests the change untimed (and, on the measured side, makes the hookless commits
# untimed). The ratio should stay near 1 whatever HOOKLESS is, and the difference of
# the medians within a few milliseconds in all: past a few hookless commits the
# post-commit leaves them to a detached run, whose work this does not time.
# Usage: [ROUNDS=N] [HOOKLESS=N] bench/hookless_commits.sh [path/to/trelbo]   (default: build/trelbo)
set -euo pipefail
bench_dir=$(cd "$(dirname "$0")" && pwd)
. "$bench_dir/fixtures.sh"
bench_binaries "${1:-}"
enter_bench_world
unset TRELBO_SKIP_ATTESTATION
export PATH="$(dirname "$bin"):$PATH"
mkdir -p "$HOME/.claude/projects"
git init -q -b main "$work/repo"
cd "$work/repo"
for i in $(seq 1 300); do printf 'line %d\n' "$i" > "file_$i.txt"; done
git add -A && git commit -q -m start
trelbo setup </dev/null >/dev/null 2>&1
git add -A && git commit -q --no-verify -m "trelbo setup"

BENCH_DIR="$bench_dir" python3 - "${ROUNDS:-30}" "${HOOKLESS:-20}" "$bin" <<'PY'
import os, re, statistics, subprocess, sys, time
sys.path.insert(0, os.environ["BENCH_DIR"])
from alternate import Side, run_rounds, report

rounds, hookless, trelbo = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
counter = [0]

def change():
    counter[0] += 1
    with open(f"file_{counter[0] % 300 + 1}.txt", "a") as f:
        f.write(f"change {counter[0]}\n")
    subprocess.run(["git", "add", "-A"], check=True)

def attested_change():
    change()
    refused = subprocess.run(["git", "commit", "-q", "-m", "probe"], capture_output=True, text=True)
    found = re.search(r"--staged-diff-hash ([0-9a-f]{64})", refused.stderr)
    if not found:
        sys.exit("the pre-commit check named no hash:\n" + refused.stderr)
    subprocess.run([trelbo, "attest", "--staged-diff-hash", found.group(1), "--model", "bench-model",
                    "--summary", "Bench change", "--no-verify"], check=True, stdout=subprocess.DEVNULL)

def after_hookless():
    for _ in range(hookless):
        change()
        subprocess.run(["git", "-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", "hookless"], check=True)
    attested_change()

def must_commit(side, code):
    if code != 0:
        sys.exit(f"{side.label}: git commit exited {code}")

alone = Side("hooked commit, nothing unrecorded before it", ["git", "commit", "-q", "-m", "attested"],
             prepare=attested_change)
behind = Side(f"hooked commit after {hookless} hookless ones", ["git", "commit", "-q", "-m", "attested"],
              prepare=after_hookless)
run_rounds(alone, behind, rounds, warmup=2, check=must_commit)

def missing_lines():
    with open(".trelbo/.platform/log.jsonl") as f:
        logged = {line.split('"commit": "')[1][:40] for line in f if '"commit": "' in line}
    made = subprocess.run(["git", "rev-list", "HEAD"], capture_output=True, text=True, check=True).stdout.split()
    return [c for c in made[: len(made) - 2] if c not in logged]

# Past a few, the hookless commits are recorded by a detached run the last commit
# started: give it a minute to finish.
deadline = time.monotonic() + 60
while missing_lines() and time.monotonic() < deadline:
    time.sleep(0.1)
if missing_lines():
    sys.exit(f"{len(missing_lines())} commits without a line")
report(alone, behind)
extra = (statistics.median(behind.wall) - statistics.median(alone.wall)) * 1000
print(f"the {hookless} hookless commits add {extra:.1f} ms in all, {extra / hookless:.2f} ms each")
PY
