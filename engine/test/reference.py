#!/usr/bin/env python3
"""Random RWKV-6 models and states with the official tensor names, and a reference forward pass.

The forward pass here is written from the paper's equations, in float64 with NumPy, and reads
the safetensors files with its own small reader, so the engine's logits can be checked against
an independent computation.

  reference.py model OUT --layers L --dim D --head S --ffn F --mix R --decay RD --vocab V
                         --dtype f32|f16|bf16 --seed N [--drop NAME]... [--reshape NAME=D1xD2...]...
  reference.py state OUT --model MODEL --dtype f32|f16|bf16 --seed N [--transposed]
  reference.py forward MODEL --tokens 1,2,3 [--state STATE] --out LOGITS (float32, little-endian)
"""
import argparse
import json
import struct
import sys

import numpy as np


# --- safetensors ---------------------------------------------------------------------------

def to_bf16_bits(values):
    bits = np.ascontiguousarray(values, dtype=np.float32).view(np.uint32).astype(np.uint64)
    rounded = (bits + 0x7FFF + ((bits >> 16) & 1)) >> 16  # round to nearest, ties to even
    return rounded.astype(np.uint16)


def encode(values, dtype):
    values = np.asarray(values, dtype=np.float32)
    if dtype == "f32":
        return "F32", values.astype("<f4").tobytes()
    if dtype == "f16":
        return "F16", values.astype("<f2").tobytes()
    return "BF16", to_bf16_bits(values).astype("<u2").tobytes()


def write_safetensors(path, tensors, dtype):
    header = {}
    blobs = []
    offset = 0
    for name, values in tensors.items():
        tag, blob = encode(values, dtype)
        header[name] = {"dtype": tag, "shape": list(np.shape(values)),
                        "data_offsets": [offset, offset + len(blob)]}
        blobs.append(blob)
        offset += len(blob)
    header["__metadata__"] = {"format": "pt"}
    text = json.dumps(header).encode()
    text += b" " * (-len(text) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for blob in blobs:
            f.write(blob)


def read_safetensors(path):
    with open(path, "rb") as f:
        data = f.read()
    (length,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + length])
    body = data[8 + length:]
    tensors = {}
    for name, entry in header.items():
        if name == "__metadata__":
            continue
        begin, end = entry["data_offsets"]
        raw = body[begin:end]
        if entry["dtype"] == "F32":
            values = np.frombuffer(raw, dtype="<f4").astype(np.float64)
        elif entry["dtype"] == "F16":
            values = np.frombuffer(raw, dtype="<f2").astype(np.float64)
        elif entry["dtype"] == "BF16":
            bits = np.frombuffer(raw, dtype="<u2").astype(np.uint32) << 16
            values = bits.view(np.float32).astype(np.float64)
        else:
            raise ValueError(f"{name}: dtype {entry['dtype']}")
        tensors[name] = values.reshape(entry["shape"])
    return tensors


# --- random models and states -------------------------------------------------------------

def make_model(args):
    rng = np.random.default_rng(args.seed)
    L, D, S, F, R, RD, V = args.layers, args.dim, args.head, args.ffn, args.mix, args.decay, args.vocab
    H = D // S
    assert H * S == D

    def normal(*shape, scale=1.0):
        return rng.standard_normal(shape) * scale

    def uniform(low, high, *shape):
        return rng.uniform(low, high, shape)

    t = {"emb.weight": normal(V, D)}
    for i in range(L):
        p = f"blocks.{i}."
        if i == 0:
            t[p + "ln0.weight"] = 1 + normal(D, scale=0.1)
            t[p + "ln0.bias"] = normal(D, scale=0.1)
        for ln in ("ln1", "ln2"):
            t[p + ln + ".weight"] = 1 + normal(D, scale=0.1)
            t[p + ln + ".bias"] = normal(D, scale=0.1)
        for m in "xwkvrg":
            t[p + "att.time_maa_" + m] = uniform(0, 1, 1, 1, D)
        t[p + "att.time_maa_w1"] = normal(D, 5 * R, scale=0.5 / np.sqrt(D))
        t[p + "att.time_maa_w2"] = normal(5, R, D, scale=0.1)
        t[p + "att.time_decay"] = uniform(-5, 0.5, 1, 1, D)
        t[p + "att.time_decay_w1"] = normal(D, RD, scale=0.5 / np.sqrt(D))
        t[p + "att.time_decay_w2"] = normal(RD, D, scale=0.1)
        t[p + "att.time_faaaa"] = normal(H, S, scale=0.3)
        for name in ("receptance", "key", "value", "gate"):
            t[p + f"att.{name}.weight"] = normal(D, D, scale=1 / np.sqrt(D))
        # Output projections are small in trained models: each layer adds a little to the stream.
        t[p + "att.output.weight"] = normal(D, D, scale=0.1 / np.sqrt(D))
        t[p + "att.ln_x.weight"] = 1 + normal(D, scale=0.1)
        t[p + "att.ln_x.bias"] = normal(D, scale=0.1)
        t[p + "ffn.time_maa_k"] = uniform(0, 1, 1, 1, D)
        t[p + "ffn.time_maa_r"] = uniform(0, 1, 1, 1, D)
        t[p + "ffn.key.weight"] = normal(F, D, scale=1 / np.sqrt(D))
        t[p + "ffn.receptance.weight"] = normal(D, D, scale=1 / np.sqrt(D))
        t[p + "ffn.value.weight"] = normal(D, F, scale=0.1 / np.sqrt(F))
    t["ln_out.weight"] = 1 + normal(D, scale=0.1)
    t["ln_out.bias"] = normal(D, scale=0.1)
    t["head.weight"] = normal(V, D, scale=3 / np.sqrt(D))
    # Variants for the loader's tests: a tensor left out, or given another shape (the same
    # values when the element count stays, fresh ones otherwise).
    for name in args.drop or []:
        del t[name]
    for item in args.reshape or []:
        name, shape = item.split("=")
        shape = [int(d) for d in shape.split("x")] if shape else []
        if int(np.prod(shape)) == t[name].size:
            t[name] = t[name].reshape(shape)
        else:
            t[name] = normal(*shape, scale=0.1)
    write_safetensors(args.out, t, args.dtype)


def make_state(args):
    model = read_safetensors(args.model)
    rng = np.random.default_rng(args.seed)
    H, S = model["blocks.0.att.time_faaaa"].shape
    L = sum(1 for name in model if name.endswith(".ln1.weight"))
    # Stored as [head][value][key]: element [h][i][j] pairs value channel i with key channel j.
    t = {f"blocks.{i}.att.time_state": 3 * rng.standard_normal((H, S, S)) for i in range(L)}
    if args.transposed:
        t = {name: np.ascontiguousarray(v.transpose(0, 2, 1)) for name, v in t.items()}
    write_safetensors(args.out, t, args.dtype)


# --- the reference forward pass -----------------------------------------------------------

def layer_norm(x, weight, bias, eps=1e-5):
    mean = x.mean(axis=-1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return (x - mean) / np.sqrt(var + eps) * weight + bias


def forward(model_path, tokens, state_path=None):
    m = read_safetensors(model_path)
    V, D = m["emb.weight"].shape
    H, S = m["blocks.0.att.time_faaaa"].shape
    L = sum(1 for name in m if name.endswith(".ln1.weight"))
    R = m["blocks.0.att.time_maa_w1"].shape[1] // 5

    att_shift = np.zeros((L, D))
    ffn_shift = np.zeros((L, D))
    # wkv[l][h] is indexed [key][value].
    wkv = np.zeros((L, H, S, S))
    if state_path:
        st = read_safetensors(state_path)
        for i in range(L):
            wkv[i] = st[f"blocks.{i}.att.time_state"].reshape(H, S, S).transpose(0, 2, 1)

    def v(name):
        return m[name].reshape(-1)

    for token in tokens:
        x = layer_norm(m["emb.weight"][token], v("blocks.0.ln0.weight"), v("blocks.0.ln0.bias"))
        for i in range(L):
            p = f"blocks.{i}."
            # Time mixing with data-dependent token shift (ddlerp).
            xx = layer_norm(x, v(p + "ln1.weight"), v(p + "ln1.bias"))
            sx = att_shift[i] - xx
            att_shift[i] = xx
            base = xx + sx * v(p + "att.time_maa_x")
            low = np.tanh(base @ m[p + "att.time_maa_w1"]).reshape(5, R)
            dyn = np.einsum("ir,ird->id", low, m[p + "att.time_maa_w2"].reshape(5, R, D))
            xw, xk, xv, xr, xg = (xx + sx * (v(p + "att.time_maa_" + c) + dyn[n]) for n, c in enumerate("wkvrg"))
            r = m[p + "att.receptance.weight"] @ xr
            k = m[p + "att.key.weight"] @ xk
            val = m[p + "att.value.weight"] @ xv
            g = m[p + "att.gate.weight"] @ xg
            g = g / (1 + np.exp(-g))
            w = v(p + "att.time_decay") + np.tanh(xw @ m[p + "att.time_decay_w1"]) @ m[p + "att.time_decay_w2"]
            w = np.exp(-np.exp(w))
            r, k, val, w = (a.reshape(H, S) for a in (r, k, val, w))
            u = m[p + "att.time_faaaa"].reshape(H, S)
            kv = k[:, :, None] * val[:, None, :]
            y = np.einsum("hi,hij->hj", r, u[:, :, None] * kv + wkv[i])
            wkv[i] = w[:, :, None] * wkv[i] + kv
            mean = y.mean(axis=1, keepdims=True)
            var = ((y - mean) ** 2).mean(axis=1, keepdims=True)
            y = ((y - mean) / np.sqrt(var + 64e-5)).reshape(D)
            y = y * v(p + "att.ln_x.weight") + v(p + "att.ln_x.bias")
            x = x + m[p + "att.output.weight"] @ (y * g)
            # Channel mixing.
            xx = layer_norm(x, v(p + "ln2.weight"), v(p + "ln2.bias"))
            sx = ffn_shift[i] - xx
            ffn_shift[i] = xx
            xk = xx + sx * v(p + "ffn.time_maa_k")
            xr = xx + sx * v(p + "ffn.time_maa_r")
            kk = np.maximum(m[p + "ffn.key.weight"] @ xk, 0) ** 2
            rr = 1 / (1 + np.exp(-(m[p + "ffn.receptance.weight"] @ xr)))
            x = x + rr * (m[p + "ffn.value.weight"] @ kk)
    x = layer_norm(x, v("ln_out.weight"), v("ln_out.bias"))
    return m["head.weight"] @ x


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("model")
    p.add_argument("out")
    for name in ("layers", "dim", "head", "ffn", "mix", "decay", "vocab", "seed"):
        p.add_argument("--" + name, type=int, required=True)
    p.add_argument("--dtype", choices=["f32", "f16", "bf16"], required=True)
    p.add_argument("--drop", action="append")
    p.add_argument("--reshape", action="append", help="NAME=D1xD2x...")
    p = sub.add_parser("state")
    p.add_argument("out")
    p.add_argument("--model", required=True)
    p.add_argument("--seed", type=int, required=True)
    p.add_argument("--dtype", choices=["f32", "f16", "bf16"], required=True)
    p.add_argument("--transposed", action="store_true")
    p = sub.add_parser("forward")
    p.add_argument("model")
    p.add_argument("--tokens", required=True)
    p.add_argument("--state")
    p.add_argument("--out", required=True)
    args = parser.parse_args()
    if args.command == "model":
        make_model(args)
    elif args.command == "state":
        make_state(args)
    else:
        tokens = [int(t) for t in args.tokens.split(",")]
        logits = forward(args.model, tokens, args.state)
        logits.astype("<f4").tofile(args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
