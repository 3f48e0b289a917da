#!/usr/bin/python3
"""Makes a task-model package from a labelled CSV with the columns text, l1, l2 and l3.

The base model (our hashing n-gram encoder) is written into the model home when it is missing;
the head is fitted by softmax regression on the adapted hidden states; adapter, head, taxonomy
and a manifest committing every file by size and SHA-256 are written into the output directory.

    tools/task_model_pack.py --csv train.csv --out acme.tarnquiver-model --id acme-intent
"""
import argparse
import csv
import hashlib
import json
import os
import sys

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "resources", "task-model-runtime", "lib"))

import numpy as np  # noqa: E402

from mlx import core as mx  # noqa: E402
import mlx_vlm  # noqa: E402

DEFAULT_TEMPLATE = "Classify this feedback into the learned issue taxonomy.\n\n{text}"


def model_home(given):
    if given:
        return given
    env = os.environ.get("TARNQUIVER_MODEL_HOME")
    if env:
        return env
    return os.path.join(os.path.expanduser("~"), ".tarnquiver", "models")


def write_base_model(directory, hidden, vocab, seed):
    if os.path.isfile(os.path.join(directory, "config.json")):
        return
    os.makedirs(directory, exist_ok=True)
    rng = np.random.default_rng(seed)
    embed = rng.standard_normal((vocab, hidden)).astype(np.float32) / np.sqrt(hidden)
    mx.save_safetensors(os.path.join(directory, "model.safetensors"), {"embed_tokens.weight": embed})
    config = {"model_type": mlx_vlm.MODEL_TYPE, "hidden_size": hidden, "vocab_size": vocab, "char_ngram": 3}
    # config.json last: its presence marks the snapshot complete.
    with open(os.path.join(directory, "config.json"), "w", encoding="utf-8") as f:
        json.dump(config, f, indent=2)


def read_rows(path):
    with open(path, newline="", encoding="utf-8") as f:
        reader = csv.DictReader(f)
        missing = {"text", "l1", "l2", "l3"} - set(reader.fieldnames or [])
        if missing:
            sys.exit(f"{path}: missing columns {sorted(missing)}")
        rows = [r for r in reader if r["text"].strip()]
    if not rows:
        sys.exit(f"{path}: no labelled rows")
    return rows


def features(model, tokenizer, template, max_length, texts):
    out = []
    for text in texts:
        rendered = tokenizer.apply_chat_template(
            [{"role": "user", "content": template.replace("{text}", text)}],
            tokenize=False, add_generation_prompt=True, enable_thinking=False)
        ids = tokenizer.encode(rendered, add_special_tokens=False)
        if len(ids) > max_length:
            tail = min(96, max_length // 4)
            ids = ids[: max_length - tail] + (ids[-tail:] if tail else [])
        out.append(model.language_model.model(mx.array([ids]))[0, -1])
    return np.stack(out).astype(np.float64)


def fit_head(x, y, classes, epochs, l2):
    mean = x.mean(axis=0)
    std = x.std(axis=0) + 1e-6
    z = (x - mean) / std
    w = np.zeros((classes, x.shape[1]))
    b = np.zeros(classes)
    onehot = np.eye(classes)[y]
    m_w = np.zeros_like(w); v_w = np.zeros_like(w); m_b = np.zeros_like(b); v_b = np.zeros_like(b)
    lr, beta1, beta2 = 0.05, 0.9, 0.999
    for step in range(1, epochs + 1):
        logits = z @ w.T + b
        logits -= logits.max(axis=1, keepdims=True)
        p = np.exp(logits)
        p /= p.sum(axis=1, keepdims=True)
        g = (p - onehot) / len(y)
        gw = g.T @ z + l2 * w
        gb = g.sum(axis=0)
        m_w = beta1 * m_w + (1 - beta1) * gw; v_w = beta2 * v_w + (1 - beta2) * gw * gw
        m_b = beta1 * m_b + (1 - beta1) * gb; v_b = beta2 * v_b + (1 - beta2) * gb * gb
        c1, c2 = 1 - beta1 ** step, 1 - beta2 ** step
        w -= lr * (m_w / c1) / (np.sqrt(v_w / c2) + 1e-8)
        b -= lr * (m_b / c1) / (np.sqrt(v_b / c2) + 1e-8)
    # Fold the standardisation into the head so it applies to raw hidden states.
    weight = w / std
    bias = b - weight @ mean
    return weight.astype(np.float32), bias.astype(np.float32)


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest(), os.path.getsize(path)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--csv", required=True)
    p.add_argument("--out", required=True, help="package directory, ending in .tarnquiver-model")
    p.add_argument("--id", required=True)
    p.add_argument("--version", default="1.0.0")
    p.add_argument("--name", default=None)
    p.add_argument("--publisher", default="Tarnquiver")
    p.add_argument("--base-model", default="tarnquiver-hash-encoder-128")
    p.add_argument("--model-home", default=None)
    p.add_argument("--hidden", type=int, default=128)
    p.add_argument("--vocab", type=int, default=16384)
    p.add_argument("--rank", type=int, default=4)
    p.add_argument("--max-length", type=int, default=256)
    p.add_argument("--top-k", type=int, default=3)
    p.add_argument("--prompt-template", default=None)
    p.add_argument("--epochs", type=int, default=300)
    p.add_argument("--seed", type=int, default=7)
    a = p.parse_args()

    base_dir = os.path.join(model_home(a.model_home), a.base_model)
    write_base_model(base_dir, a.hidden, a.vocab, seed=1)

    rows = read_rows(a.csv)
    paths = sorted({(r["l1"].strip(), r["l2"].strip(), r["l3"].strip()) for r in rows})
    l1_ids = {l1: i for i, l1 in enumerate(sorted({p[0] for p in paths}))}
    l2_ids = {l12: i for i, l12 in enumerate(sorted({(p[0], p[1]) for p in paths}))}
    leaf_of = {path: i for i, path in enumerate(paths)}

    os.makedirs(os.path.join(a.out, "adapter"), exist_ok=True)
    rng = np.random.default_rng(a.seed)
    lora_a = (rng.standard_normal((a.hidden, a.rank)) / np.sqrt(a.hidden)).astype(np.float32)
    lora_b = (rng.standard_normal((a.rank, a.hidden)) / np.sqrt(a.rank)).astype(np.float32)
    mx.save_safetensors(os.path.join(a.out, "adapter", "adapters.safetensors"), {"lora_a": lora_a, "lora_b": lora_b})
    with open(os.path.join(a.out, "adapter", "adapter_config.json"), "w", encoding="utf-8") as f:
        json.dump({"rank": a.rank, "scale": 0.1}, f, indent=2)

    model, processor = mlx_vlm.load(base_dir, adapter_path=os.path.join(a.out, "adapter"), lazy=True, strict=True)
    template = a.prompt_template if a.prompt_template is not None else DEFAULT_TEMPLATE
    x = features(model, processor.tokenizer, template, a.max_length, [r["text"] for r in rows])
    y = np.array([leaf_of[(r["l1"].strip(), r["l2"].strip(), r["l3"].strip())] for r in rows])
    weight, bias = fit_head(x, y, len(paths), a.epochs, l2=1e-3)
    mx.save_safetensors(os.path.join(a.out, "classifier_head.safetensors"), {
        "classifier.weight": weight,
        "classifier.bias": bias,
        "l3_to_l1": np.array([l1_ids[p[0]] for p in paths], dtype=np.int64),
        "l3_to_l2": np.array([l2_ids[(p[0], p[1])] for p in paths], dtype=np.int64),
    })
    taxonomy = {"paths": [
        {"l3_id": i, "l1_id": l1_ids[p[0]], "l1": p[0], "l2_id": l2_ids[(p[0], p[1])], "l2": p[1], "l3": p[2]}
        for i, p in enumerate(paths)]}
    with open(os.path.join(a.out, "taxonomy.json"), "w", encoding="utf-8") as f:
        json.dump(taxonomy, f, indent=2)

    files = []
    for rel in ["adapter/adapter_config.json", "adapter/adapters.safetensors", "classifier_head.safetensors", "taxonomy.json"]:
        sha, size = digest(os.path.join(a.out, rel))
        files.append({"path": rel, "sha256": sha, "bytes": size})
    manifest = {
        "schema_version": "tarnquiver.task_model.v1",
        "id": a.id,
        "version": a.version,
        "name": a.name or a.id,
        "publisher": a.publisher,
        "runtime": {
            "kind": "mlx_vlm_classifier_v1",
            "base_model": {"id": a.base_model, "loader": "mlx_vlm"},
            "adapter_path": "adapter",
            "adapter_config_path": "adapter/adapter_config.json",
            "classifier_head_path": "classifier_head.safetensors",
        },
        "input": {"text_columns": ["text"], "expected_label_columns": ["l3"], "max_length": a.max_length,
                  "prompt_template": a.prompt_template},
        "scorer": {"kind": "hierarchical_taxonomy_v1", "taxonomy_path": "taxonomy.json", "top_k": a.top_k},
        "files": files,
    }
    with open(os.path.join(a.out, "manifest.json"), "w", encoding="utf-8") as f:
        json.dump(manifest, f, indent=2)
    print(json.dumps({"package": os.path.abspath(a.out), "base_model": base_dir, "rows": len(rows),
                      "classes": len(paths)}))


if __name__ == "__main__":
    main()
