#!/usr/bin/env bash
# What a platform that takes connections and never answers (a captive portal, a VPN
# half up) costs, signed in and linked: the post-commit's `trelbo sync --hook` after
# an attested commit, against the same hook run signed out (offline); and `trelbo
# sync` and `trelbo project list` run by hand. The hook should cost what it costs
# offline; a command run by hand should wait for the platform once per run
# (TRELBO_HTTP_TIMEOUT, 2 s here, stands for the 30 s default), and one run right
# after a commit's hook says when it waits for that commit's upload first.
# BEFORE=path/to/other/trelbo
# alternates the same runs by that binary, each in a folder of its own, and prints
# this binary's ratio against it.
# Usage: [ROUNDS=N] [BEFORE=bin] bench/silent_platform.sh [path/to/trelbo]   (default: build/trelbo)
set -euo pipefail
bench_dir=$(cd "$(dirname "$0")" && pwd)
. "$bench_dir/fixtures.sh"
bench_binaries "${1:-}"
enter_bench_world

BENCH_DIR="$bench_dir" python3 - "${ROUNDS:-5}" "$bin" "$work" "$before" <<'PY'
import os, socket, subprocess, sys
sys.path.insert(0, os.environ["BENCH_DIR"])
from alternate import Side, run_rounds, report

rounds, trelbo, work, before = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
# Listens, and never reads or answers: every connection is taken by the kernel.
silent = socket.socket()
silent.bind(("127.0.0.1", 0))
silent.listen(1024)
silent_url = "http://127.0.0.1:%d" % silent.getsockname()[1]

def repo(name):
    path = os.path.join(work, name)
    subprocess.run(["git", "init", "-q", "-b", "main", path], check=True)
    subprocess.run(["git", "-C", path, "remote", "add", "origin", "https://github.com/acme/app.git"], check=True)
    subprocess.run(["git", "-C", path, "config", "core.hooksPath", "/dev/null"], check=True)
    os.makedirs(os.path.join(path, ".trelbo", ".platform"))
    with open(os.path.join(path, ".trelbo", ".platform", "config.yaml"), "w") as f:
        f.write("installed_at: '2000-01-01T00:00:00Z'\nproject_id: 42\n")
    with open(os.path.join(path, ".gitignore"), "w") as f:
        f.write(".trelbo/\n")
    subprocess.run(["git", "-C", path, "add", "-A"], check=True)
    subprocess.run(["git", "-C", path, "commit", "-q", "-m", "start"], check=True)
    return path

counter = [0]
def attested_commit(path):
    """A commit (hooks off) with the pending attestation the post-commit files."""
    def prepare():
        counter[0] += 1
        with open(os.path.join(path, "f.txt"), "w") as f:
            f.write("change %d\n" % counter[0])
        subprocess.run(["git", "-C", path, "add", "-A"], check=True)
        subprocess.run(["git", "-C", path, "commit", "-q", "-m", "change %d" % counter[0]], check=True)
        with open(os.path.join(path, ".trelbo", ".commit-attestation.yaml"), "w") as f:
            f.write("summary: Bench change\nmodel: bench-model\n")
    return prepare

def env(signed_in):
    e = dict(os.environ, TRELBO_HTTP_TIMEOUT="2")
    if signed_in:
        e.update(TRELBO_API_KEY="tb_bench_key", TRELBO_API_URL=silent_url)
    return e

binaries = [("this binary", trelbo)] + ([(before, before)] if before else [])
folders = {name: repo("repo-%d" % i) for i, (name, _) in enumerate(binaries)}
offline_folder = repo("offline")

def sides(args, with_prepare, label):
    made = []
    for name, program in binaries:
        path = folders[name]
        made.append(Side(f"{label}, {name}", [program, *args], cwd=path, env=env(True),
                         prepare=attested_commit(path) if with_prepare else None))
    return made

hook = sides(["sync", "--hook"], True, "post-commit sync --hook, silent platform")
offline = Side("post-commit sync --hook, signed out", [trelbo, "sync", "--hook"], cwd=offline_folder, env=env(False),
               prepare=attested_commit(offline_folder))
run_rounds(offline, hook[0], rounds, warmup=1, others=tuple(hook[1:]), turn=True)
report(offline, hook[0])
if before:
    print("this binary against the other one (below 1: faster):")
    report(hook[1], hook[0])
for args, label in ((["sync"], "sync by hand"), (["project", "list"], "project list")):
    made = sides(args, False, label + ", silent platform")
    floor = Side(label + ", signed out", [trelbo, *args], cwd=offline_folder, env=env(False))
    run_rounds(floor, made[0], rounds, warmup=1, others=tuple(made[1:]), turn=True)
    print()
    if before:
        report(made[1], made[0])
    else:
        report(floor, made[0])

# `trelbo sync` by hand right after a commit's hook started its detached upload: it
# meets that upload's hold and should either wait only once in all or say it waits.
import time
print()
for name, program in binaries:
    path = folders[name]
    waits = []
    for _ in range(rounds):
        attested_commit(path)()
        subprocess.run([program, "sync", "--hook"], cwd=path, env=env(True), capture_output=True)
        started = time.monotonic()
        ran = subprocess.run([program, "sync"], cwd=path, env=env(True), capture_output=True, text=True)
        waits.append(time.monotonic() - started)
        told = "Waiting for the upload" in ran.stdout + ran.stderr
    waits.sort()
    print(f"sync by hand right after a commit, {name}: median {waits[len(waits) // 2]:.2f} s"
          f" (a time-out is 2 s); says it waits for the commit's upload: {'yes' if told else 'no'}")
PY
rm -rf "$work"
