#!/usr/bin/env python3
"""The command-line tool's local classifier trainer against scikit-learn's TF-IDF and logistic
regression, on one generated 50,000-row, 20-label dataset and the same splits, in one run.

Targets: our wall time at most 3x scikit-learn's, held-out accuracy at most 0.02 below it.
Built for people, never run as a test: `python3 bench/classifier_trainer_bench.py`.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CLI = os.path.join(HERE, "..", "resources", "tarnquiver-cli")


def generate(root):
    script = (
        "const g = require(process.argv[1]);"
        "g.writeDataset(process.argv[2], g.generateRows({ rows: 50000, labels: 20 }));"
    )
    subprocess.run(["node", "-e", script, os.path.join(CLI, "test-support", "classification-dataset.js"), root],
                   check=True)
    return os.path.join(root, "dataset-manifest.json")


def read_split(path):
    texts, labels = [], []
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.strip():
                row = json.loads(line)
                texts.append(row["text"])
                labels.append(row["label"])
    return texts, labels


def ours(manifest, home):
    start = time.monotonic()
    out = subprocess.run(
        ["node", os.path.join(CLI, "bundle", "tarnquiver.js"), "capture-import", "train-classification",
         "--manifest", manifest, "--run-id", "bench", "--model", "bench", "--jsonl"],
        env={**os.environ, "HOME": home}, capture_output=True, text=True, check=True)
    wall = time.monotonic() - start
    record = json.loads(out.stdout.strip().splitlines()[-1])["result"]
    return wall, record["heldout"]["accuracy"]


def reference(manifest):
    from sklearn.feature_extraction.text import TfidfVectorizer
    from sklearn.linear_model import LogisticRegression

    with open(manifest, encoding="utf-8") as f:
        splits = json.load(f)["splits"]
    start = time.monotonic()
    train_x, train_y = read_split(splits["train"]["path"])
    test_x, test_y = read_split(splits["holdout"]["path"])
    vec = TfidfVectorizer()
    model = LogisticRegression(max_iter=1000).fit(vec.fit_transform(train_x), train_y)
    accuracy = model.score(vec.transform(test_x), test_y)
    return time.monotonic() - start, accuracy


def main():
    try:
        import sklearn  # noqa: F401
    except ImportError:
        print("classifier_trainer_bench: scikit-learn is not installed (python3-sklearn)", file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory() as tmp:
        manifest = generate(os.path.join(tmp, "dataset"))
        our_wall, our_acc = ours(manifest, tmp)
        ref_wall, ref_acc = reference(manifest)
    ratio = our_wall / ref_wall
    print(f"ours: {our_wall:.2f} s, held-out accuracy {our_acc:.4f}")
    print(f"scikit-learn: {ref_wall:.2f} s, held-out accuracy {ref_acc:.4f}")
    ok = ratio <= 3.0 and our_acc >= ref_acc - 0.02
    print(f"wall time ratio {ratio:.2f} (target <= 3.0), accuracy gap {ref_acc - our_acc:+.4f} (target <= 0.02): "
          f"{'met' if ok else 'missed'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
