#!/usr/bin/env bash
# The post-commit cost against the unsent history a folder without a project keeps:
# the attested hooked commit of bench/hooked_commit.sh, raced against a plain commit
# with 100, 10,000 and 100,000 records already in the log. The ratio should stay
# where it is at 100 records as the log grows. BEFORE=path/to/other/trelbo races
# that binary's hooked commit too, at every size.
# Usage: [ROUNDS=N] [BEFORE=bin] bench/post_commit_history.sh [path/to/trelbo]   (default: build/trelbo)
set -euo pipefail
bin=$(realpath "${1:-build/trelbo}")
bench_dir=$(cd "$(dirname "$0")" && pwd)
for lines in 100 10000 100000; do
  echo "== ${lines} unsent records in the log"
  LOG_LINES=$lines ROUNDS=${ROUNDS:-15} "$bench_dir/hooked_commit.sh" "$bin"
  echo
done
echo "== 20 commits made without the hooks before the hooked commit"
HOOKLESS=20 ROUNDS=${ROUNDS:-15} "$bench_dir/hookless_commits.sh" "$bin"
