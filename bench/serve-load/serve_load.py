#!/usr/bin/env python3
"""Load test of vantrel-serve's streamed chat completions against core-drive.

For each number of concurrent clients (default 1, 4, 8, 16) it starts
vantrel-serve with that many slots, sends that many streamed chat requests at
once (prompts of 64 tokens after the chat template, 128 generated tokens each;
the benchmark model never emits end of generation, so every request runs its
full length), and measures

  - aggregate completion tokens per second: all completion tokens (from the
    usage chunk) over the time from the first request sent to the last
    "data: [DONE]";
  - time to first token: from sending a request to its first chunk.

It runs core-drive on the same model with the same work (the same number of
64-token prompts, 128 tokens each, greedy, same slots, context and threads)
and reports its aggregate tokens per second (generated / wall time), and, with
one client, the prompt's prefill time from llama-batched-bench (64 tokens, one
sequence, measured between the runs) as the reference for a lone request's
time to first token. The runs alternate, so that a change in the machine's
load affects both sides alike; the best run of each side is reported.

  serve_load.py [--build DIR] [--model GGUF] [--threads 8] [--npl "1 4 8 16"]
                [--pp 64] [--tg 128] [--reps 3]
"""
import argparse
import http.client
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from benchlib import free_port, wait_healthy  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


class Server:
    """A server on a free local port, healthy on return. `args` replaces
    vantrel-serve's own arguments (model, slots, context, threads) for a peer
    server; `name` labels its failures; `env` adds environment variables."""

    def __init__(self, exe, model, npl, ctx, threads, args=None, name="vantrel-serve", env=None):
        self.port = free_port()
        self.log = tempfile.TemporaryFile()
        env = dict(os.environ, ORVEX_SERVE_WARMUP="0", **(env or {}))
        if args is None:
            args = ["-m", model, "-np", str(npl), "-c", str(ctx), "-t", str(threads), "-tb", str(threads), "-kvu"]
        self.proc = subprocess.Popen(
            [exe, "--host", "127.0.0.1", "--port", str(self.port)] + args,
            stdout=subprocess.DEVNULL, stderr=self.log, env=env)
        state = wait_healthy(self.proc, self.port, 300)
        if state == "exited":
            self.log.seek(0)
            sys.exit(f"{name} exited:\n" + self.log.read().decode(errors="replace")[-3000:])
        if state is not None:
            self.stop()
            sys.exit(f"{name} did not become healthy")

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def post_json(port, body):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    c.request("POST", "/v1/chat/completions", json.dumps(body), {"Content-Type": "application/json"})
    r = c.getresponse()
    data = r.read()
    if r.status != 200:
        raise RuntimeError(f"HTTP {r.status}: {data[:300]!r}")
    return json.loads(data)


def message_for(tag, words):
    return f"{tag}:" + " hello" * words


def calibrate(port, pp):
    """Number of words that makes a 64-token prompt (4-digit tags, one token per digit)."""
    lo, hi = 0, pp
    while lo < hi:
        mid = (lo + hi) // 2
        r = post_json(port, {"messages": [{"role": "user", "content": message_for(9999, mid)}],
                             "max_tokens": 1, "temperature": 0})
        n = r["usage"]["prompt_tokens"]
        if n == pp:
            return mid
        if n < pp:
            lo = mid + 1
        else:
            hi = mid
    sys.exit(f"cannot make a prompt of exactly {pp} tokens")


def chunk_text(chunk):
    """The text a streamed chunk carries (chat delta or text completion)."""
    choices = chunk.get("choices") or []
    if not choices:
        return ""
    c = choices[0]
    if "text" in c:
        return c["text"] or ""
    return (c.get("delta") or {}).get("content") or ""


def one_stream(port, body, out, start_barrier, route="/v1/chat/completions"):
    """One streamed request. Records the time to the first chunk ("ttft"),
    to the first chunk with text ("ttft_text"), the end, the usage (when the
    stream gives one) and the number of chunks with text ("pieces")."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    payload = json.dumps(body)
    start_barrier.wait()
    t0 = time.perf_counter()
    c.request("POST", route, payload, {"Content-Type": "application/json"})
    r = c.getresponse()
    first = None
    first_text = None
    completion = 0
    prompt = 0
    pieces = 0
    done = None
    for raw in r:
        line = raw.strip()
        if not line.startswith(b"data: "):
            continue
        if first is None:
            first = time.perf_counter()
        data = line[6:]
        if data == b"[DONE]":
            done = time.perf_counter()
            break
        chunk = json.loads(data)
        if chunk_text(chunk):
            pieces += 1
            if first_text is None:
                first_text = time.perf_counter()
        if chunk.get("usage"):
            completion = chunk["usage"]["completion_tokens"]
            prompt = chunk["usage"]["prompt_tokens"]
    out.append({"t0": t0, "ttft": (first - t0) if first else None, "done": done or time.perf_counter(),
                "ttft_text": (first_text - t0) if first_text else None,
                "completion": completion, "prompt": prompt, "pieces": pieces})


def run_load(port, npl, words, tg, rep):
    results = []
    barrier = threading.Barrier(npl)
    threads = []
    for i in range(npl):
        # Distinct prompts of the same length: 4-digit tags, fresh per run.
        body = {"messages": [{"role": "user", "content": message_for(1000 + rep * 100 + i, words)}],
                "max_tokens": tg, "temperature": 0, "stream": True,
                "stream_options": {"include_usage": True}}
        t = threading.Thread(target=one_stream, args=(port, body, results, barrier))
        t.start()
        threads.append(t)
    for t in threads:
        t.join()
    start = min(r["t0"] for r in results)
    end = max(r["done"] for r in results)
    tokens = sum(r["completion"] for r in results)
    return {"tok_s": tokens / (end - start), "tokens": tokens,
            "ttft_ms": statistics.median(r["ttft"] * 1000 for r in results),
            "prompt": statistics.mean(r["prompt"] for r in results)}


def core_drive(exe, model, npl, pp, tg, ctx, threads):
    reqs = []
    for r in range(npl):
        toks = [1000 + (r * 7919 + i * 104729) % 90000 for i in range(pp)]
        reqs.append({"tokens": toks, "max_tokens": tg, "temperature": 0})
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(reqs, f)
        path = f.name
    try:
        p = subprocess.run([exe, "-m", model, "-r", path, "-np", str(npl), "-c", str(ctx), "-t", str(threads),
                            "-tb", str(threads), "-kvu", "--stats"], capture_output=True, text=True, timeout=900)
    finally:
        os.unlink(path)
    m = re.search(r'\{"batches".*\}', p.stderr)
    if p.returncode != 0 or not m:
        sys.exit("core-drive failed:\n" + p.stderr[-2000:])
    s = json.loads(m.group(0))
    return s["generated"] / s["wall_seconds"]


def prefill_ms(llama_bin, model, pp, threads):
    """Best prefill time of one pp-token prompt; the first of the runs warms up."""
    exe = os.path.join(llama_bin, "llama-batched-bench")
    p = subprocess.run([exe, "-m", model, "-npp", ",".join([str(pp)] * 6), "-ntg", "1", "-npl", "1",
                        "-t", str(threads), "-tb", str(threads), "-c", str(pp + 64)],
                       capture_output=True, text=True, timeout=600)
    times = []
    for line in p.stdout.splitlines():
        cols = [c.strip() for c in line.split("|")]
        # |    PP |     TG |    B |   N_KV |   T_PP s | S_PP t/s | ...
        if len(cols) > 6 and cols[1] == str(pp) and cols[3] == "1":
            times.append(float(cols[5]) * 1000)
    return min(times[1:] or times or [float("nan")])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.environ.get("BUILD_DIR", os.path.join(ROOT, "build")))
    ap.add_argument("--model")
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--npl", default="1 4 8 16")
    ap.add_argument("--pp", type=int, default=64)
    ap.add_argument("--tg", type=int, default=128)
    ap.add_argument("--reps", type=int, default=3)
    a = ap.parse_args()

    server_exe = os.path.join(a.build, "tools", "serve", "vantrel-serve")
    drive_exe = os.path.join(a.build, "tools", "core-drive", "core-drive")
    cache = open(os.path.join(a.build, "CMakeCache.txt")).read()
    llama_bin = re.search(r"^LLAMA_ROOT:[A-Z]*=(.*)$", cache, re.M).group(1) + "/build/bin"
    model = a.model or subprocess.run(["bash", os.path.join(ROOT, "scripts", "demo-model.sh")],
                                      env=dict(os.environ, BUILD_DIR=a.build), capture_output=True,
                                      text=True, check=True).stdout.strip().splitlines()[-1]
    ctx = (a.pp + 16 + a.tg + 63) // 64 * 64 + 64  # the template adds a few tokens

    print(f"model: {model}")
    print(f"prompt {a.pp} tokens, {a.tg} generated, {a.threads} threads, best of {a.reps} runs each")
    print(f"{'clients':>7} {'serve t/s':>10} {'core-drive t/s':>15} {'ratio':>6} {'TTFT ms':>8} {'prompt':>6}"
          f" {'prefill ms':>10}")
    for npl in [int(x) for x in a.npl.split()]:
        # The server and core-drive take turns, so that a change in the
        # machine's load affects both alike; the server idles meanwhile.
        srv = Server(server_exe, model, npl, ctx, a.threads)
        runs, drives = [], []
        try:
            words = calibrate(srv.port, a.pp)
            run_load(srv.port, npl, words, 8, a.reps)  # warm-up, not counted
            prefills = []
            for rep in range(a.reps):
                runs.append(run_load(srv.port, npl, words, a.tg, rep))
                drives.append(core_drive(drive_exe, model, npl, a.pp, a.tg, ctx, a.threads))
                if npl == 1:  # the lone request's reference, under the same load
                    prefills.append(prefill_ms(llama_bin, model, a.pp, a.threads))
        finally:
            srv.stop()
        best = max(runs, key=lambda r: r["tok_s"])
        c = max(drives)
        ttft = min(r["ttft_ms"] for r in runs)
        pf = f"{min(prefills):>10.1f}" if prefills else f"{'':>10}"
        print(f"{npl:>7} {best['tok_s']:>10.1f} {c:>15.1f} {best['tok_s'] / c:>6.3f} {ttft:>8.1f} "
              f"{best['prompt']:>6.0f} {pf}", flush=True)


if __name__ == "__main__":
    main()
