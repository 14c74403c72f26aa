#!/usr/bin/env python3
"""CPU time and wake-ups of the program while it records, against idle.

Runs the real program on the display it is given (run.sh supplies a virtual one and a session
bus) with a PulseAudio server of its own whose microphone is a sine source, and the service
stand-in on 127.0.0.1. It measures the idle program first, then holds the activation key and
measures the recording, each over the same span:
  CPU   utime + stime of every process in the tree (the program and its WebKit processes),
        from /proc/<pid>/stat, as a share of one core;
  wake-ups  voluntary + involuntary context switches of every thread of those processes,
        from /proc/<pid>/task/<tid>/status, per second.
The dashboard the program opens at start is closed first (--keep-dashboard leaves it): its
page is not built yet, so the window falls back to the pill page and would paint a second pill.
Exits 1 when the recording costs more than --limit percent of a core.
"""
import argparse
import ctypes
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from proc_tree import tree  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
RIGHT_CONTROL = 105


def thread_ticks(pid):
    """cpu ticks per "process/thread" name of one process."""
    out = {}
    try:
        with open(f"/proc/{pid}/comm") as f:
            pname = f.read().strip()
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{tid}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            name = stat[stat.index("(") + 1:stat.rindex(")")]
            fields = stat.rsplit(")", 1)[1].split()
            key = f"{pname}/{name}"
            out[key] = out.get(key, 0) + int(fields[11]) + int(fields[12])
    except OSError:
        pass
    return out


def process_sample(pid):
    """(name, cpu ticks, {tid: context switches}) of one process, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat.rsplit(")", 1)[1].split()
        ticks = int(fields[11]) + int(fields[12])  # utime, stime
        switches = {}
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{tid}/status") as f:
                    for line in f:
                        if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                            switches[tid] = switches.get(tid, 0) + int(line.split()[1])
            except OSError:
                continue
        return name, ticks, switches
    except (OSError, ValueError, IndexError):
        return None


def snapshot(pid):
    out = {}
    for p in tree(pid):
        s = process_sample(p)
        if s:
            out[p] = s
    return out


def threads_snapshot(pid):
    out = {}
    for p in tree(pid):
        for k, v in thread_ticks(p).items():
            out[k] = out.get(k, 0) + v
    return out


def measure(pid, seconds, threads=None):
    """Per process name: (share of a core in %, wake-ups per second) over `seconds`. With
    `threads` (a dict), also fills it with the share per process/thread name."""
    before = snapshot(pid)
    tb = threads_snapshot(pid) if threads is not None else {}
    start = time.monotonic()
    time.sleep(seconds)
    after = snapshot(pid)
    span = time.monotonic() - start
    if threads is not None:
        for k, v in threads_snapshot(pid).items():
            threads[k] = (v - tb.get(k, 0)) / TICK / span * 100
    per_name = {}
    for p, (name, ticks, switches) in after.items():
        t0, s0 = (before[p][1], before[p][2]) if p in before else (0, {})
        # Per thread: one that ended during the span must not take its count off the total.
        woke = sum(n - s0.get(tid, 0) for tid, n in switches.items())
        cpu, wake = per_name.get(name, (0.0, 0.0))
        per_name[name] = (cpu + (ticks - t0) / TICK / span * 100, wake + woke / span)
    return per_name


def totals(per_name):
    return sum(c for c, _ in per_name.values()), sum(w for _, w in per_name.values())


def close_largest_window(title):
    """Asks the largest top-level window titled `title` to close, as a window manager's close
    button does. Returns its size, or None when there is none."""
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 4
    x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
    x.XGetGeometry.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 7
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x.XFree.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x.XOpenDisplay(None)
    root = x.XDefaultRootWindow(display)
    parent, root_out = ctypes.c_ulong(), ctypes.c_ulong()
    children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
    x.XQueryTree(display, root, ctypes.byref(root_out), ctypes.byref(parent), ctypes.byref(children),
                 ctypes.byref(count))
    best, best_size = None, None
    for i in range(count.value):
        name = ctypes.c_char_p()
        if not x.XFetchName(display, children[i], ctypes.byref(name)) or name.value is None:
            continue
        matches = name.value.decode(errors="replace") == title
        x.XFree(name)
        if not matches:
            continue
        r, gx, gy = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_int()
        w, h, b, d = ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint()
        x.XGetGeometry(display, children[i], ctypes.byref(r), ctypes.byref(gx), ctypes.byref(gy), ctypes.byref(w),
                       ctypes.byref(h), ctypes.byref(b), ctypes.byref(d))
        if best_size is None or w.value * h.value > best_size[0] * best_size[1]:
            best, best_size = children[i], (w.value, h.value)
    if children:
        x.XFree(children)
    if best is not None:
        # XClientMessageEvent: type, serial, send_event, display, window, message_type, format, data.
        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                        ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                        ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]
        event = ClientMessage(type=33, window=best, format=32,
                              message_type=x.XInternAtom(display, b"WM_PROTOCOLS", 0))
        event.data[0] = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        x.XSendEvent(display, best, 0, 0, ctypes.byref(event))
    x.XCloseDisplay(display)
    return best_size


def wait_for(path, text, limit, count=1):
    """Waits until `text` stands `count` times in the file at `path`."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            with open(path, errors="replace") as f:
                if f.read().count(text) >= count:
                    return True
        except OSError:
            pass
        time.sleep(0.05)
    return False


def report(label, per_name):
    cpu, wake = totals(per_name)
    print(f"{label:<10} {cpu:6.1f} % of a core  {wake:8.0f} wake-ups/s")
    for name, (c, w) in sorted(per_name.items(), key=lambda kv: -kv[1][0]):
        print(f"  {name:<22} {c:6.1f} %  {w:8.0f}/s")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--limit", type=float, default=15.0, help="most CPU share of a core while recording")
    ap.add_argument("--compositor", action="store_true", help="run xcompmgr, as a desktop would")
    ap.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                    help="run the program with this in its environment (to compare configurations)")
    ap.add_argument("--threads", action="store_true", help="also show the busiest threads while recording")
    ap.add_argument("--keep-dashboard", action="store_true",
                    help="leave the dashboard window the program opens at start open")
    ap.add_argument("--during", metavar="COMMAND", help="run this shell command while recording; {pids} names the tree")
    ap.add_argument("--warm-up", type=float, default=0, metavar="SECONDS",
                    help="record this long once before measuring, to leave out what only a first recording costs")
    ap.add_argument("--log", metavar="FILE", help="keep the program's output there")
    ap.add_argument("--perf", metavar="FILE", help="also record a call-graph profile of the tree while recording")
    args = ap.parse_args()

    home = tempfile.mkdtemp(prefix="pill-bench-")
    procs = []

    def spawn(argv, log, env=None):
        p = subprocess.Popen(argv, stdout=open(log, "w"), stderr=subprocess.STDOUT, env=env)
        procs.append(p)
        return p

    try:
        run = os.path.join(home, "run")
        for d in ("config/tavrine", "state", "cache", "run/pulse"):
            os.makedirs(os.path.join(home, d), exist_ok=True)
        os.chmod(run, 0o700)
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/config", XDG_STATE_HOME=f"{home}/state",
                   XDG_CACHE_HOME=f"{home}/cache", XDG_RUNTIME_DIR=run, PULSE_SERVER=f"unix:{run}/pulse/native")

        with open(f"{run}/default.pa", "w") as f:
            f.write(f"load-module module-native-protocol-unix socket={run}/pulse/native auth-anonymous=1\n"
                    "load-module module-null-sink sink_name=speaker rate=48000\n"
                    "set-default-sink speaker\n"
                    "load-module module-sine-source source_name=mic rate=16000 frequency=440\n"
                    "set-default-source mic\n")
        spawn(["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit=yes",
               "--disable-shm=yes", "--use-pid-file=no", "--log-target=stderr", "--log-level=error",
               "-F", f"{run}/default.pa"], f"{home}/pulse.log", env)
        for _ in range(200):
            if subprocess.run(["pactl", "info"], env=env, capture_output=True).returncode == 0:
                break
            time.sleep(0.05)
        if args.compositor:
            spawn(["xcompmgr"], f"{home}/xcompmgr.log")

        service = spawn([f"{args.build}/tools/fake_service/fake_service", "--token", "bench-token"],
                        f"{home}/service.log")
        if not wait_for(f"{home}/service.log", "listening on", 10):
            sys.exit("the service stand-in did not start")
        with open(f"{home}/service.log") as f:
            url = f.read().split("listening on ", 1)[1].split()[0]
        with open(f"{home}/config/tavrine/.session_token", "w") as f:
            f.write("bench-token")
        with open(f"{home}/config/tavrine/config.toml", "w") as f:
            f.write(f'[api]\nserver_url = "{url}"\n\n[behavior]\nlanguage = "en"\n'
                    'onboarding_completed = true\nactivation_key = "right-control"\n')

        app_env = dict(env, **dict(e.split("=", 1) for e in args.env))
        app = spawn([f"{args.build}/src/tavrine"], f"{home}/app.log", app_env)
        if not wait_for(f"{home}/app.log", "tavrine started.", 30):
            sys.exit("the program did not start:\n" + open(f"{home}/app.log").read())
        time.sleep(3)  # the page loads and settles
        if not args.keep_dashboard:
            closed = close_largest_window("tavrine")
            if closed is None or closed[0] * closed[1] <= 310 * 120:
                sys.exit(f"no dashboard window to close (largest: {closed})")
            time.sleep(1)
        idle = measure(app.pid, args.seconds)

        keys = f"{args.build}/tests/gui/platform/xtest_keys"
        takes = 1
        if args.warm_up > 0:
            # The sine has no speech: the take ends without a transcription and the pill returns to idle.
            subprocess.run([keys, f"+{RIGHT_CONTROL}"], check=True)
            time.sleep(args.warm_up)
            subprocess.run([keys, f"-{RIGHT_CONTROL}"], check=True)
            if not wait_for(f"{home}/app.log", "Stopped:", 10):
                sys.exit("the warm-up recording did not stop:\n" + open(f"{home}/app.log").read())
            time.sleep(2)  # back to idle and the pill's transition ends
            takes = 2
        subprocess.run([keys, f"+{RIGHT_CONTROL}"], check=True)
        try:
            if not wait_for(f"{home}/app.log", "Recording started", 5, takes):
                sys.exit("no recording started:\n" + open(f"{home}/app.log").read())
            time.sleep(0.5)  # the window grows and the pill's transition ends
            threads = {} if args.threads else None
            perf = None
            if args.perf:
                perf = subprocess.Popen(["perf", "record", "-q", "-g", "-o", args.perf, "-p",
                                         ",".join(map(str, tree(app.pid)))], stdout=subprocess.DEVNULL)
            during = None
            if args.during:
                during = subprocess.Popen(args.during.replace("{pids}", ",".join(map(str, tree(app.pid)))), shell=True)
            recording = measure(app.pid, args.seconds, threads)
            if during:
                during.wait()
            if perf:
                perf.send_signal(signal.SIGINT)
                perf.wait()
        finally:
            subprocess.run([keys, f"-{RIGHT_CONTROL}"])
        del service

        print(f"pill cost over {args.seconds:g} s each (whole process tree, "
              f"dashboard {'open' if args.keep_dashboard else 'closed'}, "
              f"{f'after a {args.warm_up:g} s warm-up recording, ' if args.warm_up > 0 else ''}"
              f"{'with' if args.compositor else 'no'} compositor)")
        report("idle", idle)
        report("recording", recording)
        if threads:
            print("busiest threads while recording:")
            for k, v in sorted(threads.items(), key=lambda kv: -kv[1])[:40]:
                print(f"  {k:<40} {v:6.1f} %")
        cpu, _ = totals(recording)
        if cpu > args.limit:
            print(f"FAIL: recording costs {cpu:.1f} % of a core, more than {args.limit:g} %")
            return 1
        print(f"ok: recording costs at most {args.limit:g} % of a core")
        return 0
    finally:
        for p in reversed(procs):
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if args.log and os.path.exists(f"{home}/app.log"):
            shutil.copy(f"{home}/app.log", args.log)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
