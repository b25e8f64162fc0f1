"""The one driver of the process benches: each round spawns every side once, so a
busy machine slows all sides alike; with `turn` the order turns by one from round
to round (A B, then B A, for two sides), so no side always runs on a cache another
just warmed, and without it each round keeps the order given (where a side works
on what the one before it left, as a commit's record after the commit). Wall time is measured around the spawn; CPU time (user + system) and the
peak resident set come from wait4, and include every descendant the process waited
for (git's hooks, the programs the hooks run). A child's peak counts from the
memory of the process that started it, about 15 MiB for this driver: a side given
an `rss_probe` (build/bench_peak_rss) is started through that small program, which
reports the side's own peak.

The shell benches import it:

    from alternate import Side, run_rounds, report

The C++ benches (bench/process_race.hpp) run it as a program with a race written
as JSON, and read each run's numbers back:

    python3 bench/alternate.py RACE.json

    {"title": ..., "runs": 7, "warmup": 1, "faster": true, "goal": "...",
     "baseline": SIDE, "program": SIDE, "runs_out": "path for the numbers"}
    SIDE: {"label": ..., "argv": [...], "cwd": "", "input": "", "env": {NAME: VALUE},
           "rss_probe": "path of bench_peak_rss, or empty"}

A side that does not exit 0 ends the race (exit status 1, the side named on stderr).
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time


class Side:
    def __init__(self, label, argv, prepare=None, cwd=None, stdin_path=None, env=None, rss_probe=None,
                 terminal=False):
        self.label = label
        self.argv = argv
        self.prepare = prepare  # untimed, before each spawn
        self.cwd = cwd
        self.stdin_path = stdin_path
        self.env = env
        self.rss_probe = rss_probe
        self.terminal = terminal  # standard output a terminal (a pseudo-terminal read to its end)
        self.wall = []  # seconds
        self.cpu = []   # seconds, user + system
        self.rss = []   # peak resident set, MiB

    def once(self):
        """One spawn: wall and CPU seconds, peak resident set in MiB, exit status."""
        if self.prepare:
            self.prepare()
        argv = self.argv
        if self.rss_probe:
            peak_file = tempfile.NamedTemporaryFile(prefix="bench-rss-", delete=False)
            peak_file.close()
            argv = [self.rss_probe, peak_file.name, *self.argv]
        stdin = open(self.stdin_path, "rb") if self.stdin_path else subprocess.DEVNULL
        stdout, drain = subprocess.DEVNULL, None
        if self.terminal:
            stdout, drain = terminal_sink()
        try:
            start = time.perf_counter()
            child = subprocess.Popen(argv, cwd=self.cwd, stdin=stdin, stdout=stdout,
                                     stderr=subprocess.DEVNULL, env=self.env)
            if drain:
                os.close(stdout)
            _, status, usage = os.wait4(child.pid, 0)
            wall = time.perf_counter() - start
            child.returncode = os.waitstatus_to_exitcode(status)
        finally:
            if self.stdin_path:
                stdin.close()
            if drain:
                drain.join()
        peak_kib = usage.ru_maxrss
        if self.rss_probe:
            with open(peak_file.name) as reported:
                peak_kib = int(reported.read() or 0)
            os.unlink(peak_file.name)
        return wall, usage.ru_utime + usage.ru_stime, peak_kib / 1024.0, child.returncode


def terminal_sink():
    """A pseudo-terminal 120 columns wide for a child's standard output, and the
    thread that reads what it writes (a full terminal would stall the child)."""
    import fcntl
    import pty
    import struct
    import termios
    import threading

    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 120, 0, 0))

    def read_all():
        try:
            while os.read(master, 1 << 16):
                pass
        except OSError:  # the last writer closed its end
            pass
        os.close(master)

    reader = threading.Thread(target=read_all, daemon=True)
    reader.start()
    return slave, reader


def run_rounds(baseline, measured, rounds, warmup=5, check=None, others=(), turn=False):
    """`warmup` untimed turns of every side, then `rounds` timed ones, each round
    spawning the baseline, the measured side and any others once, in that order or,
    with `turn`, in an order turning by one each round. check(side, exit_status) is
    asked after each timed run."""
    sides = [baseline, measured, *others]
    for _ in range(warmup):
        for side in sides:
            side.once()
    for round_ in range(rounds):
        first = round_ % len(sides) if turn else 0
        for side in sides[first:] + sides[:first]:
            wall, cpu, rss, code = side.once()
            if check:
                check(side, code)
            side.wall.append(wall)
            side.cpu.append(cpu)
            side.rss.append(rss)


def detached_runs_end(folder, program="trelbo", limit=60.0):
    """Waits until no process of `program` works under `folder` any more: the runs a
    hook or a session start left detached, which would otherwise still write there
    (and take the machine) while the next side is timed. False when one still runs
    after `limit` seconds."""
    import select

    root = os.path.realpath(folder)

    def link(path):
        try:
            target = os.readlink(path)
        except OSError:
            return ""
        return target[: -len(" (deleted)")] if target.endswith(" (deleted)") else target

    def runs():
        found = []
        for name in os.listdir("/proc"):
            if not name.isdigit() or int(name) == os.getpid():
                continue
            cwd = link(f"/proc/{name}/cwd")
            if (cwd == root or cwd.startswith(root + "/")) and os.path.basename(link(f"/proc/{name}/exe")) == program:
                found.append(int(name))
        return found

    deadline = time.monotonic() + limit
    while True:
        pending = runs()
        if not pending:
            return True
        for pid in pending:
            try:
                fd = os.pidfd_open(pid)
            except OSError:
                continue  # ended already
            try:
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([fd], [], [], left)[0]:
                    return False
            finally:
                os.close(fd)


def quartiles(values):
    q = statistics.quantiles(values, n=4)
    return q[0], q[2]


def report(baseline, measured, goal=None):
    width = max(len(baseline.label), len(measured.label))
    for side in (baseline, measured):
        print(f"{side.label:<{width}}  wall median {statistics.median(side.wall) * 1000:8.3f} ms"
              f"   cpu median {statistics.median(side.cpu) * 1000:8.3f} ms   runs {len(side.wall)}")
    ratios = [m / b for m, b in zip(measured.wall, baseline.wall)]
    low, high = quartiles(ratios)
    wall_ratio = statistics.median(measured.wall) / statistics.median(baseline.wall)
    base_cpu = statistics.median(baseline.cpu)
    cpu_ratio = statistics.median(measured.cpu) / base_cpu if base_cpu > 0 else float("nan")
    target = f"   (goal <= {goal})" if goal else ""
    print(f"ratio wall {wall_ratio:.2f}{target}   spread of the per-round ratio p25 {low:.2f} .. p75 {high:.2f}")
    print(f"ratio cpu  {cpu_ratio:.2f}")


def report_parts(baseline, parts):
    """What each part side adds to the baseline's median wall and CPU time."""
    width = max(len(side.label) for side in parts)
    base_wall, base_cpu = statistics.median(baseline.wall), statistics.median(baseline.cpu)
    for side in parts:
        wall, cpu = statistics.median(side.wall), statistics.median(side.cpu)
        print(f"  {side.label:<{width}}  +{(wall - base_wall) * 1000:7.3f} ms wall"
              f"   +{(cpu - base_cpu) * 1000:7.3f} ms cpu   ratio wall {wall / base_wall:.2f}")


# --- Races of the C++ benches ---------------------------------------------------------


def quantile(values, share):
    """The value below which `share` of the values lie, linear between ranks."""
    ordered = sorted(values)
    if not ordered:
        return 0.0
    rank = share * (len(ordered) - 1)
    low = int(rank)
    high = min(low + 1, len(ordered) - 1)
    return ordered[low] + (ordered[high] - ordered[low]) * (rank - low)


def report_race(title, baseline, program, faster, goal):
    """Both sides' medians and quartiles of wall and CPU time and their median peak
    resident set; then the ratio of the medians and the spread of the run-by-run
    ratios, for wall and CPU time. With `faster` a ratio is how many times faster
    the program is (baseline / program); without, how many times the baseline's
    cost it pays (program / baseline)."""
    print(f"{title} ({len(program.wall)} runs each, interleaved)")
    for side in (baseline, program):
        wall, cpu = [v * 1e3 for v in side.wall], [v * 1e3 for v in side.cpu]
        print(f"  {side.label:<40} wall {quantile(wall, 0.5):9.2f} ms [{quantile(wall, 0.25):.2f}-"
              f"{quantile(wall, 0.75):.2f}]  cpu {quantile(cpu, 0.5):9.2f} ms [{quantile(cpu, 0.25):.2f}-"
              f"{quantile(cpu, 0.75):.2f}]  rss {quantile(side.rss, 0.5):.1f} MiB")
    for what, base, prog in (("wall", baseline.wall, program.wall), ("cpu ", baseline.cpu, program.cpu)):
        num, den = (base, prog) if faster else (prog, base)
        median = quantile(num, 0.5) / quantile(den, 0.5)
        each = [n / d for n, d in zip(num, den)]
        print(f"  {what} ratio {median:.2f}{'x faster' if faster else 'x the baseline'}  (run by run: median "
              f"{quantile(each, 0.5):.2f}, quartiles {quantile(each, 0.25):.2f}-{quantile(each, 0.75):.2f})")
    # A race without a goal is measured for reference only, and says so.
    print(f"  goal: {goal}" if goal else "  shown for reference (no goal)")


def side_of(spec):
    env = None
    if spec.get("env"):
        env = dict(os.environ)
        env.update(spec["env"])
    return Side(spec["label"], spec["argv"], cwd=spec.get("cwd") or None, stdin_path=spec.get("input") or None,
                env=env, rss_probe=spec.get("rss_probe") or None)


def race(spec):
    baseline, program = side_of(spec["baseline"]), side_of(spec["program"])

    def must_succeed(side, code):
        if code != 0:
            sys.exit(f"{side.label}: exited with status {code}")

    run_rounds(baseline, program, spec["runs"], warmup=spec.get("warmup", 1), check=must_succeed, turn=True)
    report_race(spec["title"], baseline, program, spec.get("faster", False), spec.get("goal", ""))
    sys.stdout.flush()
    if spec.get("runs_out"):
        with open(spec["runs_out"], "w") as out:
            json.dump({name: {"wall": side.wall, "cpu": side.cpu, "rss": side.rss}
                       for name, side in (("baseline", baseline), ("program", program))}, out)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: alternate.py RACE.json")
    with open(sys.argv[1]) as race_file:
        race(json.load(race_file))
