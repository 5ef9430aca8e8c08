#!/usr/bin/env python3
"""Decode speed while other programs use the CPU.

Starts vantrel-serve (and llama.cpp's own llama-server from the dependency
build, when present) with default options on the demo model, and measures
streamed /v1/completions tokens per second for one client and for 8 clients
at once, first on a quiet machine and then beside 1, 2 and 4 busy loops
(`while :; do :; done` shells this script starts and kills). Then the same
for `pelloq run` (the tokens/s its run prints). Everything, loops included,
runs on the CPUs this script may use, so a taskset in front pins it all:

  python3 bench/contention/contention.py [--build build] [--loops "0 1 2 4"]
      [--clients "1 8"] [--tg 64] [--reps 2] [--no-peer] [--no-run]
      [--env NAME=VALUE ...]

The table shows the best run of each cell and, for every row with loops,
the target: with k loops on n cores a side keeps at least 60% of its quiet
figure times (n - k) / n ("ok" or "LOW" after each figure). Prompts count
upwards from a number fresh to each request, so no server reuses a prefix;
the demo model never ends a generation early.
"""
import argparse
import os
import re
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "serve-load"))
from serve_load import ROOT, Server  # noqa: E402
from serve_peer import Prompts, run_load  # noqa: E402


class BusyLoops:
    """k shell loops that keep k cores busy until stopped."""

    def __init__(self, k):
        self.procs = [subprocess.Popen(["sh", "-c", "while :; do :; done"], start_new_session=True)
                      for _ in range(k)]
        time.sleep(0.5 if k else 0)  # let the scheduler spread them

    def stop(self):
        for p in self.procs:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
        self.procs = []


def serve_side(name, exe, args, env, loops_list, clients_list, tg, reps, out):
    """Fills out[(name, clients, loops)] with the best tok/s of `reps` runs."""
    server = Server(exe, None, 0, 0, 0, args=args, name=name, env=env)
    try:
        prompts = Prompts(server.port, 32)
        for k in loops_list:
            loops = BusyLoops(k)
            try:
                run_load(server.port, 1, prompts, 8)  # warm-up: the engine meets the new load
                for clients in clients_list:
                    best = max(run_load(server.port, clients, prompts, tg)["tok_s"] for _ in range(reps))
                    out[(name, clients, k)] = best
                    print(f"#   {name:<14} clients {clients:>2}  loops {k}  {best:8.1f} t/s", file=sys.stderr,
                          flush=True)
            finally:
                loops.stop()
    finally:
        server.stop()


def run_side(pelloq, model, loops_list, tg, reps, env, out):
    """`pelloq run` one-shot, the tok/s of its timing line, best of `reps`."""
    for k in loops_list:
        loops = BusyLoops(k)
        try:
            got = []
            for _ in range(reps):
                p = subprocess.run([pelloq, "run", model, "Count from one to a thousand.", "-n", str(tg)],
                                   capture_output=True, text=True, timeout=900, env=dict(os.environ, **env))
                m = re.search(r"(\d+) tokens in [\d.]+ s \(([\d.]+) tok/s\)", p.stderr)
                if p.returncode != 0 or not m:
                    sys.exit("pelloq run failed:\n" + p.stderr[-2000:])
                got.append(float(m.group(2)))
            out[("pelloq run", 1, k)] = max(got)
            print(f"#   pelloq run     loops {k}  {max(got):8.1f} t/s", file=sys.stderr, flush=True)
        finally:
            loops.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.environ.get("BUILD_DIR", os.path.join(ROOT, "build")))
    ap.add_argument("--model")
    ap.add_argument("--loops", default="0 1 2 4")
    ap.add_argument("--clients", default="1 8")
    ap.add_argument("--tg", type=int, default=64)
    ap.add_argument("--reps", type=int, default=2)
    ap.add_argument("--no-peer", action="store_true", help="leave out llama.cpp's server")
    ap.add_argument("--no-run", action="store_true", help="leave out pelloq run")
    ap.add_argument("--no-serve", action="store_true", help="leave out vantrel-serve")
    ap.add_argument("--env", action="append", default=[], help="NAME=VALUE for vantrel-serve and pelloq")
    a = ap.parse_args()
    env = dict(e.split("=", 1) for e in a.env)
    loops_list = [int(k) for k in a.loops.split()]
    if 0 not in loops_list:
        loops_list.insert(0, 0)  # the quiet figure every target is taken from
    clients_list = [int(c) for c in a.clients.split()]
    slots = max(clients_list)

    cache = open(os.path.join(a.build, "CMakeCache.txt")).read()
    llama_bin = re.search(r"^LLAMA_ROOT:[A-Z]*=(.*)$", cache, re.M).group(1) + "/build/bin"
    model = a.model or subprocess.run(["bash", os.path.join(ROOT, "scripts", "demo-model.sh")],
                                      env=dict(os.environ, BUILD_DIR=a.build), capture_output=True,
                                      text=True, check=True).stdout.strip().splitlines()[-1]
    n = len(os.sched_getaffinity(0))
    ctx = 32 + a.tg + 64

    print(f"model: {os.path.basename(model)}; {n} cores (cpus {','.join(map(str, sorted(os.sched_getaffinity(0))))}); "
          f"prompts ~32 tokens, {a.tg} generated, greedy; best of {a.reps}; default threads")
    out = {}
    sides = []
    serve_exe = os.path.join(a.build, "tools", "serve", "vantrel-serve")
    if not a.no_serve:
        serve_side("vantrel-serve", serve_exe, ["-m", model, "-np", str(slots), "-c", str(slots * ctx)], env,
                   loops_list, clients_list, a.tg, a.reps, out)
        sides.append("vantrel-serve")
    peer_exe = os.path.join(llama_bin, "llama-server")
    if not a.no_peer and os.path.exists(peer_exe):
        serve_side("llama-server", peer_exe,
                   ["-m", model, "-np", str(slots), "-c", str(slots * ctx), "--no-warmup"], {},
                   loops_list, clients_list, a.tg, a.reps, out)
        sides.append("llama-server")
    if not a.no_run:
        run_side(os.path.join(a.build, "tools", "runner", "pelloq"), model, loops_list, a.tg, a.reps, env, out)

    cols = [(s, c) for s in sides for c in clients_list] + ([("pelloq run", 1)] if not a.no_run else [])
    head = " | ".join(f"{s + (' x' + str(c) if s != 'pelloq run' else ''):>22}" for s, c in cols)
    print(f"{'busy loops':>10} | {head}")
    for k in loops_list:
        cells = []
        for s, c in cols:
            v = out.get((s, c, k))
            q = out.get((s, c, 0))
            if v is None:
                cells.append(f"{'-':>22}")
                continue
            mark = ""
            if k and q:
                target = 0.6 * q * max(n - k, 0) / n
                mark = f" {'ok' if v >= target else 'LOW'} >{target:.0f}"
            cells.append(f"{v:.1f}{mark}".rjust(22))
        print(f"{k:>10} | " + " | ".join(cells), flush=True)


if __name__ == "__main__":
    main()
