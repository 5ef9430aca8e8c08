#!/usr/bin/env python3
"""Start-up time and idle CPU of vantrel-serve.

1. Start-up: time from exec to the first "/health" answer 200 (warm-up off),
   against the time the library alone takes from exec to a created context
   for the same model and context (bench-serve-llama-load). Each is the median
   of --runs runs, the two alternating so that the page cache treats them alike.
2. Idle CPU: a server with the warm-up on, after it is ready and while no
   request waits, measured from /proc/<pid>/stat over --idle-seconds.

Usage: bench/serve/startup.py [--build DIR] [--model PATH] [--np N] [-c N]
The model defaults to the benchmark model of scripts/demo-model.sh.
Everything runs on 127.0.0.1; every process started here is ended here.
"""
import argparse
import http.client
import os
import signal
import socket
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def health_status(port):
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
        c.request("GET", "/health")
        status = c.getresponse().status
        c.close()
        return status
    except OSError:
        return None


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def start_server(exe, model, np_, ctx, port, env_extra):
    env = dict(os.environ)
    env.update(env_extra)
    args = [exe, "-m", model, "-np", str(np_), "-c", str(ctx), "--port", str(port)]
    return subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)


def serve_startup_s(exe, model, np_, ctx):
    port = free_port()
    t0 = time.monotonic_ns()
    proc = start_server(exe, model, np_, ctx, port, {"ORVEX_SERVE_WARMUP": "0"})
    try:
        while True:
            if health_status(port) == 200:
                return (time.monotonic_ns() - t0) / 1e9
            if proc.poll() is not None:
                raise RuntimeError("vantrel-serve ended before it answered")
            time.sleep(0.001)
    finally:
        stop(proc)


def llama_load_s(exe, model, np_, ctx):
    t0 = time.monotonic_ns()
    out = subprocess.run([exe, model, str(np_), str(ctx)], capture_output=True, text=True, check=True)
    return (int(out.stdout.strip().splitlines()[-1]) - t0) / 1e9


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def idle_cpu_percent(exe, model, np_, ctx, seconds):
    port = free_port()
    proc = start_server(exe, model, np_, ctx, port, {})
    try:
        deadline = time.monotonic() + 600
        while health_status(port) != 200:  # 503 while the warm-up runs
            if proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("vantrel-serve did not become ready")
            time.sleep(0.05)
        time.sleep(1.0)
        hz = os.sysconf("SC_CLK_TCK")
        t0, c0 = time.monotonic(), cpu_ticks(proc.pid)
        time.sleep(seconds)
        t1, c1 = time.monotonic(), cpu_ticks(proc.pid)
        return 100.0 * (c1 - c0) / hz / (t1 - t0)
    finally:
        stop(proc)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("BUILD_DIR", os.path.join(ROOT, "build")))
    ap.add_argument("--model")
    ap.add_argument("--np", type=int, default=4)
    ap.add_argument("-c", type=int, default=2048)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--idle-seconds", type=float, default=10.0)
    a = ap.parse_args()

    serve = os.path.join(a.build, "tools/serve/vantrel-serve")
    load = os.path.join(a.build, "bench/serve/bench-serve-llama-load")
    for exe in (serve, load):
        if not os.access(exe, os.X_OK):
            sys.exit(f"missing {exe}: build the targets vantrel-serve and bench-serve-llama-load")
    model = a.model
    if not model:
        env = dict(os.environ, BUILD_DIR=a.build)
        out = subprocess.run(["bash", os.path.join(ROOT, "scripts/demo-model.sh")], capture_output=True, text=True,
                             check=True, env=env)
        model = out.stdout.strip().splitlines()[-1]

    # One untimed run of each fills the page cache.
    llama_load_s(load, model, a.np, a.c)
    serve_startup_s(serve, model, a.np, a.c)
    serve_times, load_times = [], []
    for _ in range(a.runs):
        load_times.append(llama_load_s(load, model, a.np, a.c))
        serve_times.append(serve_startup_s(serve, model, a.np, a.c))
    s, l = statistics.median(serve_times), statistics.median(load_times)
    print(f"model: {model}  (-np {a.np} -c {a.c})")
    print(f"library load + context (median of {a.runs}): {l * 1000:.0f} ms")
    print(f"vantrel-serve exec to /health 200 (median of {a.runs}): {s * 1000:.0f} ms")
    print(f"ratio: {s / l:.2f} (target: at most 1.5)")
    idle = idle_cpu_percent(serve, model, a.np, a.c, a.idle_seconds)
    print(f"idle CPU over {a.idle_seconds:.0f} s: {idle:.2f}% of one core (target: below 2%)")


if __name__ == "__main__":
    main()
