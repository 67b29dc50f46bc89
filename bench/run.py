#!/usr/bin/env python3
"""Times mivo against the machine's floor on generated ledgers.

Builds nothing: give it a build folder that holds `mivo` and `bench/make_ledger`
(cmake -DMIVO_BENCH=ON). For each ledger size it checks mivo's output against the
generator's expected ledger and balance, then runs every command in turn, alternating,
and prints the median and minimum times, the ratios to the floor, throughput and the
peak resident memory of mivo.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time


def run(cmd, cwd):
    """Runs a command and returns its wall-clock time in seconds."""
    start = time.perf_counter()
    proc = subprocess.run(cmd, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    seconds = time.perf_counter() - start
    if proc.returncode != 0:
        sys.exit(f"{' '.join(cmd)} failed with {proc.returncode}: {proc.stderr.decode(errors='replace')}")
    return seconds


def peak_memory(cmd, cwd):
    """Peak resident memory of a command in KiB, as /usr/bin/time reports it. A child forked
    from this script would count the script's own memory from before its exec."""
    proc = subprocess.run(["/usr/bin/time", "-f", "%M"] + cmd, cwd=cwd, check=True,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return int(proc.stderr.decode().split()[-1])


def remove(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


def second_name(work):
    """Gives the output a second name, so that mivo copies its new text into the file."""
    remove(os.path.join(work, "second.txt"))
    os.link(os.path.join(work, "new.txt"), os.path.join(work, "second.txt"))


def bench_size(args, megabytes):
    work = os.path.join(args.dir, f"ledger-{megabytes}mb")
    os.makedirs(work, exist_ok=True)
    mivo = os.path.abspath(os.path.join(args.build, "mivo"))
    make = os.path.abspath(os.path.join(args.build, "bench", "make_ledger"))
    subprocess.run([make, "in.txt", "expected.txt", "balance.txt", str(megabytes), str(args.seed)],
                   cwd=work, check=True)
    in_bytes = os.path.getsize(os.path.join(work, "in.txt"))
    out_bytes = os.path.getsize(os.path.join(work, "expected.txt"))
    with open(os.path.join(work, "in.txt"), "rb") as f:
        lines = sum(block.count(b"\n") for block in iter(lambda: f.read(1 << 20), b""))

    # Correctness first: the output and the report must be exactly what the generator expects.
    remove(os.path.join(work, "new.txt"))
    run([mivo, "in.txt", "new.txt"], work)
    subprocess.run(["cmp", "new.txt", "expected.txt"], cwd=work, check=True)
    report = subprocess.run([mivo, "in.txt", "-b"], cwd=work, check=True, capture_output=True).stdout
    with open(os.path.join(work, "balance.txt"), "rb") as f:
        if report != f.read():
            sys.exit(f"wrong balance report: {report!r}")

    commands = {
        "floor: dd conv=fsync of the output": (
            ["dd", "if=expected.txt", "of=floor.txt", "bs=1M", "conv=fsync", "status=none"],
            lambda: remove(os.path.join(work, "floor.txt"))),
        "mivo in out (new file)": ([mivo, "in.txt", "new.txt"],
                                   lambda: remove(os.path.join(work, "new.txt"))),
        "mivo in out (replacing)": ([mivo, "in.txt", "new.txt"], None),
        "mivo in out (a second name: copied into the file)": (
            [mivo, "in.txt", "new.txt"], lambda: second_name(work)),
        "floor for reading: wc -l": (["wc", "-l", "in.txt"], None),
        "mivo in -b": ([mivo, "in.txt", "-b"], None),
    }
    times = {name: [] for name in commands}
    for _ in range(args.runs):
        for name, (cmd, prepare) in commands.items():
            if prepare:
                prepare()
            times[name].append(run(cmd, work))
    peak = max(peak_memory(cmd, work) for cmd, _ in commands.values() if cmd[0] == mivo)
    subprocess.run(["cmp", "new.txt", "expected.txt"], cwd=work, check=True)

    print(f"\n### {in_bytes / 1e6:.0f} MB ledger, {lines:,} lines, output {out_bytes / 1e6:.0f} MB,"
          f" {args.runs} runs each\n")
    print("| command | median s | min s | MB/s (input) | lines/s |")
    print("|---|---:|---:|---:|---:|")
    for name, samples in times.items():
        med = statistics.median(samples)
        print(f"| {name} | {med:.3f} | {min(samples):.3f} | {in_bytes / 1e6 / med:,.0f} |"
              f" {lines / med:,.0f} |")
    med = {name: statistics.median(samples) for name, samples in times.items()}
    print(f"\n- mivo / floor (new file): {med['mivo in out (new file)'] / med['floor: dd conv=fsync of the output']:.2f}")
    print(f"- mivo / floor (replacing): {med['mivo in out (replacing)'] / med['floor: dd conv=fsync of the output']:.2f}")
    print(f"- mivo / floor (copied into a file with a second name): "
          f"{med['mivo in out (a second name: copied into the file)'] / med['floor: dd conv=fsync of the output']:.2f}")
    print(f"- mivo -b / wc -l: {med['mivo in -b'] / med['floor for reading: wc -l']:.2f}")
    print(f"- peak resident memory of mivo: {peak / 1024:.1f} MiB")
    if not args.keep:
        shutil.rmtree(work)


def spawn_time(cmds):
    """Wall-clock seconds of running the commands one after the other, each waited for, in the
    current folder."""
    start = time.perf_counter()
    for cmd in cmds:
        pid = os.posix_spawn(cmd[0], cmd, os.environ, file_actions=[
            (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)])
        _, status = os.waitpid(pid, 0)
        if status != 0:
            sys.exit(f"{' '.join(cmd)} failed with {status}")
    return time.perf_counter() - start


def bench_startup(args):
    """Small ledgers, where a run is mostly the start of a process: mivo beside /bin/true and
    beside cp plus sync of the same file."""
    work = os.path.join(args.dir, "startup")
    os.makedirs(work, exist_ok=True)
    os.chdir(work)
    mivo = os.path.abspath(os.path.join(args.build, "mivo"))
    make = os.path.abspath(os.path.join(args.build, "bench", "make_ledger"))
    with open("small.txt", "w") as f:
        f.write("=10.00\nrent -2.50\npay +100.00\n")
    subprocess.run([make, "book.txt", "expected.txt", "balance.txt", "100k", str(args.seed)],
                   check=True)
    true, cp, sync = (shutil.which(name) for name in ("true", "cp", "sync"))
    commands = {
        "/bin/true": [[true]],
        "mivo small.txt -b (3 lines)": [[mivo, "small.txt", "-b"]],
        "mivo book.txt book.txt (100 KB, in place)": [[mivo, "book.txt", "book.txt"]],
        "cp book.txt copy.txt + sync copy.txt": [[cp, "book.txt", "copy.txt"], [sync, "copy.txt"]],
    }
    times = {name: [] for name in commands}
    for _ in range(args.startup_runs):
        for name, cmds in commands.items():
            times[name].append(spawn_time(cmds))
    med = {name: statistics.median(samples) for name, samples in times.items()}
    print(f"\n### Start-up, median of {args.startup_runs} runs each\n")
    print("| command | median ms |")
    print("|---|---:|")
    for name, m in med.items():
        print(f"| {name} | {m * 1000:.3f} |")
    small, inplace = "mivo small.txt -b (3 lines)", "mivo book.txt book.txt (100 KB, in place)"
    print(f"\n- mivo on 3 lines / /bin/true: {med[small] / med['/bin/true']:.2f}")
    print(f"- mivo in place on 100 KB / (cp + sync): "
          f"{med[inplace] / med['cp book.txt copy.txt + sync copy.txt']:.2f}")
    os.chdir(args.origin)
    if not args.keep:
        shutil.rmtree(work)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build-bench", help="build folder with mivo")
    parser.add_argument("--dir", default=None, help="work folder (default: BUILD/bench-data)")
    parser.add_argument("--sizes", default="20,200", help="ledger sizes in MB, comma separated")
    parser.add_argument("--runs", type=int, default=5, help="runs of each command")
    parser.add_argument("--seed", type=int, default=20101120)
    parser.add_argument("--keep", action="store_true", help="keep the generated ledgers")
    parser.add_argument("--startup-runs", type=int, default=300,
                        help="runs of each command on the small ledgers (0 to skip)")
    args = parser.parse_args()
    args.dir = os.path.abspath(args.dir or os.path.join(args.build, "bench-data"))
    args.build = os.path.abspath(args.build)
    args.origin = os.getcwd()
    if args.startup_runs > 0:
        bench_startup(args)
    for size in filter(None, args.sizes.split(",")):
        bench_size(args, int(size))


if __name__ == "__main__":
    main()
