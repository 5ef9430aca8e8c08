#!/usr/bin/env python3
"""Adds one expert to a mixture-of-experts GGUF model.

    pelloq_grow.py MODEL --add-expert --source-expert ID --output PATH [--domain NAME] [--seed N]

The new expert starts as a copy of expert ID: every per-expert tensor of every
layer (the stacked expert weights "*_exps", their biases and scales, the
router's bias) gets one more slice along the expert axis holding expert ID's
values, and the router weight ("ffn_gate_inp") gets one more row: expert ID's
row with a small random perturbation, so that the router can tell the two
apart and training can pull them in different directions. The expert count in
the metadata goes up by one; --domain is recorded in "pelloq.expert_domains"
(one text per expert, "" where none is known). Everything else is copied as
it stands, quantized tensors byte for byte.

Refused with a message on standard error and exit status 1: a dense model, a
source id out of range, a tensor whose expert axis is not where the model's
layout puts it, a router stored in a quantized type this script cannot
re-encode, grouped expert routing, split and big-endian files.

The output is written beside its final path and renamed into place only when
complete, so a failed run never leaves a half-written model; a run stopped by
SIGINT, SIGTERM or SIGHUP removes what it had written and ends with status
128 + the signal.

Needs numpy (Debian's python3-numpy) and llama.cpp's gguf-py package, looked
for in the folder PELLOQ_GGUF_PY names (pelloq grow passes the one of the
build that made it), beside this script (the build links it there), in the
llama.cpp dependency cache of scripts/deps.sh, then among the installed
packages.
"""
from __future__ import annotations

import argparse
import glob
import os
import signal
import stat
import sys
import tempfile

ROUTER = "ffn_gate_inp"
DOMAINS_KEY = "pelloq.expert_domains"
SYSTEM_PYTHON = "/usr/bin/python3"
REEXEC_MARK = "PELLOQ_GROW_REEXEC"


def fail(message: str) -> "NoReturn":  # type: ignore[name-defined]
    print(f"Error: {message}", file=sys.stderr)
    sys.exit(1)


# ---- what the script needs around it ------------------------------------------------

def import_numpy():
    """numpy, or a re-run under the system interpreter that Debian's
    python3-numpy installs into when this one has none."""
    try:
        import numpy  # noqa: F401
        return numpy
    except ImportError:
        pass
    here = os.path.realpath(sys.executable or "")
    if (os.environ.get(REEXEC_MARK) != "1" and os.access(SYSTEM_PYTHON, os.X_OK)
            and os.path.realpath(SYSTEM_PYTHON) != here):
        os.environ[REEXEC_MARK] = "1"
        os.execv(SYSTEM_PYTHON, [SYSTEM_PYTHON, os.path.abspath(__file__)] + sys.argv[1:])
    fail(f"numpy is not installed for {sys.executable or 'python3'}; "
         "install Debian's python3-numpy (apt-get install python3-numpy)")


def deps_cache_roots() -> list[str]:
    """The llama.cpp source trees of the dependency cache, newest first."""
    root = os.environ.get("VANTREL_DEPS_CACHE")
    if not root:
        cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
        root = os.path.join(cache, "vantrel-deps")
    trees = [d for d in glob.glob(os.path.join(root, "llama-*")) if os.path.isfile(os.path.join(d, ".complete"))]
    trees.sort(key=os.path.getmtime, reverse=True)
    return [os.path.join(d, "src", "gguf-py") for d in trees]


def import_gguf():
    # The package of the build that runs this script (pelloq passes it), then
    # the one beside the script, then the dependency cache's.
    places = [os.environ["PELLOQ_GGUF_PY"]] if os.environ.get("PELLOQ_GGUF_PY") else []
    for script in (os.path.abspath(__file__), os.path.realpath(__file__)):
        places.append(os.path.join(os.path.dirname(script), "gguf-py"))
    places += deps_cache_roots()
    for place in places:
        if os.path.isfile(os.path.join(place, "gguf", "__init__.py")):
            sys.path.insert(0, place)
            break
    try:
        import gguf
        return gguf
    except ImportError as e:
        if e.name and e.name != "gguf":
            fail(f"llama.cpp's gguf-py package needs the Python module '{e.name}' "
                 f"(Debian's python3-{e.name.lower()})")
        fail("llama.cpp's gguf-py package was not found (looked in PELLOQ_GGUF_PY, beside this script and "
             "in the dependency cache); run scripts/deps.sh, or put gguf-py's folder on PYTHONPATH")


# ---- arguments ------------------------------------------------------------------------

class ArgumentParser(argparse.ArgumentParser):
    def error(self, message: str) -> "NoReturn":  # type: ignore[name-defined]
        self.print_usage(sys.stderr)
        fail(message)


def parse_args(argv: list[str]) -> argparse.Namespace:
    p = ArgumentParser(prog="pelloq_grow.py", description="Add one expert to a mixture-of-experts GGUF model.")
    p.add_argument("model", help="the GGUF model to grow")
    p.add_argument("--add-expert", action="store_true", required=True, help="add one expert (the only growth there is)")
    p.add_argument("--source-expert", type=int, required=True, metavar="ID", help="the expert the new one copies")
    p.add_argument("--output", required=True, metavar="PATH", help="where the grown model is written")
    p.add_argument("--domain", default="", metavar="NAME", help="what the new expert is meant for")
    p.add_argument("--seed", type=int, default=0, help="seed of the router row's perturbation")
    return p.parse_args(argv)


# ---- the plan -------------------------------------------------------------------------

def is_per_expert(name: str) -> bool:
    """Tensors with one slice per expert: the stacked expert weights and their
    biases or scales, the router and the router's score bias. Shared experts
    ("shexp") and the shared expert's gate are not per expert."""
    if not name.startswith("blk.") or "shexp" in name:
        return False
    part = name.split(".", 2)[2] if name.count(".") >= 2 else ""
    return "_exps" in part or part.startswith(ROUTER + ".") or part.startswith("exp_probs_b.")


def is_router_weight(name: str) -> bool:
    return is_per_expert(name) and name.endswith("." + ROUTER + ".weight")


def field_value(reader, key: str):
    field = reader.get_field(key)
    return field.contents() if field is not None else None


class Plan:
    def __init__(self, gguf, np, reader, path: str, source: int, domain: str):
        self.gguf, self.np, self.reader = gguf, np, reader
        arch = field_value(reader, gguf.Keys.General.ARCHITECTURE)
        if not isinstance(arch, str) or not arch:
            fail(f"{path} names no architecture (general.architecture); is it a model?")
        self.arch = arch
        split = field_value(reader, gguf.Keys.Split.LLM_KV_SPLIT_COUNT)
        if isinstance(split, int) and split > 1:
            fail(f"{path} is one part of a model split in {split} files; "
                 "merge it first (llama-gguf-split --merge)")
        if reader.byte_order != "I":
            fail(f"{path} is stored in the other byte order; convert it first (gguf-convert-endian)")

        self.count_key = gguf.Keys.LLM.EXPERT_COUNT.format(arch=arch)
        count = field_value(reader, self.count_key)
        if count is None or count == 0:
            fail(f"{path} is a dense model ({arch}, no experts): only a mixture-of-experts model can grow an expert")
        if not isinstance(count, int):
            fail(f"{path} gives its expert count as {count!r}; only one count for every layer can grow")
        self.n_expert = count
        self.count_type = reader.get_field(self.count_key).types[0]
        if not 0 <= source < count:
            fail(f"--source-expert {source} is out of range: the model has {count} experts (0-{count - 1})")
        self.source = source
        groups = field_value(reader, gguf.Keys.LLM.EXPERT_GROUP_COUNT.format(arch=arch))
        if isinstance(groups, int) and groups > 1:
            fail(f"{path} routes its experts in {groups} groups of equal size; one more expert breaks the grouping")

        self.extended = {}  # tensor name -> True for the router weight, False for a plain copy
        for t in reader.tensors:
            if not is_per_expert(t.name):
                continue
            if len(t.data.shape) == 0 or t.data.shape[0] != count:
                fail(f"{t.name} ({t.tensor_type.name}, {list(int(d) for d in t.shape)}) does not keep its "
                     f"{count} experts on its last axis; this layout cannot be extended")
            self.extended[t.name] = is_router_weight(t.name)
            if self.extended[t.name]:
                self.check_router(t)
        if not any(self.extended.values()):
            fail(f"{path} has expert count {count} but no router weight (blk.N.{ROUTER}.weight)")
        if len(self.extended) == sum(self.extended.values()):
            fail(f"{path} has a router but no expert tensors (blk.N.*_exps)")
        self.layers = sorted({int(n.split(".")[1]) for n in self.extended if n.split(".")[1].isdigit()})

        # One domain text per expert: the file's list goes on; one that does
        # not match the expert count is started again.
        old = field_value(reader, DOMAINS_KEY)
        if isinstance(old, list) and len(old) == count:
            self.domains = old + [domain]
        elif domain or old is not None:
            self.domains = [""] * count + [domain]
        else:
            self.domains = None

    def check_router(self, t) -> None:
        """The router row is perturbed through floats: its type must read and
        write back."""
        try:
            self.encode(self.decode(t.data[self.source], t.tensor_type), t.tensor_type)
        except (NotImplementedError, ValueError) as e:
            fail(f"the router weight {t.name} is stored as {t.tensor_type.name}, which this script cannot "
                 f"re-encode ({e}); keep the router in F32, F16, BF16 or a Q4_0/Q8_0-style type")

    def decode(self, row, qtype):
        np, q = self.np, self.gguf.quants
        if qtype == self.gguf.GGMLQuantizationType.F32:
            return np.array(row, dtype=np.float32)
        if qtype == self.gguf.GGMLQuantizationType.F16:
            return np.asarray(row).astype(np.float32)
        return q.dequantize(np.ascontiguousarray(row), qtype).reshape(-1)

    def encode(self, values, qtype):
        np, q = self.np, self.gguf.quants
        if qtype == self.gguf.GGMLQuantizationType.F32:
            return values.astype(np.float32)
        if qtype == self.gguf.GGMLQuantizationType.F16:
            return values.astype(np.float16)
        return q.quantize(values.reshape(1, -1), qtype).reshape(-1)

    def new_slice(self, t, rng):
        src = t.data[self.source]
        if not self.extended[t.name]:
            return src
        values = self.decode(src, t.tensor_type)
        scale = 0.01 * max(float(self.np.std(values)), 1e-3)
        noisy = values + rng.normal(0.0, scale, values.shape).astype(self.np.float32)
        out = self.encode(noisy, t.tensor_type)
        return out.reshape(src.shape).astype(src.dtype, copy=False)


# ---- writing ------------------------------------------------------------------------------

def reader_class(gguf, np):
    class Reader(gguf.GGUFReader):
        """gguf-py's reader, taking its many small views (two for every
        string of a vocabulary) from a plain array over the mapped file
        rather than from the memmap object, which costs several times as
        much per view."""

        _dtypes: dict = {}

        def _get(self, offset, dtype, count=1, override_order=None):
            plain = self.__dict__.get("_plain")
            if plain is None:
                plain = self.__dict__["_plain"] = self.data.view(np.ndarray)
            dt = self._dtypes.get(dtype)
            if dt is None:
                dt = self._dtypes[dtype] = np.dtype(dtype)
            count = int(count)
            arr = plain[offset:offset + dt.itemsize * count].view(dt)[:count]
            order = self.byte_order if override_order is None else override_order
            if order == "S" or (order == "<" and sys.byteorder == "big"):
                arr = arr.view(arr.dtype.newbyteorder(order))
            return arr

    return Reader


def writer_class(gguf):
    class Writer(gguf.GGUFWriter):
        """gguf-py's writer, also writing the empty arrays a model may hold
        (the package refuses them, llama.cpp reads them)."""

        def _pack_val(self, val, vtype, add_vtype, sub_type=None):
            if vtype == gguf.GGUFValueType.ARRAY and sub_type is not None and len(val) == 0:
                head = self._pack("I", vtype) if add_vtype else b""
                return head + self._pack("I", sub_type) + self._pack("Q", 0)
            return super()._pack_val(val, vtype, add_vtype, sub_type)

    return Writer


def write_grown(plan: Plan, out_path: str, seed: int) -> None:
    gguf, np, reader = plan.gguf, plan.np, plan.reader
    folder = os.path.dirname(os.path.abspath(out_path))
    fd, tmp = tempfile.mkstemp(prefix=".grow-", suffix=".gguf.part", dir=folder)
    os.close(fd)
    try:
        writer = writer_class(gguf)(tmp, plan.arch)
        writer.data_alignment = reader.alignment
        for field in reader.fields.values():
            if field.name == gguf.Keys.General.ARCHITECTURE or field.name.startswith("GGUF."):
                continue
            if field.name == DOMAINS_KEY and plan.domains is not None:
                continue
            vtype = field.types[0]
            sub = None
            if vtype == gguf.GGUFValueType.ARRAY:
                # The item type as the file gives it (an empty array has no
                # items to tell it by).
                sub = gguf.GGUFValueType(int(field.parts[3][0]))
            value = field.contents()
            if field.name == plan.count_key:
                value = plan.n_expert + 1
                vtype = plan.count_type
            writer.add_key_value(field.name, value, vtype, sub_type=sub)
        if plan.domains is not None:
            writer.add_key_value(DOMAINS_KEY, plan.domains, gguf.GGUFValueType.ARRAY,
                                 sub_type=gguf.GGUFValueType.STRING)

        for t in reader.tensors:
            shape, nbytes = t.data.shape, t.data.nbytes
            if t.name in plan.extended:
                shape = (shape[0] + 1,) + tuple(shape[1:])
                nbytes = nbytes // plan.n_expert * (plan.n_expert + 1)
            writer.add_tensor_info(t.name, shape, t.data.dtype, nbytes, t.tensor_type)

        writer.write_header_to_file()
        writer.write_kv_data_to_file()
        writer.write_ti_data_to_file()
        rng = np.random.default_rng(seed)
        for t in reader.tensors:
            data = t.data
            if t.name in plan.extended:
                data = np.concatenate([data, plan.new_slice(t, rng)[np.newaxis, ...]], axis=0)
            writer.write_tensor_data(data)
        writer.flush()
        for f in writer.fout or []:
            os.fsync(f.fileno())
        writer.close()
        # mkstemp's file is the owner's alone; the model gets the usual mode.
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(tmp, 0o666 & ~umask)
        os.replace(tmp, out_path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def stop_on_signal(signum, _frame) -> None:
    """A stop (SIGTERM, SIGHUP, Ctrl-C) unwinds like an error, so that the
    partial output is removed, and ends the script with 128 + the signal."""
    raise SystemExit(128 + signum)


def main(argv: list[str]) -> int:
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(sig) is not signal.SIG_IGN:
            signal.signal(sig, stop_on_signal)
    args = parse_args(argv)
    if args.source_expert < 0:
        fail(f"--source-expert {args.source_expert} is out of range: expert ids start at 0")
    try:
        st = os.stat(args.model)
    except OSError as e:
        fail(f"cannot open {args.model}: {e.strerror}")
    if not stat.S_ISREG(st.st_mode):
        fail(f"{args.model} is not a regular file")
    # pelloq grow has the model written to a temporary name beside the output
    # it was given, which it renames over that output once the model checks
    # out: the messages name that output.
    shown = os.environ.get("PELLOQ_GROW_SHOWN_OUTPUT") or args.output
    out_dir = os.path.dirname(os.path.abspath(args.output))
    if not os.path.isdir(out_dir):
        fail(f"cannot write {shown}: no folder {out_dir}")

    np = import_numpy()
    gguf = import_gguf()
    try:
        reader = reader_class(gguf, np)(args.model, "r")
    except Exception as e:  # the reader raises whatever a broken file makes it meet
        fail(f"cannot read {args.model} as a GGUF model: {e}")
    plan = Plan(gguf, np, reader, args.model, args.source_expert, args.domain)
    try:
        write_grown(plan, args.output, args.seed)
    except OSError as e:
        fail(f"cannot write {shown}: {e.strerror or e}")
    domain = f', domain "{args.domain}"' if args.domain else ""
    print(f"Grew {args.model}: {plan.n_expert} -> {plan.n_expert + 1} experts; expert {plan.n_expert} is a copy of "
          f"expert {plan.source}{domain} ({len(plan.extended)} tensors in {len(plan.layers)} layers)", file=sys.stderr)
    print(f"Written: {shown}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
