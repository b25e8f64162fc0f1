#!/usr/bin/env bash
# Cost of the commit-capture hook entry on a shell call that is not a commit,
# against an empty process reading the same standard input, in one run. Agents run
# this entry after every shell call in every repository, so this is a product number.
# Usage: bench/hook_entry.sh [path/to/trelbo]   (default: build/trelbo)
set -euo pipefail
bin=${1:-build/trelbo}
[ -x "$bin" ] || { echo "no binary at $bin; build first" >&2; exit 1; }
runs=${RUNS:-400}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A Claude Code PostToolUse payload of an ordinary shell call, with some output.
listing=$(printf 'src/file_%04d.cpp\\n' $(seq 1 200))
cat > "$work/payload.json" <<JSON
{"session_id": "3f0c2a4e-8d1b-4c55-9e0a-6b7d8c9e0f1a", "transcript_path": "$HOME/.claude/projects/-work-app/3f0c2a4e-8d1b-4c55-9e0a-6b7d8c9e0f1a.jsonl", "cwd": "$work", "permission_mode": "default", "hook_event_name": "PostToolUse", "tool_name": "Bash", "tool_input": {"command": "ls src | head -200", "description": "List the sources"}, "tool_response": {"stdout": "$listing", "stderr": "", "interrupted": false, "isImage": false}, "tool_use_id": "toolu_01ABCDEF"}
JSON
hook="$bin attest add --from-hook --agent claude-code --user"
# hyperfine cannot feed standard input without a shell in between (whose start-up
# would swamp both), so both run from the same loop, in alternation, many times.
time_loop() {
  local s e
  s=$(date +%s%N)
  for _ in $(seq "$runs"); do "$@" < "$work/payload.json" > /dev/null; done
  e=$(date +%s%N)
  echo $(( (e - s) / runs ))
}
time_loop /bin/true > /dev/null; time_loop $hook > /dev/null   # warm-up
base=0; prog=0
for _ in 1 2 3; do
  base=$(( base + $(time_loop /bin/true) )); prog=$(( prog + $(time_loop $hook) ))
done
echo "baseline /bin/true < payload   mean $((base / 3000)) us"
echo "hook entry < payload           mean $((prog / 3000)) us"
awk -v p="$prog" -v b="$base" 'BEGIN { printf "ratio                          %.2f   (target <= 3)\n", p / b }'
