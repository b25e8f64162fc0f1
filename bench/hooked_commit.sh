#!/usr/bin/env bash
# Cost of an attested `git commit` with trelbo's git hooks (the pre-commit check and
# the post-commit capture) against the same kind of commit with hooks off. Every side
# commits in a clone of its own of one start repository, so the post-commit of a
# hooked commit finds no other side's commit to record and the bench times one
# commit, and the order of the sides turns each round; the hooked clones are set up
# by `trelbo setup`, local mode. Each round stages one change and attests it
# (untimed), then times the hooked commit; and stages another change and times the
# plain commit. The goal is at most 3.3x wall: the fixed hook lines (git starting
# two hooks, each running its script with bash) make a commit about 1.8x a plain one
# before trelbo runs at all.
#
# Two more sides, alternated with those, show what no change inside trelbo can
# remove: git starting a pre-commit and a post-commit hook that only exit (each an
# `sh`), and the same hooks running `bash` on an empty script, as the installed hook
# lines run the two scripts.
#
# LOG_LINES=5000 starts from a grown attestation log (records written by python's
# json, one in ten unattested), as a folder without a project keeps every record.
# GROWN=100000 alternates one more side, the same hooked commit in a clone whose log
# starts with that many records, and prints its ratio against the hooked side (whose
# log starts with LOG_LINES, say 100): a commit's cost must not grow with the log.
# BEFORE=path/to/other/trelbo alternates one more side, the same hooked commit run
# by that binary, and prints this binary's ratio against it. FILES=100000 (default
# 300) sizes the repository, and CHANGED=100000 (default 1) makes each change touch
# that many of its files: the commit whose diff dominates both hooks.
# ROUNDS (default 60) and WARMUP (default 3) count the rounds; PARTS=0 leaves out
# the two sides of what git's hook start costs. Preparing a change of 10,000 files
# or more (writing and staging them, and for a hooked side the refused commit and
# the attestation that read its diff) costs far more than the commits timed, so
# such a change defaults to ROUNDS=5, WARMUP=1 and PARTS=0, where hooks that only
# start are lost in the diff's seconds anyway.
# Usage: [LOG_LINES=N] [GROWN=N] [BEFORE=bin] [FILES=N] [CHANGED=N] [ROUNDS=N] [WARMUP=N] [PARTS=0|1]
#        bench/hooked_commit.sh [path/to/trelbo]
set -euo pipefail
bench_dir=$(cd "$(dirname "$0")" && pwd)
files=${FILES:-300}
changed=${CHANGED:-1}
large=$(( changed >= 10000 ))
rounds=${ROUNDS:-$(( large ? 5 : 60 ))}
warmup=${WARMUP:-$(( large ? 1 : 3 ))}
parts=${PARTS:-$(( large ? 0 : 1 ))}
log_lines=${LOG_LINES:-0}
. "$bench_dir/fixtures.sh"
bench_binaries "${1:-}"
enter_bench_world
unset TRELBO_SKIP_ATTESTATION
export PATH="$(dirname "$bin"):$PATH"
mkdir -p "$HOME/.claude/projects"  # a machine where an agent is installed
# The start commit is written by one fast-import, without a working tree of its own:
# each side's clone checks it out.
start="$work/start.git"
git init -q --bare -b main "$start"
awk -v files="$files" 'BEGIN {
  print "commit refs/heads/main"; print "committer Bench <bench@example.com> 1700000000 +0000"
  print "data 5"; print "start"
  for (i = 1; i <= files; i++) {
    line = sprintf("line %d\n", i)
    printf "M 100644 inline file_%d.txt\ndata %d\n%s\n", i, length(line), line
  }
}' | git -C "$start" fast-import --quiet
grown=${GROWN:-0}
sides="plain hooked${before:+ before}"
[ "$grown" = 0 ] || sides="$sides grown"
[ "$parts" = 0 ] || sides="$sides dispatch layers"
for side in $sides; do
  git clone -q "$start" "$work/$side"
  # A change of many files leaves as many loose objects: git's automatic gc would pack
  # them in the background of one side's timed commit, slowing whatever runs next.
  git -C "$work/$side" config gc.auto 0
done
hooked_clones="hooked ${before:+before}"
[ "$grown" = 0 ] || hooked_clones="$hooked_clones grown"
for side in $hooked_clones; do
  (cd "$work/$side" && trelbo setup </dev/null >/dev/null 2>&1 && git add -A && git commit -q --no-verify -m "trelbo setup" 2>/dev/null)
done
for layer in dispatch bash; do mkdir -p "$work/hooks-$layer"; done
printf '#!/usr/bin/env bash\nexit 0\n' > "$work/empty.sh"
for hook in pre-commit post-commit; do
  printf '#!/bin/sh\nexit 0\n' > "$work/hooks-dispatch/$hook"
  printf '#!/bin/sh\nbash %s || true\n' "$work/empty.sh" > "$work/hooks-bash/$hook"
done
chmod +x "$work"/hooks-*/*

echo "$files files, $changed changed in each commit; $rounds rounds after $warmup untimed"
BENCH_DIR="$bench_dir" FILES="$files" CHANGED="$changed" WARMUP="$warmup" PARTS="$parts" GROWN="$grown" \
  python3 - "$rounds" "$bin" "$work" "$log_lines" "$before" <<'PY'
import json, os, random, re, subprocess, sys
sys.path.insert(0, os.environ["BENCH_DIR"])
from alternate import Side, run_rounds, report, report_parts

rounds, trelbo, work, log_lines, before = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
counter = [0]
log_path = ".trelbo/.platform/log.jsonl"

def clone(side):
    return os.path.join(work, side)

def seed_log(repo, lines):
    """Records before the ones the bench's commits write, about 400 bytes each."""
    path = os.path.join(repo, log_path)
    rnd = random.Random(7)
    with open(path) as f:
        written = f.read()
    with open(path, "w") as f:
        for i in range(lines):
            entry = {"commit": "%040x" % rnd.getrandbits(160), "branch": "main",
                     "timestamp": "2026-01-%02dT10:%02d:00Z" % (i % 28 + 1, i % 60), "agent": "claude-code",
                     "summary": "Change %d: adjust the parser and its tests" % i, "synced": False}
            if i % 10 == 0:
                entry["event"] = "commit_unattested"
            else:
                entry.update({"agent_provider": "anthropic", "agent_session_id": "%032x" % rnd.getrandbits(128),
                              "telemetry": {"input_tokens": rnd.randrange(10**6), "output_tokens": rnd.randrange(10**5),
                                            "cache_read_tokens": rnd.randrange(10**7), "model": "claude-sonnet-4"}})
            f.write(json.dumps(entry) + "\n")
        f.write(written)
    with open(path) as f:
        return sum(1 for _ in f)

grown = int(os.environ["GROWN"])
hooked_sides = ["hooked"] + (["before"] if before else []) + (["grown"] if grown else [])
seeded = {side: seed_log(clone(side), grown if side == "grown" else log_lines) for side in hooked_sides}

files, changed = int(os.environ["FILES"]), int(os.environ["CHANGED"])

def change(repo):
    for _ in range(changed):
        counter[0] += 1
        with open(os.path.join(repo, f"file_{counter[0] % files + 1}.txt"), "a") as f:
            f.write(f"change {counter[0]}\n")
    subprocess.run(["git", "add", "-A"], cwd=repo, check=True)

def attested_change(repo, program):
    change(repo)
    refused = subprocess.run(["git", "commit", "-q", "-m", "probe"], cwd=repo, capture_output=True, text=True)
    found = re.search(r"--staged-diff-hash ([0-9a-f]{64})", refused.stderr)
    if not found:
        sys.exit("the pre-commit check named no hash:\n" + refused.stderr)
    subprocess.run([program, "attest", "--staged-diff-hash", found.group(1), "--model", "bench-model",
                    "--summary", "Bench change", "--no-verify"], cwd=repo, check=True, stdout=subprocess.DEVNULL)

def hooks_run(repo, program):
    # The installed hook scripts run the program this file names.
    with open(os.path.join(repo, ".trelbo/.platform/hook-program"), "w") as f:
        f.write(program + "\n")

def must_commit(side, code):
    if code != 0:
        sys.exit(f"{side.label}: git commit exited {code}")

def side(label, name, argv, prepare):
    repo = clone(name)
    return Side(label, argv, cwd=repo, prepare=lambda: prepare(repo))

hooks_run(clone("hooked"), trelbo)
plain = side("git commit, hooks off", "plain", ["git", "-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", "plain"],
             change)
hooked = side("git commit, trelbo hooks, attested", "hooked", ["git", "commit", "-q", "-m", "attested"],
              lambda repo: attested_change(repo, trelbo))
parts = []
if os.environ["PARTS"] != "0":
    parts = [side("git starting two hooks that exit", "dispatch",
                  ["git", "-c", f"core.hooksPath={work}/hooks-dispatch", "commit", "-q", "-m", "dispatch"], change),
             side("... each running bash on an empty script", "layers",
                  ["git", "-c", f"core.hooksPath={work}/hooks-bash", "commit", "-q", "-m", "layers"], change)]
earlier = ()
if before:
    hooks_run(clone("before"), before)
    earlier = (side(f"git commit, hooks run by {before}", "before", ["git", "commit", "-q", "-m", "attested before"],
                    lambda repo: attested_change(repo, before)),)
longer = ()
if grown:
    hooks_run(clone("grown"), trelbo)
    longer = (side(f"the same, {grown} records in the log", "grown", ["git", "commit", "-q", "-m", "attested, grown"],
                   lambda repo: attested_change(repo, trelbo)),)
run_rounds(plain, hooked, rounds, warmup=int(os.environ["WARMUP"]), check=must_commit,
           others=(*parts, *earlier, *longer), turn=True)
# What each binary recorded: one attested line per commit, nothing else. A fault of
# the other binary is told beside its figures; one of this binary fails the bench,
# after its figures.
faults = {}
for name in hooked_sides:
    with open(os.path.join(clone(name), log_path)) as f:
        written = [json.loads(line) for line in f.readlines()[seeded[name]:]]
    others = [line for line in written if line.get("event")]
    attested = len(written) - len(others)
    if attested < rounds:
        faults[name] = f"only {attested} attested commits recorded for {rounds} rounds"
    elif others:
        faults[name] = f"{len(others)} records besides the attested commits: " + ", ".join(
            sorted({str(line.get("event")) for line in others}))
if log_lines:
    print(f"the log held {seeded['hooked']} records at the start")
report(plain, hooked, goal=3.3)
if parts:
    print("against the plain commit, before trelbo runs at all:")
    report_parts(plain, parts)
if earlier:
    print("this binary against the other one (below 1: faster):")
    report(earlier[0], hooked)
    if "before" in faults:
        print(f"the other binary recorded {faults['before']}")
if longer:
    print(f"the hooked commit with {grown} records in the log against {seeded['hooked']} (goal <= 1.5, +5 ms):")
    report(hooked, longer[0], goal=1.5)
    if "grown" in faults:
        sys.exit(f"the side with the grown log recorded {faults['grown']}")
if "hooked" in faults:
    sys.exit(f"this binary recorded {faults['hooked']}")
PY
