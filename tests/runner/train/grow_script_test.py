#!/usr/bin/env python3
"""The growth script on small GGUF files made here with gguf-py: what a grown
model holds, and every refusal (exit status 1, a message, no file left).

    grow_script_test.py PATH/TO/pelloq_grow.py   (gguf-py beside it, as the build lays it out)
"""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else ""
sys.path.insert(0, os.path.join(os.path.dirname(SCRIPT), "gguf-py"))

import numpy as np  # noqa: E402
import gguf  # noqa: E402

Q = gguf.GGMLQuantizationType
N_EMBD, N_FF, N_EXPERT = 32, 64, 4


def write_model(path, *, experts=N_EXPERT, router_type=Q.F32, expert_type=Q.F32, extra_kv=None, bad_axis=False,
                layers=2):
    """A qwen3moe-shaped file: per layer a router, three stacked expert
    weights, a shared expert and an attention weight; expert e's values are
    all near e so that slices can be told apart."""
    rng = np.random.default_rng(7)
    w = gguf.GGUFWriter(path, "qwen3moe")
    w.add_uint32("qwen3moe.block_count", layers)
    if experts:
        w.add_uint32("qwen3moe.expert_count", experts)
        w.add_uint32("qwen3moe.expert_used_count", 2)
    for k, v in (extra_kv or {}).items():
        w.add_uint32(k, v)
    w.add_string("general.name", "tiny")

    def add(name, values, qtype=Q.F32):
        values = values.astype(np.float32)
        if qtype == Q.F32:
            w.add_tensor(name, values)
        else:
            w.add_tensor(name, gguf.quants.quantize(values, qtype), raw_dtype=qtype)

    for il in range(layers):
        b = f"blk.{il}."
        add(b + "attn_q.weight", rng.normal(0, 1, (N_EMBD, N_EMBD)))
        if not experts:
            add(b + "ffn_up.weight", rng.normal(0, 1, (N_FF, N_EMBD)))
            continue
        add(b + "ffn_gate_inp.weight", rng.normal(0, 1, (experts, N_EMBD)), router_type)
        add(b + "exp_probs_b.bias", np.arange(experts, dtype=np.float32))
        for t, shape in (("ffn_gate_exps", (N_FF, N_EMBD)), ("ffn_up_exps", (N_FF, N_EMBD)),
                         ("ffn_down_exps", (N_EMBD, N_FF))):
            slices = [e + 0.01 * rng.normal(0, 1, shape) for e in range(experts)]
            stacked = np.stack(slices)
            if bad_axis and t == "ffn_down_exps":
                stacked = np.moveaxis(stacked, 0, -1)  # experts on the wrong axis
            add(b + t + ".weight", stacked, expert_type)
        add(b + "ffn_up_shexp.weight", rng.normal(0, 1, (N_FF, N_EMBD)))
        add(b + "ffn_gate_inp_shexp.weight", rng.normal(0, 1, (N_EMBD,)))
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()


def grow(*args, timeout=60):
    return subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)


def tensors(path):
    return {t.name: t for t in gguf.GGUFReader(path).tensors}


def value(path, key):
    f = gguf.GGUFReader(path).get_field(key)
    return f.contents() if f is not None else None


class Grow(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def assert_refused(self, r, text):
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn(text, r.stderr)
        self.assertNotIn("Traceback", r.stderr)
        left = [f for f in os.listdir(self.dir) if f.startswith(".grow-") or f == "out.gguf"]
        self.assertEqual(left, [], "nothing half-written stays behind")

    def test_new_expert_copies_the_source(self):
        src = self.path("m.gguf")
        write_model(src)
        out = self.path("out.gguf")
        r = grow(src, "--add-expert", "--source-expert", "2", "--output", out, "--domain", "law & order")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("4 -> 5 experts", r.stderr)
        self.assertEqual(value(out, "qwen3moe.expert_count"), 5)
        self.assertEqual(value(out, "qwen3moe.expert_used_count"), 2)
        self.assertEqual(value(out, "general.name"), "tiny")
        self.assertEqual(value(out, "pelloq.expert_domains"), ["", "", "", "", "law & order"])
        before, after = tensors(src), tensors(out)
        self.assertEqual(sorted(before), sorted(after))
        for name, t in after.items():
            old = np.asarray(before[name].data)
            new = np.asarray(t.data)
            if "_exps" in name or name.endswith("exp_probs_b.bias"):
                self.assertEqual(new.shape, (5,) + old.shape[1:], name)
                np.testing.assert_array_equal(new[:4], old, name)
                np.testing.assert_array_equal(new[4], old[2], name)
            elif name.endswith("ffn_gate_inp.weight"):
                self.assertEqual(new.shape, (5, N_EMBD), name)
                np.testing.assert_array_equal(new[:4], old, name)
                diff = np.abs(new[4] - old[2])
                self.assertGreater(diff.max(), 0, "the router row is perturbed")
                self.assertLess(diff.max(), 0.1 * np.std(old[2]), "by a little")
            else:
                np.testing.assert_array_equal(new, old, name)   # shared expert, attention: untouched

        # Grown again: the count and the domains go on.
        out2 = self.path("out2.gguf")
        r = grow(out, "--add-expert", "--source-expert", "4", "--output", out2)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(value(out2, "qwen3moe.expert_count"), 6)
        self.assertEqual(value(out2, "pelloq.expert_domains"), ["", "", "", "", "law & order", ""])
        np.testing.assert_array_equal(np.asarray(tensors(out2)["blk.1.ffn_up_exps.weight"].data)[5],
                                      np.asarray(tensors(src)["blk.1.ffn_up_exps.weight"].data)[2])

    def test_quantized_experts_and_router(self):
        # Q8_0 experts are copied byte for byte; a Q8_0 router is re-encoded.
        src = self.path("q.gguf")
        write_model(src, router_type=Q.Q8_0, expert_type=Q.Q8_0)
        out = self.path("out.gguf")
        r = grow(src, "--add-expert", "--source-expert", "0", "--output", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        before, after = tensors(src), tensors(out)
        up_old = np.asarray(before["blk.0.ffn_up_exps.weight"].data)
        up_new = np.asarray(after["blk.0.ffn_up_exps.weight"].data)
        self.assertEqual(after["blk.0.ffn_up_exps.weight"].tensor_type, Q.Q8_0)
        np.testing.assert_array_equal(up_new[4], up_old[0])
        router = after["blk.0.ffn_gate_inp.weight"]
        self.assertEqual(router.tensor_type, Q.Q8_0)
        self.assertEqual(list(router.shape), [N_EMBD, 5])
        self.assertIsNone(value(out, "pelloq.expert_domains"))   # no --domain, none before

    def test_refusals(self):
        def model(**kw):
            return lambda path: write_model(path, **kw)

        one = ["--add-expert", "--source-expert", "1"]
        cases = [
            # (how the model is made, arguments after the model, text of the message)
            (model(experts=0), one, "is a dense model"),
            (model(), ["--add-expert", "--source-expert", "4"],
             "--source-expert 4 is out of range: the model has 4 experts (0-3)"),
            (model(), ["--add-expert", "--source-expert", "-1"], "--source-expert -1 is out of range"),
            (model(), ["--source-expert", "1"], "--add-expert"),
            (model(), ["--add-expert"], "--source-expert"),
            (model(), ["--add-expert", "--source-expert", "x"], "invalid int value"),
            (iq_router_model, one, "cannot re-encode"),
            (model(bad_axis=True), one, "cannot be extended"),
            (model(extra_kv={"qwen3moe.expert_group_count": 2}), one, "routes its experts in 2 groups"),
            (model(extra_kv={"split.count": 2}), one, "split in 2 files"),
        ]
        for make, args, text in cases:
            with self.subTest(args=args, text=text):
                src = self.path("m.gguf")
                make(src)
                self.assert_refused(grow(src, *args, "--output", self.path("out.gguf")), text)

        os.mkfifo(self.path("fifo.gguf"))
        for path, text in ((self.path("fifo.gguf"), "is not a regular file"), (self.dir, "is not a regular file"),
                           (self.path("none.gguf"), "cannot open"), (SCRIPT, "cannot read")):
            with self.subTest(model=path):
                self.assert_refused(grow(path, *one, "--output", self.path("out.gguf"), timeout=20), text)
        write_model(self.path("m.gguf"))
        self.assert_refused(grow(self.path("m.gguf"), *one, "--output", self.path("no/such/folder/out.gguf")),
                            "cannot write")


def iq_router_model(path):
    """A router stored as IQ2_XXS, which gguf-py cannot encode: its bytes are
    made up (a row of 256 values is one block)."""
    rng = np.random.default_rng(1)
    n_embd = 256
    w = gguf.GGUFWriter(path, "qwen3moe")
    w.add_uint32("qwen3moe.block_count", 1)
    w.add_uint32("qwen3moe.expert_count", N_EXPERT)
    block, size = gguf.GGML_QUANT_SIZES[Q.IQ2_XXS]
    w.add_tensor("blk.0.ffn_gate_inp.weight",
                 rng.integers(0, 255, (N_EXPERT, n_embd // block * size), dtype=np.uint8), raw_dtype=Q.IQ2_XXS)
    w.add_tensor("blk.0.ffn_up_exps.weight", rng.normal(0, 1, (N_EXPERT, 8, n_embd)).astype(np.float32))
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()


if __name__ == "__main__":
    unittest.main()
