"""CPU form of the model loading the task-model runner makes.

The base model is a format of our own: config.json, a hashing word and character n-gram
tokenizer, and an embedding table (model.safetensors, "embed_tokens.weight"). The hidden state at
position t is the normalised mean of the embeddings of tokens 0..t plus the adapter's low-rank
term (adapters.safetensors: "lora_a" [hidden, rank], "lora_b" [rank, hidden], scaled by
adapter_config.json "scale"). Only JSON and safetensors files are read.
"""
import json
import os
import re

import numpy as np

from mlx import core as mx

MODEL_TYPE = "tarnquiver_hash_encoder"
SPECIAL_TOKENS = ["<|pad|>", "<|user|>", "<|assistant|>", "<|system|>"]
_SPECIAL_RE = re.compile("(" + "|".join(re.escape(t) for t in SPECIAL_TOKENS) + ")")
_WORD_RE = re.compile(r"\w+", re.UNICODE)


def _fnv1a(text):
    h = 0x811C9DC5
    for b in text.encode("utf-8"):
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    return h


class Tokenizer:
    def __init__(self, config):
        self.vocab_size = int(config["vocab_size"])
        self.char_ngram = int(config.get("char_ngram", 3))
        if self.vocab_size <= len(SPECIAL_TOKENS):
            raise ValueError("vocab_size must exceed the special tokens")

    def _hashed(self, key):
        return len(SPECIAL_TOKENS) + _fnv1a(key) % (self.vocab_size - len(SPECIAL_TOKENS))

    def apply_chat_template(self, messages, tokenize=False, add_generation_prompt=False, **kwargs):
        del kwargs  # enable_thinking and the like change nothing for this model
        parts = []
        for m in messages:
            parts.append(f"<|{m['role']}|>\n{m['content']}\n")
        if add_generation_prompt:
            parts.append("<|assistant|>\n")
        text = "".join(parts)
        return self.encode(text) if tokenize else text

    def encode(self, text, add_special_tokens=True):
        ids = [SPECIAL_TOKENS.index("<|system|>")] if add_special_tokens else []
        for piece in _SPECIAL_RE.split(text):
            if piece in SPECIAL_TOKENS:
                ids.append(SPECIAL_TOKENS.index(piece))
                continue
            for word in _WORD_RE.findall(piece.lower()):
                ids.append(self._hashed("w:" + word))
                padded = f"<{word}>"
                n = self.char_ngram
                for i in range(max(1, len(padded) - n + 1)):
                    ids.append(self._hashed("c:" + padded[i : i + n]))
        return ids


class Processor:
    def __init__(self, tokenizer):
        self.tokenizer = tokenizer


class _Trunk:
    def __init__(self, owner):
        self._owner = owner

    def __call__(self, input_ids):
        return self._owner._hidden(np.asarray(input_ids))


class _LanguageModel:
    def __init__(self, owner):
        self.model = _Trunk(owner)


class Model:
    def __init__(self, path, config, adapter, lazy):
        self._path = path
        self.config = config
        self.hidden_size = int(config["hidden_size"])
        self.vocab_size = int(config["vocab_size"])
        self._embed = None
        self._adapter = adapter
        self.language_model = _LanguageModel(self)
        if not lazy:
            self._weights()

    def _weights(self):
        if self._embed is None:
            tensors = mx.load(os.path.join(self._path, "model.safetensors"))
            embed = tensors.get("embed_tokens.weight")
            if embed is None or embed.shape != (self.vocab_size, self.hidden_size):
                raise ValueError("model.safetensors must hold embed_tokens.weight [vocab_size, hidden_size]")
            self._embed = embed.astype(np.float32)
        return self._embed

    def _hidden(self, ids):
        if ids.ndim != 2:
            raise ValueError("input_ids must be a batch of sequences")
        if ids.size and (ids.min() < 0 or ids.max() >= self.vocab_size):
            raise ValueError("token id out of range")
        embed = self._weights()
        x = embed[ids].astype(np.float64)  # [batch, seq, hidden]
        counts = np.arange(1, ids.shape[1] + 1, dtype=np.float64)[None, :, None]
        mean = np.cumsum(x, axis=1) / counts
        norm = np.linalg.norm(mean, axis=-1, keepdims=True)
        h = mean / np.maximum(norm, 1e-12)
        if self._adapter is not None:
            a, b, scale = self._adapter
            h = h + scale * ((h @ a) @ b)
        return h.astype(np.float32)


def _read_json(path):
    with open(path, "r", encoding="utf-8") as f:
        return json.load(f)


def _load_adapter(adapter_path, hidden, strict):
    config = _read_json(os.path.join(adapter_path, "adapter_config.json"))
    tensors = mx.load(os.path.join(adapter_path, "adapters.safetensors"))
    names = {"lora_a", "lora_b"}
    missing = names - tensors.keys()
    if missing:
        raise ValueError(f"adapter is missing {sorted(missing)}")
    if strict and set(tensors) != names:
        raise ValueError(f"adapter has unexpected tensors {sorted(set(tensors) - names)}")
    a = tensors["lora_a"].astype(np.float64)
    b = tensors["lora_b"].astype(np.float64)
    rank = int(config.get("rank", a.shape[-1]))
    if a.shape != (hidden, rank) or b.shape != (rank, hidden):
        raise ValueError("adapter shapes do not fit the base model")
    return a, b, float(config.get("scale", 1.0))


def load(path_or_hf_repo, adapter_path=None, lazy=False, strict=True, **kwargs):
    """(model, processor) of a base model directory, with an adapter when given."""
    del kwargs
    path = os.fspath(path_or_hf_repo)
    config = _read_json(os.path.join(path, "config.json"))
    if config.get("model_type") != MODEL_TYPE:
        raise ValueError(f"unsupported model_type {config.get('model_type')!r}; expected {MODEL_TYPE!r}")
    adapter = None
    if adapter_path is not None:
        adapter = _load_adapter(os.fspath(adapter_path), int(config["hidden_size"]), strict)
    model = Model(path, config, adapter, lazy)
    return model, Processor(Tokenizer(config))
