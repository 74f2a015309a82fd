#!/usr/bin/env python3
"""Makes whisper.cpp model files for the voice tests out of weights that ship in Python packages.

    convert.py whisper MODEL_DIR OUT   a CTranslate2 Whisper model folder (model.bin, vocabulary.txt)
    convert.py silero SAFETENSORS OUT  the Silero voice-activity model as safetensors

Only numpy is needed. The layouts are whisper.cpp's own ggml files: a header of hyper-parameters,
the mel filter bank and the vocabulary (speech model), then each tensor as dimensions (innermost
first), name, type (0 float32, 1 float16) and data.
"""
import json
import struct
import sys

import numpy as np

GGML_MAGIC = 0x67676D6C


def write_tensor(out, name, data, ftype):
    data = np.ascontiguousarray(data, dtype=np.float16 if ftype == 1 else np.float32)
    encoded = name.encode("utf-8")
    out.write(struct.pack("<iii", data.ndim, len(encoded), ftype))
    for size in reversed(data.shape):
        out.write(struct.pack("<i", size))
    out.write(encoded)
    data.tofile(out)


# ------------------------------------------------------------------------------------ Whisper
def read_ctranslate2(path):
    """The variables of a CTranslate2 model file (binary version 6) by name, with its aliases."""
    data = open(path, "rb").read()
    pos = 0

    def take(fmt):
        nonlocal pos
        values = struct.unpack_from("<" + fmt, data, pos)
        pos += struct.calcsize("<" + fmt)
        return values

    def text():
        nonlocal pos
        (n,) = take("H")
        value = data[pos:pos + n].rstrip(b"\0").decode("utf-8")
        pos += n
        return value

    (version,) = take("I")
    if version < 4:
        raise SystemExit(f"{path}: CTranslate2 model version {version} is too old")
    spec = text()
    take("I")  # spec revision
    if spec != "WhisperSpec":
        raise SystemExit(f"{path}: not a Whisper model ({spec})")
    types = {0: np.float32, 1: np.int8, 2: np.int16, 3: np.int32, 4: np.float16}
    variables = {}
    (count,) = take("I")
    for _ in range(count):
        name = text()
        (rank,) = take("B")
        dims = take("I" * rank)
        type_id, size = take("BI")
        dtype = np.dtype(types[type_id])
        variables[name] = np.frombuffer(data, dtype=dtype, count=size // dtype.itemsize, offset=pos).reshape(dims)
        pos += size
    (count,) = take("I")
    for _ in range(count):
        alias, target = text(), text()
        variables[alias] = variables[target]
    return variables


def mel_filters(sample_rate=16000, n_fft=400, n_mels=80):
    """The Slaney-style mel filter bank (area-normalised triangles) that Whisper was trained with."""
    f_sp, min_log_hz = 200.0 / 3, 1000.0
    min_log_mel, logstep = min_log_hz / f_sp, np.log(6.4) / 27.0

    def hz_to_mel(f):
        return f / f_sp if f < min_log_hz else min_log_mel + np.log(f / min_log_hz) / logstep

    def mel_to_hz(m):
        return np.where(m >= min_log_mel, min_log_hz * np.exp(logstep * (m - min_log_mel)), f_sp * m)

    fft_freqs = np.linspace(0, sample_rate / 2, 1 + n_fft // 2)
    mel_f = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(sample_rate / 2), n_mels + 2))
    fdiff = np.diff(mel_f)
    ramps = np.subtract.outer(mel_f, fft_freqs)
    weights = np.zeros((n_mels, len(fft_freqs)))
    for i in range(n_mels):
        weights[i] = np.maximum(0, np.minimum(-ramps[i] / fdiff[i], ramps[i + 2] / fdiff[i + 1]))
    weights *= (2.0 / (mel_f[2:n_mels + 2] - mel_f[:n_mels]))[:, None]
    return weights.astype(np.float32)


def byte_decoder():
    """GPT-2's map from the printable characters of its vocabulary back to bytes."""
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + list(range(ord("®"), ord("ÿ") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {chr(c): b for b, c in zip(bs, cs)}


def convert_whisper(model_dir, out_path):
    v = read_ctranslate2(f"{model_dir}/model.bin")
    vocabulary = open(f"{model_dir}/vocabulary.txt", encoding="utf-8").read().split("\n")
    if vocabulary and vocabulary[-1] == "":
        vocabulary.pop()
    decode = byte_decoder()
    # The byte-level tokens end where the special tokens begin; whisper.cpp names those itself.
    tokens = []
    for token in vocabulary:
        if token.startswith("<|") and token.endswith("|>"):
            break
        tokens.append(bytes(decode[c] for c in token))

    def heads(prefix):
        return int(np.asarray(v[f"{prefix}/num_heads"]).item())

    def layers(prefix):
        n = 0
        while f"{prefix}/layer_{n}/ffn/linear_0/weight" in v:
            n += 1
        return n

    embed = v["decoder/embeddings/weight"]
    state = embed.shape[1]
    hparams = [
        embed.shape[0],                                   # n_vocab
        v["encoder/position_encodings/encodings"].shape[0],  # n_audio_ctx
        state, heads("encoder"), layers("encoder"),
        v["decoder/position_encodings/encodings"].shape[0],  # n_text_ctx
        state, heads("decoder"), layers("decoder"),
        v["encoder/conv1/weight"].shape[1],               # n_mels
        1,                                                # float16 weights
    ]

    tensors = []  # (name, data, ftype)

    def matrix(name, data):
        tensors.append((name, data, 1))

    def vector(name, data):
        tensors.append((name, data, 0))

    def norm(dst, src):
        vector(f"{dst}.weight", v[f"{src}/gamma"])
        vector(f"{dst}.bias", v[f"{src}/beta"])

    def linear(dst, src):
        matrix(f"{dst}.weight", v[f"{src}/weight"])
        vector(f"{dst}.bias", v[f"{src}/bias"])

    def split(dst, names, src):
        """A fused projection: its rows are the named projections in order; keys have no bias."""
        weights = np.split(v[f"{src}/weight"], len(names))
        biases = np.split(v[f"{src}/bias"], len(names))
        for name, w, b in zip(names, weights, biases):
            matrix(f"{dst}.{name}.weight", w)
            if name != "key":
                vector(f"{dst}.{name}.bias", b)

    def ffn(dst, src):
        norm(f"{dst}.mlp_ln", f"{src}/ffn/layer_norm")
        linear(f"{dst}.mlp.0", f"{src}/ffn/linear_0")
        linear(f"{dst}.mlp.2", f"{src}/ffn/linear_1")

    vector("encoder.positional_embedding", v["encoder/position_encodings/encodings"])
    for conv in ("conv1", "conv2"):
        matrix(f"encoder.{conv}.weight", v[f"encoder/{conv}/weight"])
        vector(f"encoder.{conv}.bias", np.asarray(v[f"encoder/{conv}/bias"]).reshape(-1, 1))
    for i in range(hparams[4]):
        src, dst = f"encoder/layer_{i}", f"encoder.blocks.{i}"
        norm(f"{dst}.attn_ln", f"{src}/self_attention/layer_norm")
        split(f"{dst}.attn", ("query", "key", "value"), f"{src}/self_attention/linear_0")
        linear(f"{dst}.attn.out", f"{src}/self_attention/linear_1")
        ffn(dst, src)
    norm("encoder.ln_post", "encoder/layer_norm")

    vector("decoder.positional_embedding", v["decoder/position_encodings/encodings"])
    matrix("decoder.token_embedding.weight", embed)
    for i in range(hparams[8]):
        src, dst = f"decoder/layer_{i}", f"decoder.blocks.{i}"
        norm(f"{dst}.attn_ln", f"{src}/self_attention/layer_norm")
        split(f"{dst}.attn", ("query", "key", "value"), f"{src}/self_attention/linear_0")
        linear(f"{dst}.attn.out", f"{src}/self_attention/linear_1")
        norm(f"{dst}.cross_attn_ln", f"{src}/attention/layer_norm")
        linear(f"{dst}.cross_attn.query", f"{src}/attention/linear_0")
        split(f"{dst}.cross_attn", ("key", "value"), f"{src}/attention/linear_1")
        linear(f"{dst}.cross_attn.out", f"{src}/attention/linear_2")
        ffn(dst, src)
    norm("decoder.ln", "decoder/layer_norm")

    filters = mel_filters(n_mels=hparams[9])
    with open(out_path, "wb") as out:
        out.write(struct.pack("<i", GGML_MAGIC))
        out.write(struct.pack("<" + "i" * len(hparams), *hparams))
        out.write(struct.pack("<ii", *filters.shape))
        filters.tofile(out)
        out.write(struct.pack("<i", len(tokens)))
        for token in tokens:
            out.write(struct.pack("<i", len(token)))
            out.write(token)
        for name, data, ftype in tensors:
            write_tensor(out, name, data, ftype)


# ------------------------------------------------------------------------------------ Silero
def read_safetensors(path):
    data = open(path, "rb").read()
    (n,) = struct.unpack_from("<Q", data, 0)
    header = json.loads(data[8:8 + n])
    types = {"F32": np.float32, "F16": np.float16}
    out = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        begin, end = info["data_offsets"]
        out[name] = np.frombuffer(data[8 + n + begin:8 + n + end], dtype=types[info["dtype"]]).reshape(info["shape"])
    return out


def convert_silero(path, out_path, version=(6, 3, 0)):
    w = read_safetensors(path)
    with open(out_path, "wb") as out:
        out.write(struct.pack("<i", GGML_MAGIC))
        kind = b"silero-16k"
        out.write(struct.pack("<i", len(kind)) + kind)
        out.write(struct.pack("<iii", *version))
        out.write(struct.pack("<ii", 512, 64))  # window, context
        ins, outs = [129, 128, 64, 64], [128, 64, 64, 128]
        out.write(struct.pack("<i", len(ins)))
        for a, b in zip(ins, outs):
            out.write(struct.pack("<iii", a, b, 3))
        out.write(struct.pack("<iiii", 128, 128, 128, 1))  # LSTM in/hidden, final conv in/out
        for i in range(4):
            write_tensor(out, f"_model.encoder.{i}.reparam_conv.weight", w[f"conv{i + 1}.weight"], 1)
            write_tensor(out, f"_model.encoder.{i}.reparam_conv.bias", w[f"conv{i + 1}.bias"], 0)
        for part in ("weight_ih", "weight_hh", "bias_ih", "bias_hh"):
            write_tensor(out, f"_model.decoder.rnn.{part}", w[f"lstm_cell.{part}"], 0)
        write_tensor(out, "_model.decoder.decoder.2.weight", np.squeeze(w["final_conv.weight"]), 1)
        write_tensor(out, "_model.decoder.decoder.2.bias", w["final_conv.bias"], 0)
        write_tensor(out, "_model.stft.forward_basis_buffer", w["stft_conv.weight"], 1)


if __name__ == "__main__":
    if len(sys.argv) != 4 or sys.argv[1] not in ("whisper", "silero"):
        raise SystemExit(__doc__)
    (convert_whisper if sys.argv[1] == "whisper" else convert_silero)(sys.argv[2], sys.argv[3])
