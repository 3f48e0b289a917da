/*
 * Holds the Python program that does the classifying in a child process. It loads the base model
 * with the package's adapter, then reads one JSON row per line from standard input. Each text is
 * put into the prompt template, and the hidden state of the last token goes through the classifier
 * head and a softmax to rank the taxonomy's leaves. The best choices are printed as one JSON line
 * per row, in input order. Each line is flushed at once, because the parent measures silence
 * between lines to decide whether the runner has stalled.
 */
#include "classifiers/task_model_runtime.h"

namespace tq::task_model_runtime {

namespace {

// Passed whole after "-c": the runtime's own Python runs it, so nothing of the package but JSON
// and array files is read, and no code from the package is loaded.
constexpr std::string_view kRunnerScript = R"PY(import argparse
import json
import sys
import time

import mlx.core as mx
from mlx_vlm import load

DEFAULT_TEMPLATE = "Classify this feedback into the learned issue taxonomy.\n\n{text}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bundle", required=True)
    parser.add_argument("--base-model", required=True)
    args = parser.parse_args()

    with open(f"{args.bundle}/manifest.json", "r", encoding="utf-8") as f:
        manifest = json.load(f)
    with open(f"{args.bundle}/{manifest['scorer']['taxonomy_path']}", "r", encoding="utf-8") as f:
        taxonomy = json.load(f)

    model, processor = load(
        args.base_model,
        adapter_path=f"{args.bundle}/{manifest['runtime']['adapter_path']}",
        lazy=True,
        strict=False,
    )
    tokenizer = getattr(processor, "tokenizer", processor)

    head = mx.load(f"{args.bundle}/{manifest['runtime']['classifier_head_path']}")
    weight = head["classifier.weight"].astype(mx.float32)
    bias = head["classifier.bias"].astype(mx.float32)
    l3_to_l1 = head["l3_to_l1"].tolist()
    l3_to_l2 = head["l3_to_l2"].tolist()

    paths = {int(entry["l3_id"]): entry for entry in taxonomy["paths"]}

    max_length = int(manifest["input"]["max_length"])
    template = manifest["input"].get("prompt_template")
    if template is None:
        template = DEFAULT_TEMPLATE
    if template.count("{text}") != 1:
        raise ValueError("input.prompt_template must contain exactly one {text} placeholder")
    top_k = manifest["scorer"].get("top_k")
    top_k = 3 if top_k is None else int(top_k)

    for line in sys.stdin:
        if not line.strip():
            continue
        row = json.loads(line)
        started = time.perf_counter()
        prompt = template.replace("{text}", row["text"])
        rendered = tokenizer.apply_chat_template(
            [{"role": "user", "content": prompt}],
            tokenize=False,
            add_generation_prompt=True,
            enable_thinking=False,
        )
        ids = list(tokenizer.encode(rendered, add_special_tokens=False))
        if len(ids) > max_length:
            tail = min(96, max_length // 4)
            ids = ids[: max_length - tail] + (ids[-tail:] if tail else [])
        hidden = model.language_model.model(mx.array([ids]))
        vector = hidden[0, -1].astype(mx.float32)
        logits = vector @ weight.T + bias
        probs = mx.softmax(logits, axis=-1)
        order = mx.argsort(-probs).tolist()[:top_k]
        values = probs.tolist()
        choices = []
        for leaf in order:
            leaf = int(leaf)
            entry = paths[leaf]
            choices.append(
                {
                    "l1_id": int(l3_to_l1[leaf]),
                    "l1": entry["l1"],
                    "l2_id": int(l3_to_l2[leaf]),
                    "l2": entry["l2"],
                    "l3_id": leaf,
                    "l3": entry["l3"],
                    "probability": float(values[leaf]),
                }
            )
        elapsed_ms = round((time.perf_counter() - started) * 1000)
        print(
            json.dumps(
                {
                    "task_id": row.get("task_id"),
                    "prediction": choices[0],
                    "top_k": choices,
                    "elapsed_ms": elapsed_ms,
                }
            ),
            flush=True,
        )


main()
)PY";

}  // namespace

// The view refers to static storage, so it stays valid for the life of the program. The script's
// standard output is parsed line by line, so a change that prints anything else there would be
// taken for a prediction and fail the run. Prompts over max_length keep their start and end: with
// a limit of 200 tokens the tail is min(96, 50) = 50, so the first 150 and last 50 remain. A
// missing top_k means 3.
std::string_view runner_script() { return kRunnerScript; }

}  // namespace tq::task_model_runtime
