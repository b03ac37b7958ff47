#!/usr/bin/env python3
"""Random RWKV-6 and RWKV-7 models and states with the official tensor names, and a reference
forward pass for each generation.

The forward passes here are written from the papers' equations ("Eagle and Finch", arXiv
2404.05892; "RWKV-7 'Goose' with Expressive Dynamic State Evolution", arXiv 2503.14456), in
float64 with NumPy, and read the safetensors files with their own small reader, so the engine's
logits can be checked against an independent computation. The generation of a file is told by
its tensors, as the engine tells it: RWKV-7 has blocks.0.att.r_k.

  reference.py model OUT --layers L --dim D --head S --ffn F --mix R --decay RD --vocab V
                         --dtype f32|f16|bf16 --seed N [--drop NAME]... [--reshape NAME=D1xD2...]...
  reference.py model OUT --version 7 --layers L --dim D --head S --ffn F --ranks RW,RA,RV,RG
                         --vocab V --dtype f32|f16|bf16 --seed N [--drop NAME]... [--reshape ...]...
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

    def normal(*shape, scale=1.0):
        return rng.standard_normal(shape) * scale

    def uniform(low, high, *shape):
        return rng.uniform(low, high, shape)

    t = v7_tensors(args, normal, uniform) if args.version == 7 else v6_tensors(args, normal, uniform)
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
    # A model that answers one token above all others, whatever came before: the last norm's
    # first channel gets a large bias, which only that token's head row reads.
    if args.favour is not None:
        t["ln_out.bias"][:] = 0
        t["ln_out.bias"][0] = 20
        t["head.weight"][args.favour] = 0
        t["head.weight"][args.favour][0] = 5
    write_safetensors(args.out, t, args.dtype)


def common_tensors(t, args, normal):
    """The embedding, the norms and the head, which both generations share."""
    L, D, V = args.layers, args.dim, args.vocab
    t["emb.weight"] = normal(V, D)
    t["blocks.0.ln0.weight"] = 1 + normal(D, scale=0.1)
    t["blocks.0.ln0.bias"] = normal(D, scale=0.1)
    for i in range(L):
        for ln in ("ln1", "ln2"):
            t[f"blocks.{i}.{ln}.weight"] = 1 + normal(D, scale=0.1)
            t[f"blocks.{i}.{ln}.bias"] = normal(D, scale=0.1)
    t["ln_out.weight"] = 1 + normal(D, scale=0.1)
    t["ln_out.bias"] = normal(D, scale=0.1)


def v7_tensors(args, normal, uniform):
    L, D, S, F, V = args.layers, args.dim, args.head, args.ffn, args.vocab
    RW, RA, RV, RG = (int(r) for r in args.ranks.split(","))
    H = D // S
    assert H * S == D
    t = {}
    common_tensors(t, args, normal)
    for i in range(L):
        p = f"blocks.{i}.att."
        for m in "rwkvag":
            t[p + "x_" + m] = uniform(0, 1, 1, 1, D)
        # Decay logits around the trained models' range; the low-rank parts move them per token.
        t[p + "w0"] = uniform(-3, 2, 1, 1, D)
        t[p + "w1"] = normal(D, RW, scale=0.5 / np.sqrt(D))
        t[p + "w2"] = normal(RW, D, scale=0.3)
        t[p + "a0"] = normal(1, 1, D, scale=0.5)
        t[p + "a1"] = normal(D, RA, scale=0.5 / np.sqrt(D))
        t[p + "a2"] = normal(RA, D, scale=0.3)
        if i > 0:
            t[p + "v0"] = normal(1, 1, D, scale=0.5)
            t[p + "v1"] = normal(D, RV, scale=0.5 / np.sqrt(D))
            t[p + "v2"] = normal(RV, D, scale=0.3)
        t[p + "g1"] = normal(D, RG, scale=1 / np.sqrt(D))
        t[p + "g2"] = normal(RG, D, scale=0.3)
        t[p + "k_k"] = uniform(0.5, 1.5, 1, 1, D)
        t[p + "k_a"] = uniform(0, 1, 1, 1, D)
        t[p + "r_k"] = normal(H, S, scale=0.3)
        for name in ("receptance", "key", "value"):
            t[p + f"{name}.weight"] = normal(D, D, scale=1 / np.sqrt(D))
        t[p + "output.weight"] = normal(D, D, scale=0.1 / np.sqrt(D))
        t[p + "ln_x.weight"] = 1 + normal(D, scale=0.1)
        t[p + "ln_x.bias"] = normal(D, scale=0.1)
        q = f"blocks.{i}.ffn."
        t[q + "x_k"] = uniform(0, 1, 1, 1, D)
        t[q + "key.weight"] = normal(F, D, scale=1 / np.sqrt(D))
        t[q + "value.weight"] = normal(D, F, scale=0.1 / np.sqrt(F))
    t["head.weight"] = normal(V, D, scale=3 / np.sqrt(D))
    return t


def v6_tensors(args, normal, uniform):
    L, D, S, F, R, RD, V = args.layers, args.dim, args.head, args.ffn, args.mix, args.decay, args.vocab
    H = D // S
    assert H * S == D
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
    return t


def make_state(args):
    model = read_safetensors(args.model)
    rng = np.random.default_rng(args.seed)
    H, S = model["blocks.0.att.r_k" if "blocks.0.att.r_k" in model else "blocks.0.att.time_faaaa"].shape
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
    if "blocks.0.att.r_k" in m:
        return forward_v7(m, tokens, state_path)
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


def sigmoid(x):
    return 1 / (1 + np.exp(-x))


def forward_v7(m, tokens, state_path=None):
    """RWKV-7 as the paper writes it: the state of a head is S[value][key], updated per token by
    the generalized delta rule S = S (diag(w) - kappa^T (a * kappa)) + v^T k~, read as S r^T."""
    V, D = m["emb.weight"].shape
    H, S = m["blocks.0.att.r_k"].shape
    L = sum(1 for name in m if name.endswith(".ln1.weight"))

    att_shift = np.zeros((L, D))
    ffn_shift = np.zeros((L, D))
    state = np.zeros((L, H, S, S))  # [layer][head][value][key]
    if state_path:
        st = read_safetensors(state_path)
        for i in range(L):
            state[i] = st[f"blocks.{i}.att.time_state"].reshape(H, S, S)

    def v(name):
        return m[name].reshape(-1)

    def heads(a):
        return a.reshape(H, S)

    for token in tokens:
        x = layer_norm(m["emb.weight"][token], v("blocks.0.ln0.weight"), v("blocks.0.ln0.bias"))
        v_first = None
        for i in range(L):
            p = f"blocks.{i}.att."
            xx = layer_norm(x, v(f"blocks.{i}.ln1.weight"), v(f"blocks.{i}.ln1.bias"))
            shifted = att_shift[i].copy()
            att_shift[i] = xx
            # Token shift: a fixed interpolation towards the previous token per projection.
            xr, xw, xk, xv, xa, xg = (xx + (shifted - xx) * v(p + "x_" + c) for c in "rwkvag")
            r = m[p + "receptance.weight"] @ xr
            k = m[p + "key.weight"] @ xk
            val = m[p + "value.weight"] @ xv
            # Decay in (exp(-e^-0.5), 1): w = exp(-e^-0.5 * sigmoid(w0 + tanh(xw W1) W2)).
            d = v(p + "w0") + np.tanh(xw @ m[p + "w1"]) @ m[p + "w2"]
            w = np.exp(-np.exp(-0.5) * sigmoid(d))
            # In-context learning rate.
            a = sigmoid(v(p + "a0") + (xa @ m[p + "a1"]) @ m[p + "a2"])
            g = sigmoid(xg @ m[p + "g1"]) @ m[p + "g2"]
            # Removal key: k times k_k, of unit length per head.
            kappa = heads(k * v(p + "k_k"))
            kappa = kappa / np.maximum(np.linalg.norm(kappa, axis=1, keepdims=True), 1e-12)
            # Replacement key: k scaled between 1 and a per channel by k_a.
            k = k * (1 + (a - 1) * v(p + "k_a"))
            # Value residual: later layers mix in the first layer's value.
            if i == 0:
                v_first = val
            else:
                nu = sigmoid(v(p + "v0") + (xv @ m[p + "v1"]) @ m[p + "v2"])
                val = val + (v_first - val) * nu
            r, k, val, w, a = (heads(t) for t in (r, k, val, w, a))
            s = state[i]
            removed = np.einsum("hvk,hk->hv", s, kappa)  # S kappa^T
            s = s * w[:, None, :] - removed[:, :, None] * (a * kappa)[:, None, :] + val[:, :, None] * k[:, None, :]
            state[i] = s
            y = np.einsum("hvk,hk->hv", s, r)
            mean = y.mean(axis=1, keepdims=True)
            var = ((y - mean) ** 2).mean(axis=1, keepdims=True)
            y = ((y - mean) / np.sqrt(var + 64e-5)).reshape(D)
            y = y * v(p + "ln_x.weight") + v(p + "ln_x.bias")
            # Bonus: how much r matches k~ (weighted by r_k) per head, times that head's value.
            bonus = (r * k * m[p + "r_k"].reshape(H, S)).sum(axis=1, keepdims=True) * val
            y = y + bonus.reshape(D)
            x = x + m[p + "output.weight"] @ (y * g)
            # Channel mixing: relu squared, no receptance.
            q = f"blocks.{i}.ffn."
            xx = layer_norm(x, v(f"blocks.{i}.ln2.weight"), v(f"blocks.{i}.ln2.bias"))
            xk = xx + (ffn_shift[i] - xx) * v(q + "x_k")
            ffn_shift[i] = xx
            x = x + m[q + "value.weight"] @ (np.maximum(m[q + "key.weight"] @ xk, 0) ** 2)
    x = layer_norm(x, v("ln_out.weight"), v("ln_out.bias"))
    return m["head.weight"] @ x


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("model")
    p.add_argument("out")
    for name in ("layers", "dim", "head", "ffn", "vocab", "seed"):
        p.add_argument("--" + name, type=int, required=True)
    p.add_argument("--version", type=int, choices=[6, 7], default=6)
    p.add_argument("--mix", type=int, help="RWKV-6: rank of the token-shift mixes")
    p.add_argument("--decay", type=int, help="RWKV-6: rank of the dynamic decay")
    p.add_argument("--ranks", help="RWKV-7: ranks of the decay, a, value and gate parts, RW,RA,RV,RG")
    p.add_argument("--dtype", choices=["f32", "f16", "bf16"], required=True)
    p.add_argument("--drop", action="append")
    p.add_argument("--reshape", action="append", help="NAME=D1xD2x...")
    p.add_argument("--favour", type=int, help="a token the model chooses above all others")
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
        if (args.version == 7) != (args.ranks is not None) or (args.version == 6) != (args.mix is not None):
            parser.error("RWKV-6 wants --mix and --decay, RWKV-7 wants --ranks")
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
