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


def main():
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
