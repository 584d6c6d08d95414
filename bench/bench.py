#!/usr/bin/env python3
"""Times kv against the floor of what /S must do: one process that reads
the users file in 1 MiB blocks, writes it over the previous copy and syncs
the copy and its directory (durable_copy.c, built here with cc); and /T /S
/U against a second floor, the same process copying the users file and
then the users list.

Every round starts where a nightly job starts: the backup, the users list,
the top uploader file and the copy that earlier runs left are all there,
and the disk has been flushed. Each build has a board of its own (one
build's rename would otherwise free another's backup). On a steady night
kv has run before and few levels change; on a first night every level
changes (the users file is put back, outside the timing, before each
command), and kvundo is timed too, each time after an untimed /S. Commands
are interleaved, one of each per round in a rotating order; the table
shows medians with the spread from the first to the third quartile, the
ratios to the floor (of /T /S /U to the second floor, of kvundo to /S),
the mean user CPU time per record of /U and peak memory (/usr/bin/time):
of /T /S /U, and on a first night of kvcheck --dry-run, kvundo --dry-run
and kvundo too. With hyperfine installed it also times kv with no switch
(the usage text) against /bin/true.

    bench/bench.py [KV ...] [--rounds N] [--sizes 32768,1000000] [--nights steady,first] [--quick]

Each KV is a build directory or a kv binary, optionally as LABEL=PATH;
several are measured side by side in the same rounds. kvundo and kvcheck
are taken from beside each kv. Run by hand; not part of CI.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CONFIG = b"USERS.DAT\r\nUSERS.LST\r\n10 90\r\n25, 45\r\n20 50 TOPTEN.TXT\r\n-10 15\r\n-2 20\r\n1 30\r\n3 40\r\n"
RUNS = [("/S", ["/S"]), ("/T /S /U", ["/T", "/S", "/U"]), ("/U", ["/U"])]


def run(argv, cwd):
    """Runs one command in `cwd`; its wall time, user and system CPU seconds."""
    start = time.perf_counter()
    process = subprocess.Popen(argv, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - start
    if status != 0:
        sys.exit("failed: %s" % " ".join(argv))
    return wall, usage.ru_utime, usage.ru_stime


def peak_memory(argv, cwd):
    """Peak resident memory of one run, in KB, as /usr/bin/time sees it
    (a child forked from this script would count the script's own pages)."""
    subprocess.call(["/usr/bin/time", "-f", "%M", "-o", "peak.txt"] + argv, cwd=cwd,
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(os.path.join(cwd, "peak.txt")) as result:
        return int(result.read().split()[-1])


def beside(kv, program):
    return os.path.join(os.path.dirname(kv), program)


def quartiles(values):
    """Median and the first and third quartiles."""
    if len(values) < 2:
        return values[0], values[0], values[0]
    q1, median, q3 = statistics.quantiles(values, n=4, method="inclusive")
    return median, q1, q3


def board(name, base):
    """A board of its own under `name`, with the base as its users file."""
    os.makedirs(name, exist_ok=True)
    with open(os.path.join(name, "KV.CFG"), "wb") as out:
        out.write(CONFIG)
    shutil.copyfile(base, os.path.join(name, "USERS.DAT"))
    return os.path.abspath(name)


def steady_state(base, copy, kvs):
    """The files of each board after some nights: kv has run with every
    switch (twice, so that the levels it sets are the ones it keeps),
    and the floor has written its copies."""
    boards = {}
    for label, kv in kvs:
        boards[label] = board("board-" + label, base)
        for _ in range(2):
            run([kv, "/T", "/S", "/U"], boards[label])
    boards[None] = board("board-floor", base)
    shutil.copyfile(os.path.join(boards[kvs[0][0]], "USERS.LST"), os.path.join(boards[None], "USERS.LST"))
    run([copy, "USERS.DAT", "COPY.DAT", "USERS.LST", "LIST.COPY"], boards[None])
    os.sync()
    return boards


def first_night(base, first):
    """The base with every level at 12, which every rule of CONFIG changes:
    it is not protected (0-10, 90-255, 25 and 45) and no bracket or the
    top-uploader rule gives it."""
    with open(base, "rb") as source:
        records = bytearray(source.read())
    for at in range(119, len(records), 152):
        records[at:at + 2] = b"\x0c\x00"
    with open(first, "wb") as out:
        out.write(records)


def first_night_peaks(kv, cwd):
    """Peak memory of the first night's commands, in the order a sysop
    would run them: the forecast, the night, a look at its undo, the undo."""
    commands = [("kvcheck --dry-run", [beside(kv, "kvcheck"), "--dry-run"]), ("/T /S /U", [kv, "/T", "/S", "/U"]),
                ("kvundo --dry-run", [beside(kv, "kvundo"), "--dry-run"]), ("kvundo", [beside(kv, "kvundo")])]
    shutil.copyfile("FIRST.DAT", os.path.join(cwd, "USERS.DAT"))
    return [(name, peak_memory(argv, cwd)) for name, argv in commands]


def measure(records, kvs, copy, rounds, night):
    base = "base-%d.dat" % records
    subprocess.check_call([sys.executable, os.path.join(HERE, "make_users.py"), str(records), base])
    boards = steady_state(base, copy, kvs)
    if night == "first":
        first_night(base, "FIRST.DAT")
    # (label, name, argv, board, untimed command before it)
    commands = [("floor", "copy", [copy, "USERS.DAT", "COPY.DAT"], boards[None], None),
                ("floor", "copy+list", [copy, "USERS.DAT", "COPY.DAT", "USERS.LST", "LIST.COPY"], boards[None], None)]
    for label, kv in kvs:
        commands += [(label, name, [kv] + switches, boards[label], None) for name, switches in RUNS]
        if night == "first":
            commands.append((label, "kvundo", [beside(kv, "kvundo")], boards[label], [kv, "/S"]))
    samples = {i: [] for i in range(len(commands))}
    for round_number in range(rounds):
        shift = round_number % len(commands)
        for i in list(range(shift, len(commands))) + list(range(shift)):
            cwd, before = commands[i][3], commands[i][4]
            if night == "first":
                shutil.copyfile("FIRST.DAT", os.path.join(cwd, "USERS.DAT"))
            if before:
                run(before, cwd)
            os.sync()
            samples[i].append(run(commands[i][2], cwd))
    rows = []
    medians = {(label, name): quartiles([s[0] for s in samples[i]])[0]
               for i, (label, name, _, _, _) in enumerate(commands)}
    for i, (label, name, argv, _, _) in enumerate(commands):
        walls = quartiles([s[0] for s in samples[i]])
        floor = {"/T /S /U": ("floor", "copy+list"), "kvundo": (label, "/S")}.get(name, ("floor", "copy"))
        # The kernel splits a run's CPU time into user and system by the
        # clock ticks that fell in each: a mean over the rounds, not a
        # median, evens out the ticks of runs a few ticks long.
        user = statistics.mean(s[1] for s in samples[i])
        system = statistics.mean(s[2] for s in samples[i])
        rows.append((label, name, walls, walls[0] / medians[floor], user, system))
    if night == "first":
        peaks = {label: first_night_peaks(kv, boards[label]) for label, kv in kvs}
    else:
        peaks = {label: [("/T /S /U", peak_memory([kv, "/T", "/S", "/U"], boards[label]))] for label, kv in kvs}
    for name in list(boards.values()):
        shutil.rmtree(name)
    os.unlink(base)
    return rows, peaks


def milliseconds(q):
    return "%.1f (%.1f-%.1f)" % (q[0] * 1e3, q[1] * 1e3, q[2] * 1e3)


def print_table(records, night, rounds, rows, peaks):
    print("\n%d records, %s night, %d rounds: wall time median (quartiles) in ms; ratio to the floor "
          "(/T /S /U: to copy+list; kvundo: to /S); CPU means in ms" % (records, night, rounds))
    print("  %-10s %-10s %-22s %6s %8s %8s" % ("", "", "wall", "ratio", "user", "system"))
    for label, name, walls, ratio, user, system in rows:
        print("  %-10s %-10s %-22s %5.2fx %8.2f %8.2f" % (label, name, milliseconds(walls), ratio,
                                                       user * 1e3, system * 1e3))
    for label, name, walls, ratio, user, system in rows:
        if name == "/U":
            print("  %-10s /U user CPU per record: %.0f ns" % (label, user / records * 1e9))
    for label, measured in peaks.items():
        for name, peak in measured:
            print("  %-10s %s peak memory: %d KB" % (label, name, peak))


def summary(results, kvs):
    """One Markdown table of the figures that the goals name."""
    print("\n| night | records | kv | /S | /T /S /U | kvundo / /S | /U user CPU per record | peak memory |")
    print("|---|---|---|---|---|---|---|---|")
    for night, records, rows, peaks in results:
        for label, _ in kvs:
            mine = {name: (ratio, user) for l, name, _, ratio, user, _ in rows if l == label}
            undo = "%.2fx" % mine["kvundo"][0] if "kvundo" in mine else "-"
            memory = ", ".join("%s %d KB" % (name, peak) for name, peak in peaks[label])
            print("| %s | %s | %s | %.2fx | %.2fx | %s | %.0f ns | %s |" % (
                night, "{:,}".format(records), label, mine["/S"][0], mine["/T /S /U"][0], undo,
                mine["/U"][1] / records * 1e9, memory))


def start_up(kvs):
    """kv with no switch (the usage text, status 1) against /bin/true."""
    if not shutil.which("hyperfine"):
        print("\n(hyperfine is not installed: start-up not measured)")
        return
    argv = ["hyperfine", "-N", "-i", "--warmup", "100", "--runs", "2000", "--export-json", "start.json",
            "--style", "none", "/bin/true"] + [kv for _, kv in kvs]
    subprocess.check_call(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open("start.json") as result:
        timings = json.load(result)["results"]
    print("\nStart-up, kv with no switch (hyperfine, 2000 runs): median, user and system means in ms")
    for label, timing in zip(["/bin/true"] + [label for label, _ in kvs], timings):
        print("  %-10s %6.3f  user %6.3f  system %6.3f" % (label, timing["median"] * 1e3, timing["user"] * 1e3,
                                                          timing["system"] * 1e3))


def kv_binaries(arguments):
    """(label, binary) of each KV argument; the build beside this folder by default."""
    arguments = arguments or [os.path.join(HERE, "..", "build")]
    kvs = []
    for argument in arguments:
        label, _, path = argument.rpartition("=")
        path = os.path.abspath(path)
        if os.path.isdir(path):
            path = os.path.join(path, "kv")
        kvs.append((label or ("kv" if len(arguments) == 1 else "kv%d" % (len(kvs) + 1)), path))
    return kvs


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("kv", nargs="*", help="build directory or kv binary, as PATH or LABEL=PATH")
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("--sizes", default="32768,1000000")
    parser.add_argument("--nights", default="steady,first")
    parser.add_argument("--quick", action="store_true", help="5 rounds at 32,768 records, no start-up")
    args = parser.parse_args()
    if args.quick:
        args.rounds, args.sizes = 5, "32768"
    kvs = kv_binaries(args.kv)
    work = tempfile.mkdtemp(prefix="kv-bench-", dir=os.environ.get("KV_BENCH_DIR"))
    try:
        os.chdir(work)
        copy = os.path.join(work, "durable_copy")
        subprocess.check_call([os.environ.get("CC", "cc"), "-O2", "-o", copy, os.path.join(HERE, "durable_copy.c")])
        results = []
        for night in args.nights.split(","):
            for records in (int(n) for n in args.sizes.split(",")):
                rows, peaks = measure(records, kvs, copy, args.rounds, night)
                print_table(records, night, args.rounds, rows, peaks)
                results.append((night, records, rows, peaks))
        if not args.quick:
            start_up(kvs)
        summary(results, kvs)
    finally:
        shutil.rmtree(work)


main()
