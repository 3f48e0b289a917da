#!/usr/bin/env python3
"""The command-line tool's local classifier trainer against scikit-learn's TF-IDF and logistic
regression on a public text data set on which models differ: the package descriptions of this
machine's apt lists (`apt-cache dumpavail`), each labelled with its Section among eight, at most
1,200 a section. The table goes through the tool as a user's table does (inspect, prepare,
train); scikit-learn fits the splits the tool prepared and is scored on the same held-out rows.
Generated data whose label noise caps every model at the same accuracy could never show a gap.

Prints each figure beside its reference and their ratio. Targets: our training time at most 3x
scikit-learn's, held-out accuracy at most 2 points below it.
Needs scikit-learn (see bench/classifier_public_data_bench.py for how to unpack it).
Built for people, never run as a test: `python3 bench/classifier_trainer_bench.py`.
`--long-first-column` instead measures a long description column before the short column that
decides the label, in both orders (and beside scikit-learn when it is installed).
"""
import importlib.util
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def public_data():
    spec = importlib.util.spec_from_file_location("public_data", os.path.join(HERE, "classifier_public_data_bench.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def long_first_column():
    """A long description column first and a short category column that decides the label (one
    row in ten carries another label): held-out accuracy of ours with the columns in both orders,
    beside scikit-learn's per-column pipeline (TF-IDF of the description, one-hot category,
    logistic regression) on the same splits when scikit-learn is there. The description runs past
    2,000 characters and says nothing."""
    import hashlib
    import json
    data = public_data()
    words = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta", "iota", "kappa", "lambda", "mu"]
    rows = []
    for i in range(900):
        h = hashlib.sha256(str(i).encode()).digest()
        description = " ".join(words[h[k % 32] % len(words)] if k < 32 else words[(h[k % 32] + k) % len(words)]
                               for k in range(480))
        category = ["red", "green", "blue"][i % 3]
        label = {"red": "stop", "green": "go", "blue": "wait"}[category]
        if h[0] % 10 == 0:
            label = ["stop", "go", "wait"][h[1] % 3]
        rows.append((description, category, label))
    try:
        import sklearn  # noqa: F401
        have_sklearn = True
    except ImportError:
        have_sklearn = False
    results = {}
    with tempfile.TemporaryDirectory() as folder:
        for name, order in (("long-first", [0, 1]), ("reversed", [1, 0])):
            inputs = [["description", "category"][k] for k in order]
            table = [[r[k] for k in order] + [r[2]] for r in rows]
            kinds = [["text", "category"][k] for k in order]
            r = data.run_one(folder, f"long-{name}", inputs, table, kinds) if have_sklearn else None
            if r is None:
                source = data.write_table(folder, f"long-{name}", inputs, table)
                root = os.path.join(folder, f"long-{name}-root")
                os.makedirs(root, exist_ok=True)
                with open(os.path.join(root, "workload-card.json"), "w") as f:
                    f.write("{}")
                data.tool("capture-import", "inspect-csv", "--source", source, "--artifact-root", root, "--json")
                mapping = [a for c in inputs for a in ("--input-column", c)]
                prepared = json.loads(data.tool("capture-import", "prepare-classification", "--source", source,
                                                "--artifact-root", root, "--label-column", "label", "--group-column",
                                                "row_id", *mapping, "--json"))
                out = data.tool("capture-import", "train-classification", "--manifest", prepared["manifest_path"],
                                "--run-id", f"bench-long-{name}", "--model", "bench", "--jsonl", home=folder)
                record = json.loads(out.strip().splitlines()[-1])["result"]
                r = {"ours_accuracy": record["heldout"]["accuracy"], "holdout_rows": record["heldout"]["examples"],
                     "baseline_accuracy": record["linear_baseline"]["accuracy"]}
            results[name] = r
    lf, rv = results["long-first"], results["reversed"]
    print(f"long first column: {len(rows)} rows, {lf['holdout_rows']} held out")
    print(f"held-out accuracy, description first: ours {lf['ours_accuracy']:.4f}")
    print(f"held-out accuracy, category first:    ours {rv['ours_accuracy']:.4f}")
    if have_sklearn:
        print(f"scikit-learn per column on the same splits: {lf['sklearn_accuracy']:.4f} (description first), "
              f"{rv['sklearn_accuracy']:.4f} (category first)")
    else:
        print("scikit-learn is not installed: compared with the reversed column order only")
    gap = abs(lf["ours_accuracy"] - rv["ours_accuracy"])
    ok = gap <= 0.02 and (not have_sklearn or lf["ours_accuracy"] >= lf["sklearn_accuracy"] - 0.02)
    print(f"order gap {gap:.4f} (target <= 0.02): {'met' if ok else 'missed'}")
    return 0 if ok else 1


def main():
    if "--long-first-column" in sys.argv:
        return long_first_column()
    try:
        import sklearn  # noqa: F401
    except ImportError:
        print("classifier_trainer_bench: scikit-learn is not installed (python3-sklearn)", file=sys.stderr)
        return 2
    data = public_data()
    inputs, rows = data.package_descriptions()
    with tempfile.TemporaryDirectory() as folder:
        r = data.run_one(folder, "package-descriptions", inputs, rows, False)
    print(f"package descriptions: {r['rows']} rows, {r['holdout_rows']} held out")
    print(f"training time: ours {r['ours_seconds']:.3f} s, scikit-learn {r['sklearn_seconds']:.3f} s, "
          f"ratio {r['time_ratio']:.2f}x (target <= 3x)")
    print(f"held-out accuracy: ours {r['ours_accuracy']:.4f}, scikit-learn {r['sklearn_accuracy']:.4f}, "
          f"gap {r['accuracy_gap_points']:+.2f} points (target <= 2)")
    ok = r["time_ratio"] <= 3 and r["accuracy_gap_points"] <= 2
    print("met" if ok else "missed")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
