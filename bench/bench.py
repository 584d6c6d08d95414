#!/usr/bin/env python3
"""Times kv against the floor of what /S must do: read the users file once
and write it once, durably (dd with 1 MiB blocks and conv=fsync, then a
sync of the directory). Plain cp, which syncs nothing, is shown beside it.

Runs are interleaved (one of each command per round, the disk flushed
before each) and medians are compared. Also reports the user CPU time
per record of /U and the peak memory of /T /S /U.

    bench/bench.py [build-dir] [--rounds N] [--sizes 1000,32768,1000000]

Run by hand; not part of CI.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CONFIG = b"USERS.DAT\r\nUSERS.LST\r\n10 90\r\n25, 45\r\n20 50 TOPTEN.TXT\r\n-10 15\r\n-2 20\r\n1 30\r\n3 40\r\n"
DURABLE_COPY = "dd if=USERS.DAT of=COPY.DAT bs=1M conv=fsync status=none && sync ."


def run(command, kv):
    """Runs one command; its wall time and user CPU seconds."""
    argv = ["/bin/sh", "-c", command] if isinstance(command, str) else [kv] + command
    start = time.perf_counter()
    process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - start
    if status != 0:
        sys.exit("failed: %s" % command)
    return wall, usage.ru_utime


def peak_memory(kv, arguments):
    """Peak resident memory of one kv run, in KB, as /usr/bin/time sees it
    (a child forked from this script would count the script's own pages)."""
    subprocess.check_call(["/usr/bin/time", "-f", "%M", "-o", "peak.txt", kv] + arguments,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open("peak.txt") as result:
        return int(result.read().split()[-1])


def prepare(base):
    """The users file as generated, no outputs, and nothing left to write back."""
    for name in ("USERS.BAK", "USERS.LST", "TOPTEN.TXT", "COPY.DAT"):
        if os.path.exists(name):
            os.unlink(name)
    shutil.copyfile(base, "USERS.DAT")
    os.sync()


def measure(records, kv, rounds):
    base = "base-%d.dat" % records
    subprocess.check_call([sys.executable, os.path.join(HERE, "make_users.py"), str(records), base])
    with open("KV.CFG", "wb") as out:
        out.write(CONFIG)
    commands = [("durable copy", DURABLE_COPY), ("cp", "cp USERS.DAT COPY.DAT"),
                ("kv /S", ["/S"]), ("kv /T /S /U", ["/T", "/S", "/U"]), ("kv /U", ["/U"])]
    times = {name: [] for name, _ in commands}
    user = []
    for _ in range(rounds):
        for name, command in commands:
            prepare(base)
            wall, user_cpu = run(command, kv)
            times[name].append(wall)
            if name == "kv /U":
                user.append(user_cpu)
    prepare(base)
    peak = peak_memory(kv, ["/T", "/S", "/U"])
    os.unlink(base)
    median = {name: statistics.median(values) for name, values in times.items()}
    floor = median["durable copy"]
    print("\n%d records (%d rounds, medians)" % (records, rounds))
    for name, _ in commands:
        print("  %-14s %9.1f ms  %5.2fx" % (name, median[name] * 1000, median[name] / floor))
    print("  kv /U user CPU per record: %.0f ns" % (statistics.median(user) / records * 1e9))
    print("  kv /T /S /U peak memory: %d KB" % peak)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("--sizes", default="1000,32768,1000000")
    args = parser.parse_args()
    kv = os.path.join(os.path.abspath(args.build), "kv")
    work = tempfile.mkdtemp(prefix="kv-bench-", dir=os.environ.get("KV_BENCH_DIR"))
    try:
        os.chdir(work)
        for records in (int(n) for n in args.sizes.split(",")):
            measure(records, kv, args.rounds)
    finally:
        shutil.rmtree(work)


main()
