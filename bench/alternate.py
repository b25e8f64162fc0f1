"""Alternating driver for the process benches: each round spawns both sides once,
in turn, so a busy machine slows both alike. Wall time is measured around the
spawn; CPU time (user + system) comes from wait4 and includes every descendant the
process waited for (git's hooks, the programs the hooks run).

    from alternate import Side, run_rounds, report
"""
import os
import statistics
import subprocess
import time


class Side:
    def __init__(self, label, argv, prepare=None, cwd=None, stdin_path=None, env=None):
        self.label = label
        self.argv = argv
        self.prepare = prepare  # untimed, before each spawn
        self.cwd = cwd
        self.stdin_path = stdin_path
        self.env = env
        self.wall = []
        self.cpu = []

    def once(self):
        if self.prepare:
            self.prepare()
        stdin = open(self.stdin_path, "rb") if self.stdin_path else subprocess.DEVNULL
        try:
            start = time.perf_counter()
            child = subprocess.Popen(self.argv, cwd=self.cwd, stdin=stdin, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, env=self.env)
            _, status, usage = os.wait4(child.pid, 0)
            wall = time.perf_counter() - start
            child.returncode = os.waitstatus_to_exitcode(status)
        finally:
            if self.stdin_path:
                stdin.close()
        return wall, usage.ru_utime + usage.ru_stime, child.returncode


def run_rounds(baseline, measured, rounds, warmup=5, check=None, others=()):
    """Each round spawns the baseline, the measured side and any others, in turn."""
    sides = (baseline, measured, *others)
    for _ in range(warmup):
        for side in sides:
            side.once()
    for _ in range(rounds):
        for side in sides:
            wall, cpu, code = side.once()
            if check:
                check(side, code)
            side.wall.append(wall)
            side.cpu.append(cpu)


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
