#!/usr/bin/env python3
"""How fast `vellowen watch` puts a saved file into the mirror, and what an idle engine costs.

Latency: a job with one source tree (1,000 and 100,000 files) runs under `vellowen watch --job`,
with a settle time of 1 s and then 5 s. One small file is saved again and again as editors save
(the new content written to a temporary *.tmp file beside it, renamed over it), one save at a time,
spaced apart. For each save, the time from the rename until the mirror file holds the new content
(the mirror file read every ~2 ms), less the settle time the engine waits on purpose.

Idle cost: `vellowen watch` with three jobs whose sources do not change, CPU time (utime + stime
from /proc/PID/stat) over a measuring window as a share of one core, and peak memory (VmHWM).

Prints numbers; asserts nothing (--json FILE also writes them to a file, for scripts/bench). Trees are generated once and kept for the next run (delete them
with --clean-trees); everything else goes in a temporary folder that is removed at the end.
"""

import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ left in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
from soak_churn import PASS_LINE, SoakError, Watch, app_env  # noqa: E402

PROBE = "probe/probe.txt"   # the file every save rewrites, in each tree
FILES_PER_FOLDER = 100


def tree_dir(trees, files):
    return os.path.join(trees, f"tree-{files}")


def ensure_tree(trees, files):
    """A tree of files small files, 100 per folder in two levels, plus the probe; made once (a marker
    file beside it says it is complete) and reused by later runs."""
    top, done = tree_dir(trees, files), tree_dir(trees, files) + ".done"
    if os.path.exists(done):
        return top, False
    shutil.rmtree(top, ignore_errors=True)
    rng = random.Random(files)
    started = time.monotonic()
    print(f"generating {files:,} files in {top} ...", flush=True)
    for i in range(files):
        folder = os.path.join(top, f"d{i // (FILES_PER_FOLDER * 100):03d}", f"e{i // FILES_PER_FOLDER:05d}")
        if i % FILES_PER_FOLDER == 0:
            os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"f{i:06d}.txt"), "wb") as f:
            f.write(rng.randbytes(rng.randrange(200, 4096)))
    os.makedirs(os.path.join(top, os.path.dirname(PROBE)), exist_ok=True)
    with open(os.path.join(top, PROBE), "wb") as f:
        f.write(b"initial\n")
    open(done, "w").close()
    print(f"  generated in {time.monotonic() - started:.0f} s", flush=True)
    return top, True


def write_config(home, jobs):
    """jobs: [(id, source, destination, settle)]."""
    folder = os.path.join(home, "roaming", "Vellowen")
    os.makedirs(folder, exist_ok=True)
    records = [{"id": job_id, "name": job_id, "sources": [source], "destination": dest, "settle_seconds": settle}
               for job_id, source, dest, settle in jobs]
    with open(os.path.join(folder, "config.json"), "w", encoding="utf-8") as f:
        json.dump({"version": 1, "start_with_windows": False, "check_for_updates": False, "jobs": records}, f, indent=2)


def start_watch(args, home, work, label, job=None):
    extra = ("--job", job) if job else ()
    return Watch(args.bin, app_env(home), os.path.join(work, f"watch-{label}.log"),
                 os.path.join(work, f"watch-{label}.err"), extra)


def wait_first_passes(watch, names, timeout):
    """Waits for the first full pass of every named job; the seconds it took."""
    started, left = time.monotonic(), set(names)
    while left:
        line = watch.wait_for(lambda l: PASS_LINE.match(l) is not None, timeout, f"first full pass of {sorted(left)}")
        m = PASS_LINE.match(line)
        if m.group(4):
            raise SoakError(f"a pass failed: {line}")
        left.discard(m.group(2))
    return time.monotonic() - started


def measure_saves(source, mirror, saves, timeout, rng):
    """Latencies in seconds (None for a save the mirror never showed within timeout)."""
    probe, target = os.path.join(source, PROBE), os.path.join(mirror, PROBE)
    folder = os.path.dirname(probe)
    out = []
    for i in range(saves):
        data = f"save {i} at {time.time():.6f}\n".encode() + rng.randbytes(1000)
        tmp = os.path.join(folder, f".probe.txt.{rng.randrange(1 << 24):06x}.tmp")
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, probe)
        saved = time.monotonic()
        seen = None
        while time.monotonic() - saved < timeout:
            try:
                with open(target, "rb") as f:
                    if f.read() == data:
                        seen = time.monotonic()
                        break
            except OSError:
                pass
            time.sleep(0.002)
        out.append(None if seen is None else seen - saved)
        if seen is None:
            print(f"  save {i + 1}: not in the mirror after {timeout:.0f} s", flush=True)
        time.sleep(rng.uniform(0.5, 1.5))  # spaced apart: each save is alone in its settle window
    return out


def proc_cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # after the command: state is field 3; utime and stime are fields 14 and 15
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def proc_status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def fs_type(path):
    return subprocess.run(["stat", "-f", "-c", "%T", path], capture_output=True, text=True).stdout.strip()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bin", required=True)
    p.add_argument("--saves", type=int, default=50, help="saves per tree and settle time (default 50)")
    p.add_argument("--settles", default="1,5", help="settle times in seconds, comma-separated (default 1,5)")
    p.add_argument("--skip-100k", action="store_true", help="leave out the 100,000-file tree")
    p.add_argument("--idle-seconds", type=float, default=60, help="the idle CPU window (default 60)")
    p.add_argument("--trees", default=os.path.join(os.environ.get("VELLOWEN_BENCH_DIR", "/var/tmp"),
                                                     "vellowen-latency-trees"), help="where the trees are kept")
    p.add_argument("--clean-trees", action="store_true", help="remove the trees at the end")
    p.add_argument("--pass-timeout", type=float, default=3600, help="deadline for a first full pass")
    p.add_argument("--json", help="also write the figures to this file (for scripts/bench)")
    args = p.parse_args()
    settles = [float(s) for s in args.settles.split(",") if s]
    sizes = [1000] if args.skip_100k else [1000, 100000]
    idle_sizes = [1000, 10000, 100000] if not args.skip_100k else [1000, 10000]

    os.makedirs(args.trees, exist_ok=True)
    kind = fs_type(args.trees)
    if kind in ("tmpfs", "ramfs"):
        sys.exit(f"{args.trees} is on {kind}; point VELLOWEN_BENCH_DIR or --trees at a folder on a real disk")
    trees = {n: ensure_tree(args.trees, n)[0] for n in sorted(set(sizes + idle_sizes))}
    work = tempfile.mkdtemp(prefix="vellowen-latency.", dir=os.path.dirname(os.path.abspath(args.trees)))
    home = os.path.join(work, "home")
    rng = random.Random(1)
    figures = {"latency": [], "idle": None}
    try:
        # Latency: one job per tree; the mirror and the state database carry over from one settle
        # time to the next, so only the first run of a tree copies it. Each row is printed as soon
        # as it is measured.
        print_latency_header(args.saves)
        for n in sizes:
            job_id, mirror = f"t{n}", os.path.join(work, f"mirror-t{n}")
            for settle in settles:
                write_config(home, [(job_id, trees[n], mirror, settle)])
                watch = start_watch(args, home, work, f"{job_id}-{settle:g}", job_id)
                try:
                    first = wait_first_passes(watch, [job_id], args.pass_timeout)
                    time.sleep(1)
                    lat = measure_saves(trees[n], mirror, args.saves, settle + 60, rng)
                finally:
                    status = watch.stop(60)
                print_latency_row(n, settle, first, lat, status)
                figures["latency"].append({"files": n, "settle": settle, "seconds": lat, "first_pass": first,
                                           "exit": status})
        print("  times run from the rename that completes each save; context (not measured here): other "
              "continuous backup and sync tools wait 10 to 15 s before they sync a change")

        # Idle: three jobs, nothing changing.
        idle_jobs = [(f"t{n}", trees[n], os.path.join(work, f"mirror-t{n}"), 5.0) for n in idle_sizes]
        if len(idle_jobs) < 3:
            idle_jobs.append(("t1000-b", trees[1000], os.path.join(work, "mirror-t1000-b"), 5.0))
        write_config(home, idle_jobs)
        watch = start_watch(args, home, work, "idle")
        try:
            first = wait_first_passes(watch, [j[0] for j in idle_jobs], args.pass_timeout)
            time.sleep(5)
            pid = watch.proc.pid
            lines0, cpu0, t0 = len(watch.all), proc_cpu_seconds(pid), time.monotonic()
            time.sleep(args.idle_seconds)
            cpu1, t1, lines1 = proc_cpu_seconds(pid), time.monotonic(), len(watch.all)
            hwm, rss, threads = (proc_status_kib(pid, key) for key in ("VmHWM", "VmRSS", "Threads"))
        finally:
            status = watch.stop(60)
        files = " + ".join(f"{n:,}" for n in idle_sizes) + (" + 1,000" if len(idle_sizes) < 3 else "")
        print()
        print(f"== idle engine: vellowen watch with {len(idle_jobs)} idle jobs ({files} files)")
        print(f"  CPU over {t1 - t0:.0f} s:   {(cpu1 - cpu0) / (t1 - t0) * 100:.2f} % of one core "
              f"({cpu1 - cpu0:.2f} s of CPU time)")
        print(f"  peak RSS (VmHWM):  {hwm / 1024:.1f} MB   (over the process's life, its first passes included; "
              f"RSS at the end of the window {rss / 1024:.1f} MB, {threads} threads)")
        print(f"  first full passes of the {len(idle_jobs)} jobs: {first:.1f} s; lines printed in the window: "
              f"{lines1 - lines0}; exit status {status}")
        figures["idle"] = {"jobs": len(idle_jobs), "files": files, "window": t1 - t0,
                           "cpu_share": (cpu1 - cpu0) / (t1 - t0), "peak_kib": hwm, "exit": status}
        if args.json:
            with open(args.json, "w", encoding="utf-8") as f:
                json.dump(figures, f, indent=1)
    finally:
        print(f"removing {work} ...", flush=True)
        shutil.rmtree(work, ignore_errors=True)
        if args.clean_trees:
            for n in trees:
                shutil.rmtree(tree_dir(args.trees, n), ignore_errors=True)
                if os.path.exists(tree_dir(args.trees, n) + ".done"):
                    os.unlink(tree_dir(args.trees, n) + ".done")


def print_latency_header(saves):
    print(f"== save-to-mirror latency, vellowen watch ({saves} write-temp-then-rename saves of a 1 KiB file per row, "
          f"polled every ~2 ms)")
    print(f"{'tree':>9}  {'settle':>6}  {'median - settle':>15}  {'worst - settle':>14}  {'best - settle':>13}"
          f"  {'missed':>6}  {'first full pass':>15}  exit", flush=True)


def print_latency_row(n, settle, first, lat, status):
    got = [x - settle for x in lat if x is not None]
    med = f"{statistics.median(got) * 1000:.0f} ms" if got else "-"
    worst = f"{max(got) * 1000:.0f} ms" if got else "-"
    best = f"{min(got) * 1000:.0f} ms" if got else "-"
    print(f"{n:>9,}  {settle:>5g}s  {med:>15}  {worst:>14}  {best:>13}  {len(lat) - len(got):>6}"
          f"  {first:>13.1f} s  {status}", flush=True)


if __name__ == "__main__":
    main()
