#!/usr/bin/env bash
# Cost of `trelbo ledger show --verify` on a long ledger against a plain python3 loop
# that verifies the same chain (json.loads, the canonical dump, sha256, the links),
# both run as whole processes, alternated round by round. Prints wall, CPU and the
# peak resident set of each side; the goal is a ratio of at most 1 (as fast as the
# loop) with a peak that does not grow with the ledger (RECORDS=1000 against the
# default 100000 shows it). BEFORE=path/to/other/trelbo alternates that binary too.
# Usage: [RECORDS=N] [BEFORE=bin] bench/ledger_verify.sh [path/to/trelbo]   (default: build/trelbo)
set -euo pipefail
bin=$(realpath "${1:-build/trelbo}")
bench_dir=$(cd "$(dirname "$0")" && pwd)
[ -x "$bin" ] || { echo "no binary at $bin; build first" >&2; exit 1; }
before=${BEFORE:+$(realpath "$BEFORE")}
rounds=${ROUNDS:-9}
records=${RECORDS:-100000}
probe=$(dirname "$bin")/bench_peak_rss
[ -x "$probe" ] || probe=""
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

export HOME="$work/home" GIT_CONFIG_NOSYSTEM=1 GIT_CEILING_DIRECTORIES="$work"
unset TRELBO_AGENT TRELBO_SESSION_ID TRELBO_LOOP_SESSION_ID CLAUDECODE CLAUDE_CODE_SESSION_ID CODEX_THREAD_ID
mkdir -p "$HOME"
repo="$work/repo"
git init -q "$repo"
mkdir -p "$repo/.trelbo/ledger"

cat > "$work/verify.py" <<'PY'
import hashlib, json, sys
prev, seq, ok = "genesis", 1, True
with open(sys.argv[1], encoding="utf-8") as f:
    for line in f:
        if not line.strip():
            continue
        record = json.loads(line)
        body = {k: v for k, v in record.items() if k != "hash"}
        digest = hashlib.sha256(json.dumps(body, sort_keys=True, separators=(",", ":")).encode()).hexdigest()
        if record.get("seq") != seq or record.get("prev_hash") != prev or record.get("hash") != digest:
            ok = False
            break
        prev, seq = digest, seq + 1
print("chain verified" if ok else "chain BROKEN")
sys.exit(0 if ok else 1)
PY

BENCH_DIR="$bench_dir" python3 - "$rounds" "$bin" "$repo" "$records" "$work/verify.py" "$probe" "$before" <<'PY'
import hashlib, json, os, subprocess, sys
sys.path.insert(0, os.environ["BENCH_DIR"])
from alternate import Side, run_rounds, report

rounds, trelbo, repo, records, verifier, probe, before = sys.argv[1:8]
rounds, records = int(rounds), int(records)
ledger = os.path.join(repo, ".trelbo", "ledger", "long-change.jsonl")
with open(ledger, "w") as f:
    prev = "genesis"
    for seq in range(1, records + 1):
        record = {"seq": seq, "ts": "2026-01-01T10:00:00Z", "session_id": "s-%d" % (seq % 7),
                  "agent": "claude-code", "event": "milestone",
                  "data": {"kind": "tests-run", "evidence": {"cmd": "pytest -q tests/test_%d.py" % seq, "exit": 0}},
                  "provenance": "harness", "prev_hash": prev}
        record["hash"] = hashlib.sha256(json.dumps(record, sort_keys=True, separators=(",", ":")).encode()).hexdigest()
        prev = record["hash"]
        f.write(json.dumps(record, separators=(",", ":")) + "\n")

def must_succeed(side, code):
    if code != 0:
        sys.exit(f"{side.label} exited {code}")

show = ["ledger", "show", "--slug", "long-change", "--verify"]
loop = Side("python3 verify loop", ["python3", verifier, ledger], cwd=repo, rss_probe=probe or None)
ours = Side("trelbo ledger show --verify", [trelbo, *show], cwd=repo, rss_probe=probe or None)
others = (Side(f"{before} ledger show --verify", [before, *show], cwd=repo, rss_probe=probe or None),) if before else ()
check = subprocess.run([trelbo, *show, "--limit", "1"], cwd=repo, capture_output=True, text=True)
if f"chain verified ({records} records)" not in check.stdout:
    sys.exit("trelbo did not verify the chain:\n" + check.stdout + check.stderr)
run_rounds(loop, ours, rounds, warmup=1, check=must_succeed, others=others, turn=True)
print(f"a ledger of {records} records, {os.path.getsize(ledger) / 1e6:.1f} MB")
report(loop, ours, goal=1)
for side in (loop, ours, *others):
    print(f"  {side.label}: peak rss median {sorted(side.rss)[len(side.rss) // 2]:.1f} MiB")
if others:
    print("this binary against the other one (below 1: faster):")
    report(others[0], ours)
PY
