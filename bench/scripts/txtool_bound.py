#!/usr/bin/env python3
"""`txtool json FILE` against its bound: 1.5 x the library's parse + write of FILE (bench_bson,
warm process, medians) plus the command's own start-up (`txtool json` of an empty document).

The commands run interleaved, one of each per round, so that a change of the machine's load
falls on all of them alike: timed one after the other, the start-up figure alone moved by a
third between runs of a few seconds, and the verdict with it. The library's figure is taken in
the same rounds too (a short bench_bson run each), since it moved as much. Figures are medians
of the rounds (commands: wall time from spawn to exit, output to /dev/null; library: CPU time).

    bench/scripts/txtool_bound.py BUILD_DIR JSON_BENCH_DIR [ROUNDS] [BASE_BUILD_DIR]

BASE_BUILD_DIR adds that build's txtool as "before" (same rounds, same bound).
"""
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

FILES = ["canada", "citm_catalog", "twitter"]


def library_ms(build):
    """CPU time of parse plus write per file, in ms, from one short bench_bson run."""
    out = subprocess.run(
        [os.path.join(build, "bench", "bench_bson"), "--benchmark_filter=BM_(Parse|WriteFile)_Tidal/",
         "--benchmark_min_time=0.05"],
        check=True, capture_output=True, text=True).stdout
    total = {}
    for line in out.splitlines():
        m = re.match(r"BM_(?:Parse|WriteFile)_Tidal/(\d)\s+\S+ ms\s+(\S+) ms", line)
        if m:
            name = FILES[int(m.group(1))]
            total[name] = total.get(name, 0.0) + float(m.group(2))
    if set(total) != set(FILES):
        sys.exit("bench_bson printed no parse and write medians:\n" + out)
    return total


def interleaved(commands, rounds, each_round):
    """Median wall time in ms of each command, run once each per round (3 warm-up rounds),
    with each_round() called once per counted round."""
    null = os.open(os.devnull, os.O_WRONLY)
    times = [[] for _ in commands]
    for r in range(rounds + 3):
        if r >= 3:
            each_round()
        for i, argv in enumerate(commands):
            start = time.perf_counter_ns()
            pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, null, 1)])
            _, status = os.waitpid(pid, 0)
            if os.waitstatus_to_exitcode(status) != 0:
                sys.exit(f"failed: {' '.join(argv)}")
            if r >= 3:
                times[i].append((time.perf_counter_ns() - start) / 1e6)
    return [statistics.median(t) for t in times]


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    build, data = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 40
    base = sys.argv[4] if len(sys.argv) > 4 else None
    sides = [("after", build)] + ([("before", base)] if base else [])
    library_rounds = {name: [] for name in FILES}

    def measure_library():
        for name, ms in library_ms(build).items():
            library_rounds[name].append(ms)

    with tempfile.NamedTemporaryFile("w", suffix=".json") as empty:
        empty.write("{}\n")
        empty.flush()
        commands, labels = [], []
        for side, tree in sides:
            txtool = os.path.join(tree, "tools", "txtool")
            commands.append([txtool, "json", empty.name])
            labels.append((side, "empty"))
            for name in FILES:
                commands.append([txtool, "json", os.path.join(data, name + ".json")])
                labels.append((side, name))
        load = open("/proc/loadavg").read().split()[:3]
        medians = dict(zip(labels, interleaved(commands, rounds, measure_library)))
    library = {name: statistics.median(ms) for name, ms in library_rounds.items()}
    print(f"load average before: {' '.join(load)}; {rounds} interleaved rounds, medians")
    print("| file | library parse + write | side | start-up | bound | txtool json | over the bound |")
    print("|---|---|---|---|---|---|---|")
    for name in FILES:
        for side, _ in sides:
            startup = medians[(side, "empty")]
            bound = startup + 1.5 * library[name]
            took = medians[(side, name)]
            print(f"| {name} | {library[name]:.2f} ms | {side} | {startup:.2f} ms | {bound:.2f} ms | "
                  f"{took:.2f} ms | {100 * (took / bound - 1):+.0f}% |")


if __name__ == "__main__":
    main()
