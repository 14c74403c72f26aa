#!/usr/bin/env python3
"""Start time and memory of the shell beside a bare WebKitGTK window of our own.

For each configuration both programs start in turn (same page, same windows, same
environment); the time runs from exec to every page loaded, and memory is summed over the
whole process tree (the program and its WebKit processes) from /proc/<pid>/smaps_rollup
once the pages have loaded and settled. Run through bench/shell/run.sh, which supplies the
virtual display and session bus.
"""
import argparse
import os
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from proc_tree import tree  # noqa: E402

CONFIGS = [
    # name, environment
    ("compositing on, GL (WebKit default)",
     {"WEBKIT_SKIA_ENABLE_CPU_RENDERING": "0", "WEBKIT_DMABUF_RENDERER_DISABLE_GBM": "0"}),
    ("compositing on, CPU rendering (shell default)",
     {"WEBKIT_SKIA_ENABLE_CPU_RENDERING": "1", "WEBKIT_DMABUF_RENDERER_DISABLE_GBM": "1"}),
    ("compositing off, CPU rendering",
     {"WEBKIT_SKIA_ENABLE_CPU_RENDERING": "1", "WEBKIT_DMABUF_RENDERER_DISABLE_GBM": "1",
      "WEBKIT_DISABLE_COMPOSITING_MODE": "1"}),
]
LAYOUTS = [("1 window", ["--windows", "1"]),
           ("2 windows, one web process", ["--windows", "2"]),
           ("2 windows, own web processes", ["--windows", "2", "--own-process"]),
           ("2 own processes, 2nd closed", ["--windows", "2", "--own-process", "--close-second"]),
           ("2 windows, one process, 2nd closed", ["--windows", "2", "--close-second"])]


def memory(pid):
    pss = uss = 0
    procs = tree(pid)
    for p in procs:
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    key, _, rest = line.partition(":")
                    kb = int(rest.split()[0]) if rest.strip() else 0
                    if key == "Pss":
                        pss += kb
                    elif key in ("Private_Clean", "Private_Dirty", "Private_Hugetlb"):
                        uss += kb
        except (OSError, ValueError, IndexError):
            pass
    return pss / 1024, uss / 1024, len(procs)


def run_once(exe, args, env, settle):
    start = time.monotonic()
    proc = subprocess.Popen([exe] + args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                            start_new_session=True)
    try:
        line = proc.stdout.readline()
        ready = (time.monotonic() - start) * 1000
        if line.strip() != b"ready":
            raise RuntimeError(f"{exe} did not become ready")
        time.sleep(settle)
        pss, uss, procs = memory(proc.pid)
        return ready, pss, uss, procs
    finally:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(timeout=10)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--trials", type=int, default=7)
    ap.add_argument("--settle", type=float, default=1.5)
    ap.add_argument("--only", default="", help="run only configurations whose name contains this text")
    a = ap.parse_args()
    ours = os.path.join(a.build, "bench/shell/bench_shell_windows")
    bare = os.path.join(a.build, "bench/shell/bench_bare_webkit")
    print(f"{'configuration':48} {'windows':34} {'program':6} {'ready ms':>9} {'min ms':>7} {'PSS MB':>8} "
          f"{'USS MB':>8} {'procs':>5} {'PSS ratio':>9} {'time ratio':>10}")
    for cname, cenv in CONFIGS:
        if a.only not in cname:
            continue
        env = dict(os.environ)
        for key in ("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "WEBKIT_DMABUF_RENDERER_DISABLE_GBM",
                    "WEBKIT_DISABLE_COMPOSITING_MODE"):
            env.pop(key, None)
        env.update(cenv)
        for lname, largs in LAYOUTS:
            runs = {"bare": [], "shell": []}
            # Interleaved, so that drift of the machine falls on both alike.
            for _ in range(a.trials):
                for label, exe in (("bare", bare), ("shell", ours)):
                    runs[label].append(run_once(exe, largs, env, a.settle))
            results = {label: tuple(statistics.median(r[i] for r in rs) for i in range(4))
                       for label, rs in runs.items()}
            fastest = {label: min(r[0] for r in rs) for label, rs in runs.items()}
            for label in ("bare", "shell"):
                ready, pss, uss, procs = results[label]
                ratio = ""
                if label == "shell":
                    ratio = f"{pss / results['bare'][1]:9.2f} {ready / results['bare'][0]:10.2f}"
                print(f"{cname:48} {lname:34} {label:6} {ready:9.0f} {fastest[label]:7.0f} {pss:8.1f} {uss:8.1f} "
                      f"{procs:5.0f} {ratio}")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
