#!/usr/bin/env bash
# The post-commit and the commits git made without the hooks before it, in two parts.
# In line: an attested hooked commit right after 1 and after FEW (default 10, the
# most a post-commit records itself) commits made with the hooks off, against the
# same hooked commit with none before it: what they add once, and what each adds.
# Left over: the same hooked commit after each number of MANY (default "11 100
# 1000"), which it leaves to a run it starts detached; each is set against the first,
# and the ratios should stay near 1 whatever the number (a single number skips this
# part).
# Each side commits in a repository of its own set up by `trelbo setup`, local mode;
# the order of the sides turns each round. Each round stages and attests the change
# untimed (and makes the hookless commits untimed), after waiting until every commit
# made so far on every side has its line and no run a hook left detached still works,
# so that none runs beside a timed commit.
# Usage: [ROUNDS=N] [FEW=N] [MANY="N ..."] bench/hookless_commits.sh [path/to/trelbo]   (default: build/trelbo)
set -euo pipefail
bench_dir=$(cd "$(dirname "$0")" && pwd)
. "$bench_dir/fixtures.sh"
bench_binaries "${1:-}"
enter_bench_world
unset TRELBO_SKIP_ATTESTATION
export PATH="$(dirname "$bin"):$PATH"
mkdir -p "$HOME/.claude/projects"
few=${FEW:-10}
many=${MANY:-11 100 1000}
sides="alone one few"
for n in $many; do sides="$sides many_$n"; done
for side in $sides; do
  git init -q -b main "$work/$side"
  (
    cd "$work/$side"
    for i in $(seq 1 300); do printf 'line %d\n' "$i" > "file_$i.txt"; done
    git add -A && git commit -q -m start
    trelbo setup </dev/null >/dev/null 2>&1
    # Its post-commit names the commit no check saw (this one): not the bench's to say.
    git add -A && git commit -q --no-verify -m "trelbo setup" 2>/dev/null
    git tag setup
  )
done

BENCH_DIR="$bench_dir" python3 - "${ROUNDS:-20}" "$few" "$many" "$bin" "$work" <<'PY'
import os, re, statistics, subprocess, sys
sys.path.insert(0, os.environ["BENCH_DIR"])
from alternate import Side, run_rounds, report, report_parts, detached_runs_end

rounds, few, many, trelbo, work = int(sys.argv[1]), int(sys.argv[2]), [int(n) for n in sys.argv[3].split()], \
    sys.argv[4], sys.argv[5]
repos = {name: os.path.join(work, name) for name in ["alone", "one", "few", *[f"many_{n}" for n in many]]}
counters = {repo: 0 for repo in repos.values()}

def git(repo, *args, **options):
    return subprocess.run(["git", *args], cwd=repo, check=True, **options)

def change(repo):
    counters[repo] += 1
    with open(os.path.join(repo, f"file_{counters[repo] % 300 + 1}.txt"), "a") as f:
        f.write(f"change {counters[repo]}\n")
    git(repo, "add", "-A")

def missing_lines(repo):
    with open(os.path.join(repo, ".trelbo/.platform/log.jsonl")) as f:
        logged = {line.split('"commit": "')[1][:40] for line in f if '"commit": "' in line}
    made = git(repo, "rev-list", "setup..HEAD", capture_output=True, text=True).stdout.split()
    return [c for c in made if c not in logged]

def settled():
    """Every commit on every side has its line, and no detached run works there."""
    for repo in repos.values():
        if not detached_runs_end(repo, os.path.basename(trelbo), limit=300):
            sys.exit(f"a run the hooks left detached in {repo} still works after five minutes")
        missing = missing_lines(repo)
        if missing:
            sys.exit(f"{len(missing)} commits in {repo} without a line once every run ended")

def attested_change(repo):
    change(repo)
    refused = subprocess.run(["git", "commit", "-q", "-m", "probe"], cwd=repo, capture_output=True, text=True)
    found = re.search(r"--staged-diff-hash ([0-9a-f]{64})", refused.stderr)
    if not found:
        sys.exit("the pre-commit check named no hash:\n" + refused.stderr)
    subprocess.run([trelbo, "attest", "--staged-diff-hash", found.group(1), "--model", "bench-model",
                    "--summary", "Bench change", "--no-verify"], cwd=repo, check=True, stdout=subprocess.DEVNULL)

def after_hookless(repo, count):
    for _ in range(count):
        change(repo)
        git(repo, "-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", "hookless")
    attested_change(repo)

def must_commit(side, code):
    if code != 0:
        sys.exit(f"{side.label}: git commit exited {code}")

commit = ["git", "commit", "-q", "-m", "attested"]
def behind(name, count, label):
    return Side(label, commit, cwd=repos[name], prepare=lambda: (settled(), after_hookless(repos[name], count)))

print(f"In line: 1 and {few} hookless commits, recorded by the hooked commit")
alone = Side("hooked commit, nothing unrecorded before it", commit, cwd=repos["alone"],
             prepare=lambda: (settled(), attested_change(repos["alone"])))
one = behind("one", 1, "hooked commit after 1 hookless one")
in_line = behind("few", few, f"hooked commit after {few} hookless ones")
run_rounds(alone, in_line, rounds, warmup=2, check=must_commit, others=[one], turn=True)
settled()
report(alone, in_line)
report_parts(alone, [one, in_line])
median = lambda side: statistics.median(side.wall) * 1000
extra = median(in_line) - median(alone)
each = (median(in_line) - median(one)) / (few - 1) if few > 1 else extra
print(f"the {few} hookless commits add {extra:.1f} ms in all: {extra - each * few:.1f} ms once (finding them and"
      f" what they are matched against), {each:.2f} ms for each")

if len(many) > 1:
    print(f"\nLeft to the detached run: the hooked commit after {', '.join(map(str, many))} hookless ones")
    left = [behind(f"many_{n}", n, f"hooked commit after {n} hookless ones") for n in many]
    run_rounds(left[0], left[1], rounds, warmup=1, check=must_commit, others=left[2:], turn=True)
    settled()
    report(left[0], left[-1])
    report_parts(left[0], left[1:])
PY
