#!/usr/bin/env python3
"""pelloq run against llama.cpp's own tools, side by side on one model.

Generation: `pelloq bench MODEL -n TG` (greedy, its timing line counts only
generation) against `llama-bench -p 0 -n TG` (its tg figure), both on the same
CPUs with the same thread count (pelloq uses the CPUs it may run on; llama-bench
gets -t with that number) and flash attention on.

Load to first token: the whole process run of `pelloq run MODEL hello -n 1`
against `llama-completion -m MODEL -p hello -n 1 -no-cnv` (llama.cpp's
completion tool with its defaults otherwise), wall time from start to exit.

Runs alternate between the two programs; the best figure of each is kept.
Prints both ratios. The machine may be shared: run it when it is quiet, or read
the figures as a comparison under the same load, not as absolute speeds.

  run_vs_llama.py [--pelloq PATH] [--llama-bin DIR] [--model GGUF]
                  [--cpus 0-3] [--tg 300] [--reps 3]
"""
import argparse
import json
import os
import re
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def cpu_count(spec):
    n = 0
    for part in spec.split(","):
        if "-" in part:
            a, b = part.split("-")
            n += int(b) - int(a) + 1
        else:
            n += 1
    return n


def run(cmd, cpus):
    t0 = time.monotonic()
    p = subprocess.run(["taskset", "-c", cpus] + cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True)
    return p, time.monotonic() - t0


def main():
    ap = argparse.ArgumentParser()
    build = os.environ.get("BUILD_DIR", os.path.join(ROOT, "build"))
    ap.add_argument("--pelloq", default=os.path.join(build, "tools/runner/pelloq"))
    ap.add_argument("--llama-bin", default="")
    ap.add_argument("--model", default="")
    ap.add_argument("--cpus", default="0-3")
    ap.add_argument("--tg", type=int, default=300)
    ap.add_argument("--reps", type=int, default=3)
    a = ap.parse_args()
    if a.tg <= 256:
        sys.exit("--tg must be above 256 (pelloq bench runs 500 tokens below that)")
    if not a.llama_bin:
        cache = open(os.path.join(build, "CMakeCache.txt")).read()
        a.llama_bin = re.search(r"^LLAMA_ROOT:[A-Z]*=(.*)$", cache, re.M).group(1) + "/build/bin"
    if not a.model:
        a.model = subprocess.run(["bash", os.path.join(ROOT, "scripts/demo-model.sh")], stdout=subprocess.PIPE,
                                 text=True, env=dict(os.environ, BUILD_DIR=build), check=True).stdout.split()[-1]
    threads = cpu_count(a.cpus)
    timing = re.compile(r"(\d+) tokens in ([0-9.]+) s \(([0-9.]+) tok/s\)")

    best = {"pelloq_tg": 0.0, "llama_tg": 0.0, "pelloq_load": 1e9, "llama_load": 1e9}
    for rep in range(a.reps):
        p, _ = run([a.pelloq, "bench", a.model, "-n", str(a.tg)], a.cpus)
        m = timing.search(p.stderr)
        if p.returncode != 0 or not m or int(m.group(1)) != a.tg:
            sys.exit("pelloq bench failed:\n" + p.stderr[-2000:])
        best["pelloq_tg"] = max(best["pelloq_tg"], float(m.group(3)))

        p, _ = run([os.path.join(a.llama_bin, "llama-bench"), "-m", a.model, "-t", str(threads), "-p", "0", "-n",
                    str(a.tg), "-r", "1", "-fa", "on", "-o", "json"], a.cpus)
        if p.returncode != 0:
            sys.exit("llama-bench failed:\n" + p.stderr[-2000:])
        best["llama_tg"] = max(best["llama_tg"], float(json.loads(p.stdout)[0]["avg_ts"]))

        p, secs = run([a.pelloq, "run", a.model, "hello", "-n", "1", "--temp", "0"], a.cpus)
        if p.returncode != 0:
            sys.exit("pelloq run failed:\n" + p.stderr[-2000:])
        best["pelloq_load"] = min(best["pelloq_load"], secs)

        p, secs = run([os.path.join(a.llama_bin, "llama-completion"), "-m", a.model, "-p", "hello", "-n", "1",
                       "-t", str(threads), "--temp", "0", "-no-cnv"], a.cpus)
        if p.returncode != 0:
            sys.exit("llama-completion failed:\n" + p.stderr[-2000:])
        best["llama_load"] = min(best["llama_load"], secs)
        print("rep %d: pelloq tg %.2f, llama-bench tg %.2f tok/s; load to first token pelloq %.3f s, "
              "llama-completion %.3f s" % (rep + 1, best["pelloq_tg"], best["llama_tg"], best["pelloq_load"],
                                           best["llama_load"]), flush=True)

    print("model %s, CPUs %s (%d threads), %d generated tokens, best of %d" % (a.model, a.cpus, threads, a.tg,
                                                                              a.reps))
    print("generation: pelloq %.2f tok/s, llama-bench %.2f tok/s, ratio %.3f" %
          (best["pelloq_tg"], best["llama_tg"], best["pelloq_tg"] / best["llama_tg"]))
    print("load to first token: pelloq %.3f s, llama-completion %.3f s, ratio %.3f" %
          (best["pelloq_load"], best["llama_load"], best["pelloq_load"] / best["llama_load"]))


if __name__ == "__main__":
    main()
