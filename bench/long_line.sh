#!/usr/bin/env bash
# What one long line (a torn write, a tool's garbage) costs the two readers of the
# stores that meet it: `trelbo ledger show --verify` on a ledger holding three
# records and one line of SIZE MB, against `wc -l` reading the same file once; and
# the record of a commit (`trelbo sync --record-commit unattested`, what the
# post-commit runs, which searches the attestation log) in a folder whose log holds
# such a line, against the same record where the log holds none. Each record is
# timed as the first after the line was written (the log's commit index, which
# remembers how far the log was read, is removed before it). Both should grow
# with the line as one read of it does, not with its square. BEFORE=path/to/other/trelbo
# alternates the same two runs by that binary and prints this binary's ratio against it.
# Usage: [SIZES="10 40"] [ROUNDS=N] [BEFORE=bin] bench/long_line.sh [path/to/trelbo]   (default: build/trelbo)
set -euo pipefail
bench_dir=$(cd "$(dirname "$0")" && pwd)
. "$bench_dir/fixtures.sh"
bench_binaries "${1:-}"
enter_bench_world

BENCH_DIR="$bench_dir" python3 - "${ROUNDS:-3}" "$bin" "$work" "${SIZES:-10 40}" "$before" <<'PY'
import hashlib, json, os, subprocess, sys
sys.path.insert(0, os.environ["BENCH_DIR"])
from alternate import Side, run_rounds, report

rounds, trelbo, work, sizes, before = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4].split(), sys.argv[5]

def long_line(mb):
    return '{"summary": "' + "x" * (mb << 20) + "\n"

def repo(name, log_extra=""):
    path = os.path.join(work, name)
    subprocess.run(["git", "init", "-q", "-b", "main", path], check=True)
    subprocess.run(["git", "config", "core.hooksPath", "/dev/null"], cwd=path, check=True)
    os.makedirs(os.path.join(path, ".trelbo", ".platform"))
    os.makedirs(os.path.join(path, ".trelbo", "ledger"))
    with open(os.path.join(path, ".trelbo", ".platform", "config.yaml"), "w") as f:
        f.write("installed_at: '2000-01-01T00:00:00Z'\n")
    with open(os.path.join(path, ".gitignore"), "w") as f:
        f.write(".trelbo/\n")
    with open(os.path.join(path, ".trelbo", ".platform", "log.jsonl"), "w") as f:
        f.write(log_extra)
    subprocess.run(["git", "add", "-A"], cwd=path, check=True)
    subprocess.run(["git", "commit", "-q", "-m", "start"], cwd=path, check=True)
    return path

def write_ledger(path, mb):
    """Three records of a chain, the long line after the second."""
    lines, prev = [], "genesis"
    for seq in range(1, 4):
        record = {"seq": seq, "ts": "2026-01-01T10:00:00Z", "session_id": None, "agent": None,
                  "event": "milestone", "data": {"kind": "tests-run"}, "provenance": "self", "prev_hash": prev}
        record["hash"] = prev = hashlib.sha256(json.dumps(record, sort_keys=True, separators=(",", ":")).encode()).hexdigest()
        lines.append(json.dumps(record, separators=(",", ":")) + "\n")
    lines.insert(2, long_line(mb))
    ledger = os.path.join(path, ".trelbo", "ledger", "long-change.jsonl")
    with open(ledger, "w") as f:
        f.write("".join(lines))
    return ledger

counter = [0]
def committed(path):
    def prepare():
        counter[0] += 1
        with open(os.path.join(path, "file.txt"), "w") as f:
            f.write(f"change {counter[0]}\n")
        subprocess.run(["git", "add", "-A"], cwd=path, check=True)
        subprocess.run(["git", "commit", "-q", "-m", f"change {counter[0]}"], cwd=path, check=True)
        index = os.path.join(path, ".trelbo", ".platform", "log.jsonl.commits")
        if os.path.exists(index):
            os.unlink(index)
    return prepare

def must_succeed(side, code):
    if code != 0:
        sys.exit(f"{side.label}: exited {code}")

record = ["sync", "--record-commit", "unattested"]
for mb in sizes:
    mb = int(mb)
    print(f"== a line of {mb} MB")
    repos = {name: repo(f"{name}-{mb}", long_line(mb) if name != "plain" else "")
             for name in ["plain", "long"] + (["before"] if before else [])}
    ledger = write_ledger(repos["long"], mb)
    verify = ["ledger", "show", "--verify", "--slug", "long-change"]
    floor = Side("wc -l on the ledger", ["wc", "-l", ledger])
    shown = Side("trelbo ledger show --verify", [trelbo, *verify], cwd=repos["long"])
    others = (Side(f"the same by {before}", [before, *verify], cwd=repos["long"]),) if before else ()
    run_rounds(floor, shown, rounds, warmup=1, check=must_succeed, others=others, turn=True)
    report(floor, shown)
    if before:
        print("this binary against the other one (below 1: faster):")
        report(others[0], shown)
    plain = Side("record of a commit, no long line", [trelbo, *record], cwd=repos["plain"],
                 prepare=committed(repos["plain"]))
    long_ = Side("record of a commit, a long line in the log", [trelbo, *record], cwd=repos["long"],
                 prepare=committed(repos["long"]))
    others = (Side(f"the same by {before}", [before, *record], cwd=repos["before"],
                   prepare=committed(repos["before"])),) if before else ()
    run_rounds(plain, long_, rounds, warmup=1, check=must_succeed, others=others, turn=True)
    report(plain, long_)
    if before:
        print("this binary against the other one (below 1: faster):")
        report(others[0], long_)
    print()
PY
