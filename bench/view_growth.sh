#!/usr/bin/env bash
# How the views grow with what they hold: each case runs at four sizes, each twice
# the one before, as whole processes, the sizes alternated round by round. Prints,
# for each size, the median wall time and peak resident set, and for each doubling
# the growth of both: about 2 (time) is linear, about 4 squared; a memory growth
# near 1 means the view holds a bounded part of what it reads.
#
#   project list      N projects answered by a local platform (standard output a terminal)
#   workspace show    N folders in the user configuration (a terminal)
#   setup ensure      .claude/settings.json holding N copies of trelbo's own rows
#   setup remove      the same file; and a user configuration naming N folders
#   ledger process    a ledger of N records (the line and --json)
#   attention show    an attention file of N records
#
# Usage: [ROUNDS=n] [CASES="project workspace ..."] bench/view_growth.sh [path/to/trelbo]
set -euo pipefail
bin=$(realpath "${1:-build/trelbo}")
bench_dir=$(cd "$(dirname "$0")" && pwd)
[ -x "$bin" ] || { echo "no binary at $bin; build first" >&2; exit 1; }
probe=$(dirname "$bin")/bench_peak_rss
[ -x "$probe" ] || probe=""
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" GIT_CONFIG_NOSYSTEM=1 GIT_CEILING_DIRECTORIES="$work" TRELBO_SKIP_PLATFORM_SKILLS=1
unset TRELBO_AGENT TRELBO_SESSION_ID TRELBO_LOOP_SESSION_ID CLAUDECODE CLAUDE_CODE_SESSION_ID CODEX_THREAD_ID \
  TRELBO_API_KEY TRELBO_API_URL
mkdir -p "$HOME"

BENCH_DIR="$bench_dir" python3 - "$bin" "$work" "$probe" "${ROUNDS:-5}" "${CASES:-project workspace ensure remove remove-folders process attention}" <<'PY'
import hashlib, http.server, json, os, shutil, statistics, subprocess, sys, threading
sys.path.insert(0, os.environ["BENCH_DIR"])
from alternate import Side

trelbo, work, probe, rounds, wanted = sys.argv[1], sys.argv[2], sys.argv[3] or None, int(sys.argv[4]), sys.argv[5].split()


def git_repo(name):
    path = os.path.join(work, name)
    subprocess.run(["git", "init", "-q", path], check=True)
    return path


# --- The platform: one prepared answer per path, from a file in memory ----------------------

answers = {}


class Platform(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        body = answers.get(self.path.split("?")[0])
        self.send_response(200 if body is not None else 404)
        body = body or b"{}"
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Platform)
threading.Thread(target=server.serve_forever, daemon=True).start()
platform_env = dict(os.environ, TRELBO_API_KEY="bench-key", TRELBO_API_URL=f"http://127.0.0.1:{server.server_port}")


# --- The cases: each gives, for a size, what to run and what to put in place first ----------

def project_case(n):
    body = json.dumps({"projects": [{"id": i, "title": f"Project {i}", "description": f"The service number {i}"}
                                    for i in range(1, n + 1)]}).encode()

    def prepare():
        answers["/api/agent/projects"] = body
    return dict(argv=[trelbo, "project", "list"], cwd=work, env=platform_env, prepare=prepare, terminal=True)


def workspace_case(n):
    config = os.path.join(work, f"workspaces-{n}.yaml")
    with open(config, "w") as out:
        out.write("workspaces:\n")
        for i in range(n):
            out.write(f"- /home/dev/code/folder-{i}\n")
        out.write("projects:\n")
        for i in range(0, n, 2):
            out.write(f"  /home/dev/code/folder-{i}: {i + 1}\n")

    own_home = os.path.join(work, f"home-workspace-{n}")

    def prepare():
        os.makedirs(os.path.join(own_home, ".trelbo"), exist_ok=True)
        shutil.copy(config, os.path.join(own_home, ".trelbo", "config.yaml"))
    return dict(argv=[trelbo, "workspace", "show"], cwd=work, env=dict(os.environ, HOME=own_home), prepare=prepare,
                terminal=True)


installed_rows = None


def settings_with_copies(n):
    """The settings trelbo writes, its rows repeated until there are n of them."""
    global installed_rows
    if installed_rows is None:
        repo = git_repo("settings-source")
        subprocess.run([trelbo, "setup", "ensure", "--agent", "claude-code"], cwd=repo, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(os.path.join(repo, ".claude", "settings.json")) as f:
            installed_rows = json.load(f)
    settings = json.loads(json.dumps(installed_rows))
    events = [(event, list(groups)) for event, groups in settings["hooks"].items()]
    total = sum(len(groups) for _, groups in events)
    while total < n:
        for event, groups in events:
            for group in groups:
                if total < n:
                    settings["hooks"][event].append(group)
                    total += 1
    settings["permissions"] = {"allow": ["Bash(npm test)"]}
    return json.dumps(settings, indent=2) + "\n"


def setup_case(n, step):
    repo = git_repo(f"setup-{step}-{n}")
    text = settings_with_copies(n)
    target = os.path.join(repo, ".claude", "settings.json")

    def prepare():
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "w") as f:
            f.write(text)
    argv = [trelbo, "setup", step] + (["--agent", "claude-code"] if step == "ensure" else ["--yes"])
    return dict(argv=argv, cwd=repo, env=None, prepare=prepare, terminal=False)


def remove_with_folders_case(n):
    repo = git_repo(f"remove-folders-{n}")
    config = workspace_case(n)

    def prepare():
        config["prepare"]()
    return dict(argv=[trelbo, "setup", "remove", "--yes"], cwd=repo, env=config["env"], prepare=prepare,
                terminal=False)


def ledger_repo(n):
    repo = os.path.join(work, f"ledger-{n}")
    if os.path.isdir(repo):
        return repo
    git_repo(f"ledger-{n}")
    os.makedirs(os.path.join(repo, ".trelbo", "ledger"))
    kinds = ["tests-run", "review-round", "review-clean", "spec-approved", "wave-verified"]
    with open(os.path.join(repo, ".trelbo", "ledger", "long-change.jsonl"), "w") as f:
        prev = "genesis"
        for seq in range(1, n + 1):
            kind = kinds[seq % len(kinds)]
            evidence = {"cmd": f"pytest -q tests/test_{seq}.py", "exit": 0} if kind == "tests-run" else {"by": "dev"}
            record = {"seq": seq, "ts": "2026-01-01T10:00:00Z", "session_id": f"s-{seq % 7}", "agent": "claude-code",
                      "event": "milestone", "data": {"kind": kind, "evidence": evidence}, "provenance": "self",
                      "prev_hash": prev}
            if kind == "review-round":
                record["data"]["round"] = seq
            record["hash"] = hashlib.sha256(json.dumps(record, sort_keys=True, separators=(",", ":")).encode()).hexdigest()
            prev = record["hash"]
            f.write(json.dumps(record, separators=(",", ":")) + "\n")
    return repo


def process_case(n, as_json):
    repo = ledger_repo(n)
    argv = [trelbo, "ledger", "process", "--slug", "long-change"] + (["--json"] if as_json else [])
    return dict(argv=argv, cwd=repo, env=None, prepare=None, terminal=False)


def attention_case(n):
    repo = git_repo(f"attention-{n}")
    os.makedirs(os.path.join(repo, ".trelbo", "state"))
    with open(os.path.join(repo, ".trelbo", "state", "attention.jsonl"), "w") as f:
        for i in range(n):
            f.write(json.dumps({"id": "%032x" % i, "session_id": f"s-{i % 5}", "agent": "claude-code",
                                "kind": ["question", "permission", "review", "task"][i % 4],
                                "text": f"Waiting for a person on step {i}", "created_at": "2026-01-01T10:00:00Z"},
                               separators=(",", ":")) + "\n")
    return dict(argv=[trelbo, "attention", "show"], cwd=repo, env=None, prepare=None, terminal=False)


cases = {
    "project": ("project list (projects)", [12500, 25000, 50000, 100000], project_case),
    "workspace": ("workspace show (folders)", [8000, 16000, 32000, 64000], workspace_case),
    "ensure": ("setup ensure (copies of trelbo's rows)", [1000, 2000, 4000, 8000], lambda n: setup_case(n, "ensure")),
    "remove": ("setup remove (copies of trelbo's rows)", [1000, 2000, 4000, 8000], lambda n: setup_case(n, "remove")),
    "remove-folders": ("setup remove (folders in the user configuration)", [8000, 16000, 32000, 64000],
                       remove_with_folders_case),
    "process": ("ledger process (records)", [10000, 20000, 40000, 80000], lambda n: process_case(n, False)),
    "process-json": ("ledger process --json (records)", [10000, 20000, 40000, 80000], lambda n: process_case(n, True)),
    "attention": ("attention show (records)", [40000, 80000, 160000, 320000], attention_case),
}
if "process" in wanted and "process-json" not in wanted:
    wanted.append("process-json")


def measure(title, sizes, make):
    sides = []
    for n in sizes:
        spec = make(n)
        # A home of its own for each size, so what one case leaves in the user
        # configuration is not read by the next.
        own_home = os.path.join(work, "homes", f"{title.split()[0]}-{title.split()[1]}-{n}")
        os.makedirs(own_home, exist_ok=True)
        env = spec["env"] or dict(os.environ, HOME=own_home)
        side = Side(f"{n}", spec["argv"], prepare=spec["prepare"], cwd=spec["cwd"], env=env,
                    rss_probe=probe, terminal=spec["terminal"])
        sides.append((n, side))
    for _, side in sides:  # one untimed turn each
        side.once()
    for round_ in range(rounds):
        first = round_ % len(sides)
        for n, side in sides[first:] + sides[:first]:
            wall, cpu, rss, code = side.once()
            if code != 0:
                sys.exit(f"{title} at {n}: exited with status {code}")
            side.wall.append(wall)
            side.rss.append(rss)
    print(title)
    previous = None
    for n, side in sides:
        wall, rss = statistics.median(side.wall), statistics.median(side.rss)
        growth = ""
        if previous:
            growth = f"   growth per doubling: time {wall / previous[0]:.2f}  memory {rss / previous[1]:.2f}"
        print(f"  {n:>8}  wall {wall * 1000:9.1f} ms  rss {rss:7.1f} MiB{growth}")
        previous = (wall, rss)
    sys.stdout.flush()


for name in wanted:
    title, sizes, make = cases[name]
    measure(title, sizes, make)
PY
