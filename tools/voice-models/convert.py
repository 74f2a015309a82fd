#!/usr/bin/env python3
"""Makes whisper.cpp model files for the voice tests out of their publishers' weights.

    convert.py whisper MODEL_DIR OUT   a Hugging Face Whisper model folder (model.safetensors,
                                       config.json, vocab.json), as its publisher puts it on the hub
    convert.py silero SAFETENSORS OUT  the Silero voice-activity model as safetensors (its makers'
                                       PyPI wheel carries it)

Only numpy is needed. The layouts are whisper.cpp's own ggml files: a header of hyper-parameters,
the mel filter bank and the vocabulary (speech model), then each tensor as dimensions (innermost
first), name, type (0 float32, 1 float16) and data.
"""
import json
import struct
import sys

import numpy as np

GGML_MAGIC = 0x67676D6C


def read_safetensors(path):
    """The tensors of a safetensors file by name (float32 and float16 ones)."""
    data = open(path, "rb").read()
    (n,) = struct.unpack_from("<Q", data, 0)
    header = json.loads(data[8:8 + n])
    types = {"F32": np.float32, "F16": np.float16}
    out = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        if info["dtype"] not in types:
            raise SystemExit(f"{path}: {name} is {info['dtype']}, not float32 or float16")
        dtype = np.dtype(types[info["dtype"]])
        begin, end = info["data_offsets"]
        out[name] = np.frombuffer(data, dtype=dtype, count=(end - begin) // dtype.itemsize,
                                  offset=8 + n + begin).reshape(info["shape"])
    return out


def write_tensor(out, name, data, ftype):
    data = np.ascontiguousarray(data, dtype=np.float16 if ftype == 1 else np.float32)
    encoded = name.encode("utf-8")
    out.write(struct.pack("<iii", data.ndim, len(encoded), ftype))
    for size in reversed(data.shape):
        out.write(struct.pack("<i", size))
    out.write(encoded)
    data.tofile(out)


# ------------------------------------------------------------------------------------ Whisper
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
    """A Hugging Face Whisper model folder: model.safetensors, config.json and vocab.json."""
    path = f"{model_dir}/model.safetensors"
    w = read_safetensors(path)
    config = json.load(open(f"{model_dir}/config.json", encoding="utf-8"))
    vocab = json.load(open(f"{model_dir}/vocab.json", encoding="utf-8"))
    # The byte-level tokens and "<|endoftext|>" after them; whisper.cpp names the special tokens that
    # follow it itself.
    if "<|endoftext|>" not in vocab:
        raise SystemExit(f"{model_dir}/vocab.json: no <|endoftext|> token")
    by_id = {i: token for token, i in vocab.items()}
    missing = [i for i in range(vocab["<|endoftext|>"] + 1) if i not in by_id]
    if missing:
        raise SystemExit(f"{model_dir}/vocab.json: no token with id {missing[0]}")
    decode = byte_decoder()
    tokens = [bytes(decode[c] for c in by_id[i]) for i in range(vocab["<|endoftext|>"] + 1)]

    used = set()

    def take(name):
        if name not in w:
            raise SystemExit(f"{path}: no tensor {name}")
        used.add(name)
        return w[name]

    def layers(prefix):
        n = 0
        while f"{prefix}.layers.{n}.fc1.weight" in w:
            n += 1
        return n

    embed = take("model.decoder.embed_tokens.weight")
    # The output projection is the token embedding: whisper.cpp holds no other.
    if "proj_out.weight" in w:
        if not np.array_equal(take("proj_out.weight"), embed):
            raise SystemExit(f"{path}: proj_out.weight is not the token embedding")
    state = embed.shape[1]
    hparams = [
        embed.shape[0],                                          # n_vocab
        w["model.encoder.embed_positions.weight"].shape[0],      # n_audio_ctx
        state, config["encoder_attention_heads"], layers("model.encoder"),
        w["model.decoder.embed_positions.weight"].shape[0],      # n_text_ctx
        state, config["decoder_attention_heads"], layers("model.decoder"),
        w["model.encoder.conv1.weight"].shape[1],                # n_mels
        1,                                                       # float16 weights
    ]

    tensors = []  # (name, data, ftype)

    def matrix(name, data):
        tensors.append((name, data, 1))

    def vector(name, data):
        tensors.append((name, data, 0))

    def norm(dst, src):
        vector(f"{dst}.weight", take(f"{src}.weight"))
        vector(f"{dst}.bias", take(f"{src}.bias"))

    def linear(dst, src):
        matrix(f"{dst}.weight", take(f"{src}.weight"))
        vector(f"{dst}.bias", take(f"{src}.bias"))

    def attention(dst, src):
        """Query, key and value projections and the output; keys have no bias."""
        linear(f"{dst}.query", f"{src}.q_proj")
        matrix(f"{dst}.key.weight", take(f"{src}.k_proj.weight"))
        linear(f"{dst}.value", f"{src}.v_proj")
        linear(f"{dst}.out", f"{src}.out_proj")

    def ffn(dst, src):
        norm(f"{dst}.mlp_ln", f"{src}.final_layer_norm")
        linear(f"{dst}.mlp.0", f"{src}.fc1")
        linear(f"{dst}.mlp.2", f"{src}.fc2")

    vector("encoder.positional_embedding", take("model.encoder.embed_positions.weight"))
    for conv in ("conv1", "conv2"):
        matrix(f"encoder.{conv}.weight", take(f"model.encoder.{conv}.weight"))
        vector(f"encoder.{conv}.bias", take(f"model.encoder.{conv}.bias").reshape(-1, 1))
    for i in range(hparams[4]):
        src, dst = f"model.encoder.layers.{i}", f"encoder.blocks.{i}"
        norm(f"{dst}.attn_ln", f"{src}.self_attn_layer_norm")
        attention(f"{dst}.attn", f"{src}.self_attn")
        ffn(dst, src)
    norm("encoder.ln_post", "model.encoder.layer_norm")

    vector("decoder.positional_embedding", take("model.decoder.embed_positions.weight"))
    matrix("decoder.token_embedding.weight", embed)
    for i in range(hparams[8]):
        src, dst = f"model.decoder.layers.{i}", f"decoder.blocks.{i}"
        norm(f"{dst}.attn_ln", f"{src}.self_attn_layer_norm")
        attention(f"{dst}.attn", f"{src}.self_attn")
        norm(f"{dst}.cross_attn_ln", f"{src}.encoder_attn_layer_norm")
        attention(f"{dst}.cross_attn", f"{src}.encoder_attn")
        ffn(dst, src)
    norm("decoder.ln", "model.decoder.layer_norm")

    left = sorted(set(w) - used)
    if left:
        raise SystemExit(f"{path}: tensors whisper.cpp has no place for: {', '.join(left)}")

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
