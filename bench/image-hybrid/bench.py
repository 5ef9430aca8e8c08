#!/usr/bin/env python3
"""Hybrid-prefix reuse and image prefill of vantrel-serve.

1. Hybrid prefix: on a benchmark-size hybrid model (make-fixtures
   --demo-hybrid: qwen35, n_embd 1024, 16 layers, every fourth attention), one
   slot. Request A is one user turn of ~2,000 tokens. Two second requests
   share A's prefix:
     follow-up: A's conversation, an assistant answer and a new user turn
                (shares all of A's prompt, the case the checkpoint at the last
                turn boundary is for);
     question:  the same document with a different question (shares A's
                prompt up to the question).
   Per round an unrelated short request first replaces the slot's cache (and
   its checkpoint), so A always starts from scratch; then A, then the second
   request; the time to first token (first streamed content or reasoning
   event) of the second against A's. Configurations: "control" (no
   ORVEX_HYBRID_PREFIX: no reuse at all on a hybrid model), "checkpoints"
   (ORVEX_HYBRID_PREFIX=1, the default alignment of the checkpoint to prefill
   pieces) and "checkpoints-unaligned" (also ORVEX_HYBRID_PREFIX_ALIGN=0).
   What the figures claim is checked: the server's own lines must show the
   second request assigned with "prefix cached N" and a restore in its batch
   (or, for the control, no reuse), and the greedy 16-token answer of each
   second request must equal the control's (a run from scratch).
2. Image prefill: the dense fixture with the projector fixture; one
   448 x 448 PNG per request; the server's "[mm] ... prefilled in X ms" line
   and the whole request's time to first token, against the same request
   without the image.

Usage: bench/image-hybrid/bench.py [--build DIR] [--rounds N] [--threads N] [--only hybrid|image]
Run it pinned to quiet cores, e.g.
  flock /work/.bench.lock taskset -c 4-7 python3 bench/image-hybrid/bench.py --rounds 5 --threads 4
Everything runs on 127.0.0.1; every process started here is ended here.
"""
import argparse
import base64
import http.client
import json
import os
import re
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from benchlib import free_port, wait_healthy  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CACHE = os.environ.get("VANTREL_DEPS_CACHE") or os.path.join(
    os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "vantrel-deps")


def hybrid_model(build):
    path = os.path.join(CACHE, "models", "demo-hybrid-f16.gguf")
    if not os.path.exists(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        maker = os.path.join(build, "tests", "fixtures", "make-fixtures")
        print("[bench] writing the hybrid benchmark model (once)", file=sys.stderr)
        subprocess.run([maker, "--demo-hybrid", path + ".part", "--threads", "4"], check=True,
                       stdout=subprocess.DEVNULL)
        os.rename(path + ".part", path)
    return path


class server:
    def __init__(self, build, args, env):
        self.port = free_port()
        self.log = tempfile.TemporaryFile(mode="w+")
        full_env = dict(os.environ, ORVEX_SERVE_WARMUP="0", **env)
        self.proc = subprocess.Popen(
            [os.path.join(build, "tools", "serve", "vantrel-serve"), "--host", "127.0.0.1", "--port",
             str(self.port)] + args, stdout=subprocess.DEVNULL, stderr=self.log, env=full_env)
        state = wait_healthy(self.proc, self.port, 300, probe_timeout=1)
        if state == "exited":
            raise RuntimeError("server exited: " + self.text()[-2000:])
        if state is not None:
            raise RuntimeError("server not ready")

    def text(self):
        self.log.seek(0)
        return self.log.read()

    def ttft(self, messages, max_tokens=2):
        """Seconds to the first content event of a streamed chat, and the usage."""
        body = json.dumps({"messages": messages, "max_tokens": max_tokens, "temperature": 0, "stream": True,
                           "stream_options": {"include_usage": True}})
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        t0 = time.perf_counter()
        c.request("POST", "/v1/chat/completions", body, {"Content-Type": "application/json"})
        r = c.getresponse()
        first = None
        usage = None
        for raw in r:
            line = raw.decode().strip()
            if not line.startswith("data: ") or line == "data: [DONE]":
                continue
            ev = json.loads(line[6:])
            if ev.get("usage"):
                usage = ev["usage"]
            elif first is None and ev.get("choices"):
                d = ev["choices"][0]["delta"]
                if d.get("content") or d.get("reasoning_content"):
                    first = time.perf_counter() - t0
        return first, usage

    def answer(self, messages, max_tokens=16, **extra):
        """The greedy answer (reasoning and content) of a plain request."""
        body = json.dumps(dict({"messages": messages, "max_tokens": max_tokens, "temperature": 0}, **extra))
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        c.request("POST", "/v1/chat/completions", body, {"Content-Type": "application/json"})
        m = json.loads(c.getresponse().read())["choices"][0]["message"]
        return (m.get("reasoning_content") or "") + "|" + (m.get("content") or "")

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


WORDS = ("apple river stone cloud green house water light paper table music window garden silver "
         "letter morning yellow bridge summer forest market winter orange doctor mother animal castle "
         "people number").split()


def document(words, seed):
    """About one token per word (common English words of the qwen2 vocabulary)."""
    return " ".join(WORDS[(i * 7 + seed + i // len(WORDS)) % len(WORDS)] for i in range(words))


ASSIGNED = re.compile(r"\[quellix\] slot \d+: assigned request (\d+) \((\d+) (?:prompt tokens|tokens, prefix cached (\d+))\)")
RESTORES = re.compile(r"\[hybrid-prefix\] batch: restores=(\d+)")


def server_reuse(log):
    """Per request id in order: the prefix the scheduler reused (0 when none)."""
    return [(int(m.group(1)), int(m.group(3) or 0)) for m in ASSIGNED.finditer(log)]


def bench_hybrid(build, rounds, threads):
    model = hybrid_model(build)
    prefix = document(2000, 1) + "\n"
    a_msgs = [{"role": "user", "content": prefix + "Question one: what comes first?"}]
    second = {
        "follow-up": a_msgs + [{"role": "assistant", "content": "The apple comes first."},
                               {"role": "user", "content": "And what comes last?"}],
        "question": [{"role": "user", "content": prefix + "Question two, a different one: what comes last?"}],
    }
    configs = (("control", {}),
               ("checkpoints", {"ORVEX_HYBRID_PREFIX": "1"}),
               ("checkpoints-unaligned", {"ORVEX_HYBRID_PREFIX": "1", "ORVEX_HYBRID_PREFIX_ALIGN": "0"}))
    out = {}
    answers = {}
    for label, env in configs:
        srv = server(build, ["-m", model, "-np", "1", "-c", "4096", "-t", str(threads)], env)
        try:
            res = {}
            for name, b_msgs in second.items():
                ta, tb, ratios = [], [], []
                for r in range(rounds + 1):
                    srv.ttft([{"role": "user", "content": document(40, 100 + r)}], 1)  # replaces the slot's cache
                    a, ua = srv.ttft(a_msgs)
                    b, ub = srv.ttft(b_msgs)
                    if r == 0:
                        continue  # the first round warms the caches
                    if ua["prompt_tokens_details"]["cached_tokens"] != 0:
                        raise RuntimeError("request A reused a prefix; the rounds are not independent")
                    ta.append(a)
                    tb.append(b)
                    ratios.append(b / a)
                res[name] = {"ttft_a_ms": round(statistics.median(ta) * 1000, 1),
                             "ttft_b_ms": round(statistics.median(tb) * 1000, 1),
                             "ratio_median": round(statistics.median(ratios), 3), "ratio_max": round(max(ratios), 3),
                             "prompt_a": ua["prompt_tokens"], "prompt_b": ub["prompt_tokens"],
                             "cached_b": ub["prompt_tokens_details"]["cached_tokens"]}
                # The server's side of the last B: what it reused, and whether its batches restored.
                log = srv.text()
                rid, reused = server_reuse(log)[-1]
                tail = log[[m.start() for m in ASSIGNED.finditer(log)][-1]:]
                res[name]["server_prefix_cached"] = reused
                res[name]["server_restored"] = sum(int(x) for x in RESTORES.findall(tail))
                # Greedy answer after a restore (A first, so the checkpoint is there) against the control's.
                srv.ttft([{"role": "user", "content": document(40, 99)}], 1)
                srv.ttft(a_msgs)
                answers[(label, name)] = srv.answer(b_msgs)
                res[name]["answer_equals_control"] = answers[(label, name)] == answers[("control", name)]
                res[name]["answer"] = answers[(label, name)][:80]
            m = re.search(r"first recurrent checkpoint: seq \d+, ([\d.]+) MB, ([\d.]+) ms", srv.text())
            if m:
                res["checkpoint_mb"] = float(m.group(1))
                res["checkpoint_ms"] = float(m.group(2))
            out[label] = res
        finally:
            srv.stop()
    return out


def png(w, h):
    raw = b"".join(b"\x00" + bytes(v for x in range(w) for v in ((x * 5) & 255, (y * 7) & 255, ((x + y) * 3) & 255))
                   for y in range(h))

    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xffffffff)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def bench_image(build, rounds, threads):
    fixtures = os.path.join(build, "fixtures")
    srv = server(build, ["-m", os.path.join(fixtures, "dense.gguf"), "--mmproj", os.path.join(fixtures, "mmproj.gguf"),
                         "-np", "1", "-c", "4096", "-t", str(threads)], {})
    try:
        url = "data:image/png;base64," + base64.b64encode(png(448, 448)).decode()
        with_img = [{"role": "user", "content": [{"type": "text", "text": "Describe the picture."},
                                                 {"type": "image_url", "image_url": {"url": url}}]}]
        text = [{"role": "user", "content": [{"type": "text", "text": "Describe the picture."}]}]
        ti, tt = [], []
        for r in range(rounds + 1):
            a, _ = srv.ttft(with_img)
            b, _ = srv.ttft(text)
            if r:
                ti.append(a)
                tt.append(b)
        mm = [float(x) for x in re.findall(r"\[mm\] slot \d+: 1 images, \d+ tokens / \d+ positions prefilled in ([\d.]+) ms",
                                           srv.text())][1:]
        return {"data_url_chars": len(url), "ttft_image_ms": statistics.median(ti) * 1000,
                "ttft_text_ms": statistics.median(tt) * 1000,
                "mm_prefill_ms_median": statistics.median(mm) if mm else None}
    finally:
        srv.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--only", choices=["hybrid", "image"])
    a = ap.parse_args()
    res = {"threads": a.threads, "rounds": a.rounds, "load_before": os.getloadavg()[0]}
    if a.only != "image":
        res["hybrid_prefix"] = bench_hybrid(a.build, a.rounds, a.threads)
    if a.only != "hybrid":
        res["image_448"] = bench_image(a.build, a.rounds, a.threads)
    res["load_after"] = os.getloadavg()[0]
    if "hybrid_prefix" in res:
        r = res["hybrid_prefix"]["checkpoints"]["follow-up"]["ratio_median"]
        res["target_follow_up_at_most_25_percent"] = {"default": r <= 0.25, "unaligned":
            res["hybrid_prefix"]["checkpoints-unaligned"]["follow-up"]["ratio_median"] <= 0.25}
    print(json.dumps(res, indent=2))


if __name__ == "__main__":
    main()
