#!/usr/bin/env bash
# The post-commit that records the commits git made without the hooks: an attested
# hooked commit right after HOOKLESS (default 20) commits made with the hooks off,
# against the same hooked commit with none before it. Each side commits in a
# repository of its own set up by `trelbo setup`, local mode; the order of the sides
# turns each round. Each round stages and attests the change untimed (and, on the
# measured side, makes the hookless commits untimed), after waiting until every
# commit made so far on both sides has its line and no run a hook left detached
# still works: past a few hookless commits the post-commit leaves them to such a
# run, whose work this does not time but which must not run beside a timed commit.
# The ratio should stay near 1 whatever HOOKLESS is, and the difference of the
# medians within a few milliseconds in all.
# Usage: [ROUNDS=N] [HOOKLESS=N] bench/hookless_commits.sh [path/to/trelbo]   (default: build/trelbo)
set -euo pipefail
bench_dir=$(cd "$(dirname "$0")" && pwd)
. "$bench_dir/fixtures.sh"
bench_binaries "${1:-}"
enter_bench_world
unset TRELBO_SKIP_ATTESTATION
export PATH="$(dirname "$bin"):$PATH"
mkdir -p "$HOME/.claude/projects"
for side in alone behind; do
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

BENCH_DIR="$bench_dir" python3 - "${ROUNDS:-30}" "${HOOKLESS:-20}" "$bin" "$work" <<'PY'
import os, re, statistics, subprocess, sys
sys.path.insert(0, os.environ["BENCH_DIR"])
from alternate import Side, run_rounds, report, detached_runs_end

rounds, hookless, trelbo, work = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
repos = {side: os.path.join(work, side) for side in ("alone", "behind")}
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
    """Every commit on both sides has its line, and no detached run works there."""
    for repo in repos.values():
        if not detached_runs_end(repo, os.path.basename(trelbo)):
            sys.exit(f"a run the hooks left detached in {repo} still works after a minute")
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

def after_hookless(repo):
    for _ in range(hookless):
        change(repo)
        git(repo, "-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", "hookless")
    attested_change(repo)

def must_commit(side, code):
    if code != 0:
        sys.exit(f"{side.label}: git commit exited {code}")

commit = ["git", "commit", "-q", "-m", "attested"]
alone = Side("hooked commit, nothing unrecorded before it", commit, cwd=repos["alone"],
             prepare=lambda: (settled(), attested_change(repos["alone"])))
behind = Side(f"hooked commit after {hookless} hookless ones", commit, cwd=repos["behind"],
              prepare=lambda: (settled(), after_hookless(repos["behind"])))
run_rounds(alone, behind, rounds, warmup=2, check=must_commit, turn=True)
settled()
report(alone, behind)
extra = (statistics.median(behind.wall) - statistics.median(alone.wall)) * 1000
print(f"the {hookless} hookless commits add {extra:.1f} ms in all, {extra / hookless:.2f} ms each")
PY
