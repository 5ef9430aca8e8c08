#!/usr/bin/env python3
"""vantrel-serve under heavy load, side by side with llama.cpp's own server and
the library's ceiling.

For each row (clients, slots) it starts vantrel-serve and llama.cpp's
llama-server (from the dependency tree) with the same slots, per-slot context,
threads and KV cache layout (--kv: one stream per sequence, both servers'
default, or one unified buffer), and sends that many streamed /v1/completions
requests at once (text prompts of about --pp tokens, --tg generated tokens,
greedy). The servers take turns, one run each per repetition, with
llama-batched-bench (the same prompts and generated tokens, as many sequences
as clients, the same KV layout) in between when the clients fit in the slots,
so that a change in the machine's load touches all three alike. For each side
it shows

  - tok/s: all streamed text chunks (one per generated token) over the time
    from the first request sent to the last end of stream;
  - TTFT p50 / max: from sending a request to its first chunk with text;
  - the library's ceiling: sequences x generated tokens over llama-batched-bench's
    prompt + generation time.

The prompts count upwards from a number fresh to each run and request, so that
no server reuses a cached prefix and no generation ends early.

Run it pinned on quiet cores, with as many threads as cores:

  taskset -c 4-7 python3 bench/serve-load/serve_peer.py --build build --threads 4
      [--rows "1:8 8:8 16:16 32:16"] [--pp 100] [--tg 64] [--reps 2] [--kv split|unified]
      [--base OTHER_BUILD] [--env NAME=VALUE ...] [--gap 1]

Each turn starts --gap seconds after the one before: vantrel-serve's thread
governor counts a side that has just ended as another program's load and
raises its threads at its next reading, which a turn run back to back would
count against it.

--base adds the vantrel-serve of another build folder (an earlier version)
as one more side of the same turns; --env sets a variable for vantrel-serve
(both builds), e.g. a scheduler switch.
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import threading
import time

from serve_load import ROOT, Server, one_stream

ROUTE = "/v1/completions"


def count_prompt(start, n):
    return "".join(f"{start + k}, " for k in range(n))


class Prompts:
    """Prompts of about `pp` tokens, never the same twice."""

    def __init__(self, port, pp):
        import http.client
        self.next = 10000
        # Numbers of five digits: about seven tokens each. Find how many make pp.
        best = None
        for n in range(max(1, pp // 9), pp // 4 + 2):
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
            c.request("POST", ROUTE, json.dumps({"prompt": count_prompt(10000, n), "max_tokens": 1,
                                                 "temperature": 0}), {"Content-Type": "application/json"})
            r = json.loads(c.getresponse().read())
            got = r["usage"]["prompt_tokens"]
            if best is None or abs(got - pp) < abs(best[1] - pp):
                best = (n, got)
            if got >= pp:
                break
        self.numbers, self.tokens = best

    def take(self):
        start = self.next
        self.next += self.numbers + 7
        if self.next > 90000:
            self.next = 10000 + self.next % 97
        return count_prompt(start, self.numbers)


def run_load(port, clients, prompts, tg):
    results = []
    barrier = threading.Barrier(clients)
    threads = []
    for _ in range(clients):
        body = {"prompt": prompts.take(), "max_tokens": tg, "temperature": 0, "stream": True}
        t = threading.Thread(target=one_stream, args=(port, body, results, barrier, ROUTE))
        t.start()
        threads.append(t)
    for t in threads:
        t.join()
    if len(results) != clients or any(r["ttft_text"] is None for r in results):
        sys.exit("a request failed or streamed no text")
    start = min(r["t0"] for r in results)
    end = max(r["done"] for r in results)
    tokens = sum(r["pieces"] for r in results)
    ttfts = [r["ttft_text"] * 1000 for r in results]
    return {"tok_s": tokens / (end - start), "tokens": tokens, "p50": statistics.median(ttfts), "max": max(ttfts)}


def ceiling(llama_bin, model, clients, pp, tg, threads, unified):
    exe = os.path.join(llama_bin, "llama-batched-bench")
    kv = ["-kvu"] if unified else []
    p = subprocess.run([exe, "-m", model, "-npp", str(pp), "-ntg", str(tg), "-npl", str(clients)] + kv +
                       ["-c", str(clients * (pp + tg + 64)), "-t", str(threads), "-tb", str(threads)],
                       capture_output=True, text=True, timeout=600)
    for line in p.stdout.splitlines():
        cols = [c.strip() for c in line.split("|")]
        # |    PP |     TG |    B |   N_KV |   T_PP s | S_PP t/s |   T_TG s | S_TG t/s |      T s |    S t/s |
        if len(cols) > 10 and cols[1] == str(pp) and cols[3] == str(clients):
            return clients * tg / float(cols[9])
    sys.exit("llama-batched-bench gave no result:\n" + p.stderr[-2000:])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.environ.get("BUILD_DIR", os.path.join(ROOT, "build")))
    ap.add_argument("--model")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--rows", default="1:8 8:8 16:16 32:16", help="clients:slots ...")
    ap.add_argument("--pp", type=int, default=100)
    ap.add_argument("--tg", type=int, default=64)
    ap.add_argument("--reps", type=int, default=2)
    ap.add_argument("--no-peer", action="store_true", help="vantrel-serve and the ceiling only")
    ap.add_argument("--base", help="build folder of an earlier vantrel-serve, measured beside this one")
    ap.add_argument("--gap", type=float, default=1.0,
                    help="seconds of pause before each turn (default 1; 0 runs the turns back to back)")
    ap.add_argument("--env", action="append", default=[], help="NAME=VALUE for vantrel-serve")
    ap.add_argument("--kv", choices=["split", "unified"], default="split",
                    help="KV cache of all three sides: one stream per sequence (both servers' default) or one "
                         "unified buffer (-kvu)")
    a = ap.parse_args()
    serve_env = dict(e.split("=", 1) for e in a.env)

    server_exe = os.path.join(a.build, "tools", "serve", "vantrel-serve")
    cache = open(os.path.join(a.build, "CMakeCache.txt")).read()
    llama_root = re.search(r"^LLAMA_ROOT:[A-Z]*=(.*)$", cache, re.M).group(1)
    llama_bin = llama_root + "/build/bin"
    peer_exe = os.path.join(llama_bin, "llama-server")
    if not a.no_peer and not os.path.exists(peer_exe):
        # The dependency cache builds it; an older cache may lack it.
        subprocess.run(["cmake", "--build", llama_root + "/build", "--target", "llama-server", "-j2"], check=True)
    model = a.model or subprocess.run(["bash", os.path.join(ROOT, "scripts", "demo-model.sh")],
                                      env=dict(os.environ, BUILD_DIR=a.build), capture_output=True,
                                      text=True, check=True).stdout.strip().splitlines()[-1]
    ctx = (a.pp + a.tg + 63) // 64 * 64 + 64
    cpus = sorted(os.sched_getaffinity(0))

    print(f"model: {os.path.basename(model)}; prompts ~{a.pp} tokens, {a.tg} generated, greedy, streamed {ROUTE}")
    print(f"{a.threads} threads, cpus {','.join(map(str, cpus))}, per-slot context {ctx}, {a.kv} KV; "
          f"best of {a.reps} runs each (TTFT of that run)")
    if serve_env:
        print("vantrel-serve environment: " + " ".join(a.env))
    base_head = f" {'before t/s':>10} {'p50 ms':>7} {'max ms':>7} |" if a.base else ""
    print(f"{'clients':>7} {'slots':>5} |{base_head} {'vantrel t/s':>11} {'p50 ms':>7} {'max ms':>7} | "
          f"{'llama t/s':>9} {'p50 ms':>7} {'max ms':>7} | {'ceiling':>7} | {'v/ceil':>6} {'v/llama':>7}")
    for row in a.rows.split():
        clients, slots = (int(x) for x in row.split(":"))
        unified = a.kv == "unified"
        ours_args = ["-m", model, "-np", str(slots), "-c", str(ctx), "-t", str(a.threads), "-tb", str(a.threads)]
        ours_args += ["-kvu"] if unified else []
        ours = Server(server_exe, model, slots, ctx, a.threads, env=serve_env, args=ours_args)
        peer = None
        base = None
        try:
            if a.base:
                base = Server(os.path.join(a.base, "tools", "serve", "vantrel-serve"), model, slots, ctx, a.threads,
                              name="the earlier vantrel-serve", env=serve_env, args=ours_args)
            if not a.no_peer:
                kv = ["-kvu", "--kv-unified-per-slot", str(ctx)] if unified else ["-c", str(slots * ctx)]
                peer = Server(peer_exe, model, slots, ctx, a.threads, name="llama-server",
                              args=["-m", model, "-np", str(slots)] + kv +
                                   ["-t", str(a.threads), "-tb", str(a.threads), "--no-warmup"])
            prompts = Prompts(ours.port, a.pp)
            # Warm-up, not counted.
            run_load(ours.port, clients, prompts, 8)
            if base:
                run_load(base.port, clients, prompts, 8)
            if peer:
                run_load(peer.port, clients, prompts, 8)
            mine, before, theirs, ceils = [], [], [], []
            # A pause before each turn: vantrel-serve's thread governor counts
            # the side that ran just before as another program's load, and
            # would start the next turn with that many fewer threads for its
            # first reading (0.25-0.5 s), a large share of a one-client run.
            for _ in range(a.reps):
                if base:
                    time.sleep(a.gap)
                    before.append(run_load(base.port, clients, prompts, a.tg))
                time.sleep(a.gap)
                mine.append(run_load(ours.port, clients, prompts, a.tg))
                if peer:
                    time.sleep(a.gap)
                    theirs.append(run_load(peer.port, clients, prompts, a.tg))
                if clients <= slots:
                    ceils.append(ceiling(llama_bin, model, clients, prompts.tokens, a.tg, a.threads, unified))
        finally:
            ours.stop()
            if base:
                base.stop()
            if peer:
                peer.stop()
        for name, runs in (("before", before), ("vantrel", mine), ("llama", theirs)):
            for r in runs:
                print(f"#   {name:<8} {clients:>3}:{slots:<3} {r['tok_s']:8.1f} t/s  p50 {r['p50']:8.1f}  "
                      f"max {r['max']:8.1f}  tokens {r['tokens']}", file=sys.stderr)
        m = max(mine, key=lambda r: r["tok_s"])
        t = max(theirs, key=lambda r: r["tok_s"]) if theirs else None
        c = max(ceils) if ceils else None
        cell_t = f"{t['tok_s']:>9.1f} {t['p50']:>7.0f} {t['max']:>7.0f}" if t else f"{'-':>9} {'-':>7} {'-':>7}"
        b = max(before, key=lambda r: r["tok_s"]) if before else None
        cell_b = f" {b['tok_s']:>10.1f} {b['p50']:>7.0f} {b['max']:>7.0f} |" if b else ""
        ceil_s = f"{c:.1f}" if c else "-"
        vs_ceil = f"{m['tok_s'] / c:.3f}" if c else "-"
        vs_peer = f"{m['tok_s'] / t['tok_s']:.3f}" if t else "-"
        print(f"{clients:>7} {slots:>5} |{cell_b} {m['tok_s']:>11.1f} {m['p50']:>7.0f} {m['max']:>7.0f} | {cell_t} | "
              f"{ceil_s:>7} | {vs_ceil:>6} {vs_peer:>7}", flush=True)


if __name__ == "__main__":
    main()
