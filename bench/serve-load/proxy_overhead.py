#!/usr/bin/env python3
"""Overhead of vantrel-serve's proxy road on streamed chat completions.

Starts the fake OpenAI-compatible engine (tests/fakes, fake-openai-engine) and
vantrel-serve in front of it (--backend sglang), then sends the same streamed
chat requests with serve_load.py's client (one_stream) once to the engine
directly and once through the server, and compares, per number of concurrent
clients:

  - latency: from sending a request to its "data: [DONE]" (median);
  - time to first event (median);
  - spread: from the first event to "data: [DONE]" (median), which grows when
    the proxy holds events back instead of forwarding each as it comes.

The fake engine answers at once (three content events, a final event and the
terminator), so the differences are the proxy's own cost: one more HTTP hop
on the loopback, the request's parse and the event forwarding.

  proxy_overhead.py [--build DIR] [--npl "1 4 16"] [--requests 300]

Measured (Release build, 8 cores shared with other work, load average about
17; 1000 requests per row, medians in ms, two runs):

  clients  added latency  added TTFT  added spread
        1    0.09 / 0.11  0.07 / 0.09  0.015 / 0.015
        4    0.57 / 0.54  0.50 / 0.50  0.017 / 0.015
       16    2.16 / 2.47  2.14 / 2.39  0.013 / 0.013

A lone request pays about 0.1 ms for the extra hop; the spread does not grow
(events are forwarded as they come). With many clients at once the added
time is mostly waiting: every proxied request keeps a worker of the server
busy while the engine's worker serves it, on a machine whose cores were
already taken.
"""
import argparse
import http.client
import os
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serve_load  # noqa: E402  (one_stream, free_port)

ROOT = serve_load.ROOT


class Proc:
    def __init__(self, argv, env=None, stdin=None):
        self.proc = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     env=env, text=True)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def start_engine(build):
    exe = os.path.join(build, "tests", "fakes", "fake-openai-engine")
    # The engine serves until its standard input closes.
    p = Proc([exe, "--lifetime-s", "3600"], stdin=subprocess.PIPE)
    line = p.proc.stdout.readline()
    if not line.startswith("PORT "):
        p.stop()
        sys.exit("fake-openai-engine did not start")
    return p, int(line.split()[1])


def start_server(build, engine_port):
    exe = os.path.join(build, "tools", "serve", "vantrel-serve")
    port = serve_load.free_port()
    env = dict(os.environ, ORVEX_SERVE_WARMUP="0")
    env.pop("ORVEX_API_KEY", None)
    p = Proc([exe, "--backend", "sglang", "--backend-url", f"http://127.0.0.1:{engine_port}",
              "--host", "127.0.0.1", "--port", str(port)], env=env)
    deadline = time.time() + 60
    while time.time() < deadline:
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
            c.request("GET", "/health")
            if c.getresponse().status == 200:
                return p, port
        except OSError:
            time.sleep(0.05)
    p.stop()
    sys.exit("vantrel-serve did not become healthy")


def check_forwarded(port):
    """The server's stream carries the engine's own events (not an error event)."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request("POST", "/v1/chat/completions",
              '{"messages":[{"role":"user","content":"hello"}],"stream":true}', {"Content-Type": "application/json"})
    data = c.getresponse().read().decode()
    if '"id":"chatcmpl-fake"' not in data or not data.endswith("data: [DONE]\n\n"):
        sys.exit("the proxied stream did not carry the engine's events:\n" + data[:500])


def measure(port, npl, requests):
    """`requests` streamed requests in rounds of `npl` concurrent ones."""
    body = {"model": "m", "messages": [{"role": "user", "content": "hello"}], "stream": True}
    results = []
    for _ in range(max(1, requests // npl)):
        barrier = threading.Barrier(npl)
        threads = [threading.Thread(target=serve_load.one_stream, args=(port, body, results, barrier))
                   for _ in range(npl)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    ok = [r for r in results if r["done"] is not None and r["ttft"] is not None]
    if len(ok) != len(results):
        sys.exit(f"{len(results) - len(ok)} streams did not end with data: [DONE]")
    return {
        "latency": statistics.median((r["done"] - r["t0"]) * 1000 for r in ok),
        "ttft": statistics.median(r["ttft"] * 1000 for r in ok),
        "spread": statistics.median((r["done"] - r["t0"] - r["ttft"]) * 1000 for r in ok),
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.environ.get("BUILD_DIR", os.path.join(ROOT, "build")))
    ap.add_argument("--npl", default="1 4 16")
    ap.add_argument("--requests", type=int, default=300)
    a = ap.parse_args()

    engine, engine_port = start_engine(a.build)
    server, server_port = None, None
    try:
        server, server_port = start_server(a.build, engine_port)
        check_forwarded(server_port)
        measure(engine_port, 1, 20)  # warm-up, not counted
        measure(server_port, 1, 20)
        print(f"{a.requests} streamed chat requests per row; medians in ms")
        print(f"{'clients':>7} {'road':>7} {'latency':>8} {'TTFT':>7} {'spread':>7}")
        for npl in [int(x) for x in a.npl.split()]:
            direct = measure(engine_port, npl, a.requests)
            proxied = measure(server_port, npl, a.requests)
            for name, m in (("direct", direct), ("proxy", proxied)):
                print(f"{npl:>7} {name:>7} {m['latency']:>8.3f} {m['ttft']:>7.3f} {m['spread']:>7.3f}")
            print(f"{npl:>7} {'added':>7} {proxied['latency'] - direct['latency']:>8.3f} "
                  f"{proxied['ttft'] - direct['ttft']:>7.3f} {proxied['spread'] - direct['spread']:>7.3f}",
                  flush=True)
    finally:
        if server:
            server.stop()
        engine.stop()


if __name__ == "__main__":
    main()
