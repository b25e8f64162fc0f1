#!/usr/bin/env bash
# Cost of recording an unattested commit (`trelbo sync --record-commit unattested`,
# what the post-commit hook runs after every commit made without an attestation)
# against the `git commit` that triggered it, measured side by side in one run: each
# round makes one commit (hooks off, so git's own cost alone) and then records it.
# The record must cost at most 2x the commit.
# Usage: bench/record_commit.sh [path/to/trelbo]   (default: build/trelbo)
set -euo pipefail
bin=$(realpath "${1:-build/trelbo}")
[ -x "$bin" ] || { echo "no binary at $bin; build first" >&2; exit 1; }
rounds=${ROUNDS:-200}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

export HOME="$work/home" GIT_CONFIG_NOSYSTEM=1 GIT_CEILING_DIRECTORIES="$work"
export GIT_AUTHOR_NAME=Bench GIT_AUTHOR_EMAIL=bench@example.com
export GIT_COMMITTER_NAME=Bench GIT_COMMITTER_EMAIL=bench@example.com
unset TRELBO_API_KEY TRELBO_API_URL CLAUDECODE CLAUDE_CODE CLAUDE_CODE_ENTRYPOINT CLAUDE_CODE_SESSION_ID \
  CODEX_THREAD_ID CURSOR_SESSION_ID CURSOR_TRACE_ID GEMINI_CLI AIDER_MODEL AGENT_SESSION_ID
mkdir -p "$HOME"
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

now() { date +%s%N; }
commit_ns=0; record_ns=0
for round in $(seq 1 "$rounds"); do
  printf 'change %d\n' "$round" >> "file_$(( round % 300 + 1 )).txt"
  git add -A
  s=$(now); git commit -q -m "change $round"; e=$(now)
  commit_ns=$(( commit_ns + e - s ))
  s=$(now); "$bin" sync --record-commit unattested; e=$(now)
  record_ns=$(( record_ns + e - s ))
done
recorded=$(grep -c '"commit_unattested"' .trelbo/.platform/log.jsonl)
[ "$recorded" -eq $(( rounds + 1 )) ] || { echo "recorded $recorded commits, expected $(( rounds + 1 ))" >&2; exit 1; }

echo "git commit                         mean $(( commit_ns / rounds / 1000 )) us"
echo "trelbo sync --record-commit        mean $(( record_ns / rounds / 1000 )) us"
awk -v r="$record_ns" -v c="$commit_ns" 'BEGIN { printf "ratio                              %.2f   (target <= 2)\n", r / c }'
