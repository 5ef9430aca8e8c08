#!/usr/bin/env python3
"""Speculative decoding of vantrel-serve against plain decoding and against
llama.cpp's own server with n-gram speculation (--spec-type ngram-mod).

Workloads (the benchmark model never emits end of generation, so each request
runs its full length):

  cycles   single stream, greedy: a random model's greedy output falls into
           cycles, so n-gram drafts get accepted;
  random   single stream, sampled at temperature 1.5 with a fixed seed: the
           output does not repeat, drafts are (almost) never accepted;
  clients  8 concurrent greedy streams on 8 slots (aggregate throughput).

Sides: vantrel-serve plain; vantrel-serve with n-gram windows
(ORVEX_MTP=1 ORVEX_MTP_NGRAM=1, optionally with adaptive routing); llama-server
plain and llama-server --spec-type ngram-mod. The sides take turns for each
repetition, so a change in the machine's load hits them alike. Reported per
side: the median and the best tokens/s over the repetitions, the median of the
per-repetition ratios to vantrel plain (each ratio pairs runs made a few
seconds apart, which keeps most of the noise of a shared machine out), the
accepted fraction of the drafts (vantrel-serve's window log, the "timings" of
llama-server) and how many answers are identical to plain decoding's (vantrel
plain for the vantrel sides, llama-server plain for llama-server ngram-mod). The load average is printed before and after each workload.

  speculative_bench.py [--build DIR] [--model GGUF] [--threads 4] [--tokens 256]
                [--reps 3] [--workloads "cycles random clients"]
"""
import argparse
import http.client
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from benchlib import free_port, wait_healthy  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

PROMPTS = [
    "The quick brown fox jumps over the lazy dog and then",
    "Once upon a time, in a land far away, there lived",
    "def fibonacci(n):\n    if n < 2:\n        return n\n",
    "The history of the printing press begins with",
]


def llama_bin():
    out = subprocess.run(["bash", os.path.join(ROOT, "scripts", "deps.sh")], capture_output=True, text=True)
    return os.path.join(out.stdout.strip().splitlines()[-1], "build", "bin")


class Server:
    def __init__(self, argv, env, ld_path=None):
        self.port = free_port()
        self.log = tempfile.TemporaryFile()
        e = dict(os.environ, ORVEX_SERVE_WARMUP="0", **env)
        if ld_path:
            e["LD_LIBRARY_PATH"] = ld_path + ":" + e.get("LD_LIBRARY_PATH", "")
        self.proc = subprocess.Popen(argv + ["--host", "127.0.0.1", "--port", str(self.port)],
                                     stdout=subprocess.DEVNULL, stderr=self.log, env=e)
        state = wait_healthy(self.proc, self.port, 600)
        if state == "exited":
            sys.exit("server exited:\n" + self.text()[-3000:])
        if state is not None:
            self.stop()
            sys.exit("server did not become healthy")

    def text(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")

    def complete(self, prompt, n, temperature, seed):
        body = {"prompt": prompt, "max_tokens": n, "n_predict": n, "temperature": temperature, "seed": seed,
                "top_k": 40 if temperature > 0 else 1, "top_p": 1.0, "cache_prompt": False}
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=3600)
        c.request("POST", "/v1/completions", json.dumps(body), {"Content-Type": "application/json"})
        r = c.getresponse()
        data = json.loads(r.read())
        if r.status != 200:
            sys.exit("request failed: %s" % data)
        return data

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def vantrel_side(build, model, threads, npl, env, exe=""):
    exe = exe or os.path.join(build, "tools", "serve", "vantrel-serve")
    return lambda: Server([exe, "-m", model, "-np", str(npl), "-c", str(2048 * npl), "-t", str(threads),
                           "-tb", str(threads), "-kvu"], env)


def llama_side(model, threads, npl, spec):
    b = llama_bin()
    argv = [os.path.join(b, "llama-server"), "-m", model, "-np", str(npl), "-c", str(2048 * npl), "-t",
            str(threads), "-tb", str(threads), "-kvu", "--no-warmup"]
    if spec:
        argv += ["--spec-type", "ngram-mod"]
    return lambda: Server(argv, {}, ld_path=b)


def run_workload(server, workload, tokens):
    """Returns (tokens/s, completion tokens, accepted, drafted, texts) for one pass."""
    temp, seed = (1.5, 7) if workload == "random" else (0.0, 1)
    streams = 8 if workload == "clients" else 1
    prompts = PROMPTS if workload != "clients" else (PROMPTS * 2)[:streams]
    total, accepted, drafted, texts = 0, 0, 0, []
    t0 = time.time()
    if streams == 1:
        for p in prompts:
            d = server.complete(p, tokens, temp, seed)
            total += d["usage"]["completion_tokens"]
            texts.append(d["choices"][0]["text"])
            t = d.get("timings") or {}
            accepted += t.get("draft_n_accepted", 0)
            drafted += t.get("draft_n", 0)
    else:
        results = [None] * streams

        def one(i):
            results[i] = server.complete(prompts[i], tokens, temp, seed)
        th = [threading.Thread(target=one, args=(i,)) for i in range(streams)]
        for x in th:
            x.start()
        for x in th:
            x.join()
        total = sum(r["usage"]["completion_tokens"] for r in results)
        texts = [r["choices"][0]["text"] for r in results]
    wall = time.time() - t0
    return total / wall, total, accepted, drafted, texts


def vantrel_acceptance(log):
    """(windows, drafted, accepted) from the last window-log line, or None."""
    m = re.findall(r"\[mtp-win-log\] .*totals: (\d+) windows, (\d+) drafted, (\d+) accepted", log)
    if not m:
        return None
    return tuple(map(int, m[-1]))


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def median(xs):
    xs = sorted(xs)
    k = len(xs)
    return xs[k // 2] if k % 2 else (xs[k // 2 - 1] + xs[k // 2]) / 2


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--model", default=None)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--tokens", type=int, default=256)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--workloads", default="cycles random clients")
    ap.add_argument("--adapt", action="store_true", help="also run n-gram windows with adaptive routing")
    ap.add_argument("--sides", default="", help="comma-separated side names to run (vantrel plain always runs)")
    ap.add_argument("--exe", default="", help="vantrel-serve binary of the windowed sides (default: the build's)")
    args = ap.parse_args()
    model = args.model or subprocess.run(["bash", os.path.join(ROOT, "scripts", "demo-model.sh")],
                                         capture_output=True, text=True,
                                         env=dict(os.environ, BUILD_DIR=args.build)).stdout.strip().splitlines()[-1]
    # The window log only adds one line per window; it gives exact totals.
    ngram = {"ORVEX_MTP": "1", "ORVEX_MTP_NGRAM": "1", "ORVEX_MTP_WIN_LOG": "1"}
    for wl in args.workloads.split():
        npl = 8 if wl == "clients" else 1
        sides = [
            ("vantrel plain", vantrel_side(args.build, model, args.threads, npl, {})),
            ("vantrel ngram windows", vantrel_side(args.build, model, args.threads, npl, ngram, args.exe)),
        ]
        if args.adapt:
            sides.append(("vantrel ngram adaptive", vantrel_side(args.build, model, args.threads, npl,
                                                                 dict(ngram, ORVEX_MTP_NGRAM_ADAPT="1"), args.exe)))
        sides += [
            ("llama-server plain", llama_side(model, args.threads, npl, False)),
            ("llama-server ngram-mod", llama_side(model, args.threads, npl, True)),
        ]
        if args.sides:
            keep = {x.strip() for x in args.sides.split(",")} | {"vantrel plain"}
            sides = [x for x in sides if x[0] in keep]
        tps_of = {name: [] for name, _ in sides}
        ratio_of = {name: [] for name, _ in sides}
        drafts = {name: [0, 0, 0] for name, _ in sides}   # windows/-, drafted, accepted
        same = {name: [0, 0] for name, _ in sides}         # identical answers, answers
        print("%s: load average %s" % (wl, load_average()), flush=True)
        for rep in range(args.reps):
            plain_tps, plain_texts, llama_texts = None, None, None
            for name, make in sides:
                s = make()
                try:
                    tps, total, acc, dr, texts = run_workload(s, wl, args.tokens)
                    log = s.text()
                finally:
                    s.stop()
                if name == "vantrel plain":
                    plain_tps, plain_texts = tps, texts
                elif name.startswith("vantrel"):
                    same[name][0] += sum(a == b for a, b in zip(texts, plain_texts))
                    same[name][1] += len(texts)
                elif name == "llama-server plain":
                    llama_texts = texts
                elif llama_texts is not None:
                    same[name][0] += sum(a == b for a, b in zip(texts, llama_texts))
                    same[name][1] += len(texts)
                if name.startswith("vantrel") and "ngram" in name:
                    va = vantrel_acceptance(log)
                    if va:
                        for i in range(3):
                            drafts[name][i] += va[i]
                elif dr:
                    drafts[name][1] += dr
                    drafts[name][2] += acc
                tps_of[name].append(tps)
                ratio_of[name].append(tps / plain_tps)
                print("  %-8s rep %d  %-24s %8.1f t/s (%d tokens)  %.2fx" % (wl, rep + 1, name, tps, total,
                                                                          tps / plain_tps), flush=True)
        print("%s: load average %s" % (wl, load_average()))
        print("\n%s (%d repetitions, %d threads, %d tokens per request)" % (wl, args.reps, args.threads, args.tokens))
        print("| side | median t/s | best t/s | median ratio to vantrel plain | drafts accepted | answers as plain decoding |")
        print("|---|---:|---:|---:|---|---|")
        for name, _ in sides:
            w, d, a = drafts[name]
            acc = ""
            if d:
                acc = "%d/%d (%.0f%%)" % (a, d, 100.0 * a / d) + (" in %d windows" % w if w else "")
            sm = "%d/%d" % tuple(same[name]) if same[name][1] else ""
            print("| %s | %.1f | %.1f | %.2fx | %s | %s |" % (name, median(tps_of[name]), max(tps_of[name]),
                                                             median(ratio_of[name]), acc, sm))
        print(flush=True)


if __name__ == "__main__":
    main()
