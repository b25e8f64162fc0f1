#!/usr/bin/env bash
# The peak memory of reading large platform answers: `trelbo sync` in a linked
# repository, signed in to a platform on 127.0.0.1 that answers the context fetch
# with the case's body (every other call gets a 404). Cases: 60 MB of dense `1,`
# items with their length and in chunks (past the 32 MiB answer cap), 30 MB of
# them (under it), 30 MB of `{}` items, and 30 MB of ordinary records; last, every
# fetch of the refresh (which go out together) answered with 30 MB of `{}` items
# after an empty context. Prints each
# side's median peak resident set and its multiple of the answer cap; with
# BEFORE=path/to/other/trelbo the two binaries alternate round by round and the
# ratio of their peaks is printed (below 1: this binary holds less).
# Usage: [ROUNDS=N] [BEFORE=bin] bench/answer_memory.sh [path/to/trelbo]   (default: build/trelbo)
set -euo pipefail
bench_dir=$(cd "$(dirname "$0")" && pwd)
. "$bench_dir/fixtures.sh"
bench_binaries "${1:-}"
probe=$(dirname "$bin")/bench_peak_rss
[ -x "$probe" ] || { echo "no $probe; build first" >&2; exit 1; }
enter_bench_world
export TRELBO_SKIP_PLATFORM_SKILLS=1

BENCH_DIR="$bench_dir" python3 - "${ROUNDS:-5}" "$bin" "$work" "$before" "$probe" <<'PY'
import http.server, os, statistics, subprocess, sys, threading
sys.path.insert(0, os.environ["BENCH_DIR"])
from alternate import Side, run_rounds

rounds, trelbo, work, before, probe = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
CAP_MIB = 32

def listed(item, size):
    count = (size - 2) // (len(item) + 1)
    return b"[" + b",".join([item] * count) + b"]"

RECORD = b'{"id":"rule-000123","title":"Keep the public API stable","status":"active","tags":["api","review"]}'
CASES = [
    ("60 MB of 1, with its length", listed(b"1", 60_000_000), False),
    ("60 MB of 1, in chunks", listed(b"1", 60_000_000), True),
    ("30 MB of 1,", listed(b"1", 30_000_000), False),
    ("30 MB of {},", listed(b"{}", 30_000_000), False),
    ("30 MB of records", b'{"data":' + listed(RECORD, 30_000_000) + b"}", False),
    ("every fetch 30 MB of {},", listed(b"{}", 30_000_000), False),
]
current = {"body": b"", "chunked": False, "everywhere": False}

class Platform(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self):
        if self.path.endswith("/context") == current["everywhere"]:
            self.send_response(200 if current["everywhere"] else 404)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"{}")
            return
        body = current["body"]
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        try:
            if not current["chunked"]:
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                return
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for at in range(0, len(body), 1 << 16):
                piece = body[at:at + (1 << 16)]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        except OSError:  # the client stopped reading at its cap
            pass

    do_GET = do_POST = answer

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Platform)
server.daemon_threads = True
threading.Thread(target=server.serve_forever, daemon=True).start()
url = "http://127.0.0.1:%d" % server.server_address[1]

def repo(name):
    path = os.path.join(work, name)
    subprocess.run(["git", "init", "-q", "-b", "main", path], check=True)
    subprocess.run(["git", "-C", path, "remote", "add", "origin", "https://github.com/acme/app.git"], check=True)
    os.makedirs(os.path.join(path, ".trelbo", ".platform"))
    with open(os.path.join(path, ".trelbo", ".platform", "config.yaml"), "w") as f:
        f.write("installed_at: '2000-01-01T00:00:00Z'\nproject_id: 42\n")
    return path

env = dict(os.environ, TRELBO_API_KEY="tb_bench_key", TRELBO_API_URL=url, TRELBO_HTTP_TIMEOUT="120")
binaries = [("this binary", trelbo)] + ([("before", before)] if before else [])
folders = {name: repo("repo-%d" % i) for i, (name, _) in enumerate(binaries)}
print(f"peak resident set of `trelbo sync` reading large platform answers ({rounds} runs each, interleaved)")
for label, body, chunked in CASES:
    current.update(body=body, chunked=chunked, everywhere=label.startswith("every fetch"))
    sides = [Side(f"{label}, {name}", [program, "sync"], cwd=folders[name], env=env, rss_probe=probe)
             for name, program in binaries]
    if len(sides) == 2:
        run_rounds(sides[1], sides[0], rounds, warmup=1, turn=True)
    else:
        for _ in range(rounds):
            wall, _, rss, _ = sides[0].once()
            sides[0].wall.append(wall)
            sides[0].rss.append(rss)
    for side in sides:
        peak = statistics.median(side.rss)
        print(f"  {side.label:<40} rss {peak:8.1f} MiB = {peak / CAP_MIB:5.2f}x the answer cap"
              f"   wall {statistics.median(side.wall) * 1000:8.1f} ms")
    if len(sides) == 2:
        print(f"  ratio rss {statistics.median(sides[0].rss) / statistics.median(sides[1].rss):.2f}"
              f"   ratio wall {statistics.median(sides[0].wall) / statistics.median(sides[1].wall):.2f}")
server.shutdown()
PY
