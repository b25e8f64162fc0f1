#!/usr/bin/env bash
# Start-up cost of the program against an empty process, in one run.
# Hooks start trelbo on every agent tool call, so this is a product number.
# Usage: bench/startup.sh [path/to/trelbo]   (default: build/trelbo)
set -euo pipefail
bin=${1:-build/trelbo}
[ -x "$bin" ] || { echo "no binary at $bin; build first" >&2; exit 1; }
runs=${RUNS:-400}
if command -v hyperfine >/dev/null 2>&1; then
  json=$(mktemp)
  hyperfine -N --warmup 50 --runs "$runs" --export-json "$json" \
    "/bin/true" "$bin --version" "$bin ledger --help" >/dev/null
  python3 - "$json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
base, whole, group = (x["median"] * 1000 for x in r)
print(f"baseline /bin/true   median {base:.3f} ms")
print(f"trelbo --version     median {whole:.3f} ms  ratio {whole / base:.2f}  (every group attached)")
print(f"trelbo ledger --help median {group:.3f} ms  ratio {group / base:.2f}  (one group, as a hook run)")
PY
  rm -f "$json"
else
  time_loop() { local s e; s=$(date +%s%N); for _ in $(seq "$runs"); do "$@" >/dev/null; done; e=$(date +%s%N); echo $(( (e - s) / runs )); }
  base=$(time_loop /bin/true); prog=$(time_loop "$bin" --version)
  echo "baseline /bin/true   mean $((base / 1000)) us"
  echo "trelbo --version     mean $((prog / 1000)) us"
  awk -v p="$prog" -v b="$base" 'BEGIN { printf "ratio                %.2f\n", p / b }'
fi
