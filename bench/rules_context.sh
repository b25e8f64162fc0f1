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
mkdir -p "$repo/.trelbo/.platform"
git -C "$repo" init -q
printf 'project_id: 42\nproject_name: bench\nharness:\n  enforcement: true\n' > "$repo/.trelbo/.platform/config.yaml"

# 200 rules: 40 of each kind, the process rules with enforcement patterns.
{
  for section in principles adrs checks constraints process; do
    echo "$section:"
    for i in $(seq 1 40); do
      echo "  $section-rule-$i:"
      echo "    title: \"${section^} rule number $i\""
      echo "    description: \"What rule $i of the $section section asks of every change, in a sentence or two of plain words.\""
      echo "    status: active"
      case $section in
        process)
          echo "    enforcement: ask"
          echo "    command_pattern: '\\bdeploy-$i\\b.*--force'"
          echo "    applies_at: [pre_commit, session_start]" ;;
        constraints)
          echo "    condition: '{\"check_type\": \"diff_must_not_contain\", \"pattern\": \"TODO-$i\"}'" ;;
      esac
    done
  done
} > "$repo/.trelbo/.platform/trelborules.yaml"

# A Claude Code PreToolUse payload of an ordinary shell call.
cat > "$work/payload.json" <<JSON
{"session_id": "3f0c2a4e-8d1b-4c55-9e0a-6b7d8c9e0f1a", "transcript_path": "$HOME/.claude/projects/-work-app/3f0c2a4e.jsonl", "cwd": "$repo", "permission_mode": "default", "hook_event_name": "PreToolUse", "tool_name": "Bash", "tool_input": {"command": "git status --short && ls src | head -50", "description": "Show the working tree"}, "tool_use_id": "toolu_01ABCDEF"}
JSON

# Each run is timed on its own, baseline and hook in alternation, so a busy machine
# slows both alike; the medians and their ratio are printed.
cd "$repo"
python3 - "$runs" "$work/payload.json" "$bin" <<'PY'
import statistics, subprocess, sys, time
runs, payload, binary = int(sys.argv[1]), sys.argv[2], sys.argv[3]
hook = [binary, "rules", "context", "--event", "PreToolUse", "--agent", "claude-code"]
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
