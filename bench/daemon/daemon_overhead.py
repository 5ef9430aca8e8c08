#!/usr/bin/env python3
"""pelloq daemon: overhead per chat request and cold-start readiness.

    bench/daemon/daemon_overhead.py PELLOQ MODEL.gguf [--requests N]

PELLOQ is a pelloq binary with its engine `vantrel` beside it: the build's own
(build/tools/runner/pelloq, whose vantrel runs llama-server) or the tests' one
beside the fake engine (build/tests/daemon/fake-engine-bin/pelloq), which
answers at once and so shows the daemon's own cost best.

The daemon runs in a temporary HOME on a port it picks itself. Cold start: the
first chat request starts the engine; a watcher polls the engine's /health
every 2 ms from the moment its process appears, and the daemon's "Model ready"
line is compared with the engine's first 200. Overhead: N chat requests
through the daemon and N straight to the engine, side by side (alternating,
one new connection each, as the daemon itself opens one per forward), with
max_tokens 1; the difference of the medians and the median of the pairwise
differences are printed.
"""
import argparse
import http.client
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def post(port, path, body):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    t0 = time.perf_counter()
    conn.request("POST", path, body, {"Content-Type": "application/json"})
    resp = conn.getresponse()
    resp.read()
    dt = time.perf_counter() - t0
    conn.close()
    if resp.status != 200:
        raise RuntimeError(f"{path} on {port}: status {resp.status}")
    return dt


def engine_port(home):
    """The --port of the process whose command line names home, or None."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if any(home.encode() in a for a in argv) and b"--port" in argv:
            i = argv.index(b"--port")
            if i + 1 < len(argv) and b"serve" not in argv:
                return int(argv[i + 1])
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("pelloq")
    ap.add_argument("model")
    ap.add_argument("--requests", type=int, default=500)
    args = ap.parse_args()

    home = tempfile.mkdtemp(prefix="pelloq-daemon-bench-")
    models = os.path.join(home, ".pelloq", "models")
    os.makedirs(models)
    os.symlink(os.path.abspath(args.model), os.path.join(models, "tiny.gguf"))
    env = dict(os.environ, HOME=home, LLAMA_ARG_THREADS=os.environ.get("LLAMA_ARG_THREADS", "1"))
    daemon = subprocess.Popen([args.pelloq, "serve", "--port", "0"], stderr=subprocess.PIPE, env=env)

    lines = []  # (time, text)
    def read_err():
        for raw in daemon.stderr:
            lines.append((time.perf_counter(), raw.decode(errors="replace")))
    threading.Thread(target=read_err, daemon=True).start()

    try:
        port = None
        deadline = time.time() + 20
        while port is None and time.time() < deadline:
            for _, text in list(lines):
                m = re.search(r"listening on http://127\.0\.0\.1:(\d+)", text)
                if m:
                    port = int(m.group(1))
            time.sleep(0.01)
        if port is None:
            sys.exit("the daemon did not start")

        # Cold start.
        health = {}
        def watch():
            eport = None
            while eport is None and time.time() < deadline + 600:
                eport = engine_port(home)
                time.sleep(0.002)
            while True:
                try:
                    c = http.client.HTTPConnection("127.0.0.1", eport, timeout=1)
                    c.request("GET", "/health")
                    r = c.getresponse()
                    r.read()
                    c.close()
                    if r.status == 200:
                        health["t"] = time.perf_counter()
                        health["port"] = eport
                        return
                except OSError:
                    pass
                time.sleep(0.002)
        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        body = json.dumps({"model": "tiny", "messages": [{"role": "user", "content": "hi"}],
                           "max_tokens": 1, "temperature": 0})
        t_request = time.perf_counter()
        first = post(port, "/v1/chat/completions", body)
        watcher.join(timeout=5)
        ready = [t for t, text in lines if text.startswith("Model ready")]
        if "t" not in health or not ready:
            sys.exit("could not observe the engine's readiness")
        print(f"cold start: first answer after {first * 1000:.0f} ms; engine /health 200 after "
              f"{(health['t'] - t_request) * 1000:.0f} ms; daemon ready "
              f"{(ready[0] - health['t']) * 1000:.0f} ms after the engine's first 200")

        # Overhead, side by side.
        eport = health["port"]
        via, direct, diffs = [], [], []
        for i in range(args.requests):
            if i % 2 == 0:
                a = post(port, "/v1/chat/completions", body)
                b = post(eport, "/v1/chat/completions", body)
            else:
                b = post(eport, "/v1/chat/completions", body)
                a = post(port, "/v1/chat/completions", body)
            via.append(a)
            direct.append(b)
            diffs.append(a - b)
        ms = lambda xs: statistics.median(xs) * 1000
        q90 = lambda xs: statistics.quantiles(xs, n=10)[-1] * 1000
        print(f"{args.requests} requests each: daemon median {ms(via):.3f} ms (p90 {q90(via):.3f}), "
              f"engine direct median {ms(direct):.3f} ms (p90 {q90(direct):.3f})")
        print(f"daemon overhead: median difference {ms(via) - ms(direct):.3f} ms, "
              f"median of pairwise differences {ms(diffs):.3f} ms")
    finally:
        daemon.send_signal(signal.SIGTERM)
        try:
            daemon.wait(timeout=5)
        except subprocess.TimeoutExpired:
            daemon.kill()
        subprocess.run(["rm", "-rf", home])


if __name__ == "__main__":
    main()
