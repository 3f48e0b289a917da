#!/usr/bin/env python3
"""The command-line tool's local classifier against scikit-learn's LogisticRegression on public
and generated data sets, on the same splits, in one run.

Each data set becomes a CSV table that goes through the tool as a user's table does (inspect-csv,
prepare-classification with an explicit mapping, train-classification). scikit-learn then fits
the splits the tool prepared with its per-column pipeline (a ColumnTransformer): numbers coerced
once their formatting is removed (currency signs, thousands separators, percent signs, blanks;
anything else becomes NaN), mean-filled and standardised (fitted on `train`),
short repeated values one-hot encoded, each text column its own TF-IDF of words and word pairs;
a one-column text set is that TF-IDF alone. LogisticRegression with its defaults (max_iter
raised so that it converges), scored on the same `holdout` rows. The bench says which kind each
column is; the tool finds out for itself.

`--shapes` runs generated everyday shapes instead, each over the seeds of `--seeds` (default
1,2,3; a seed draws the data and, through the row ids, the split): four number columns and a
category with 0, 4, 6, 10 or 25% of the number cells "NA", 6 and 25% "?", 25% blank; a short
text beside a number from 1 to 1,000 (label: topic by size; 1,800 and 6,000 rows); 30 labels
(topic by a plan's tier); a rare channel value that decides its label alone; and the installed
packages' mixed table. It prints per shape and seed our held-out accuracy, scikit-learn's and
the tool's own TF-IDF baseline's (and which the tool saved), then per shape the medians over
the seeds. Targets: ours at least scikit-learn's at the median on every shape, and at least the
baseline's on average over the seeds.

`--dirty` runs generated dirty tables instead, each over the seeds of `--seeds` (use 1,2,3,4,5):
four number columns and a category (three labels by a noisy linear rule, 2,400 rows) with 5,
7 or 16 spellings of a missing value (".", "missing", "n.a.", "nil", "<NA>", "unknown", ...) in
8, 42 or 20% of the number cells or "unknown" in 3%; with every number formatted ("$1,234.56",
"(1,234.56)", "1,200", "12.5%", blanks around) or half of them; with decimal commas
("1.234,56 EUR", "12,5 %"); with one or two cells of 1.79769e+308 or -999 in 5% of the cells;
a heavy-tailed size with an overflow now and then; iris with one or two cells of the largest
double; forty number columns beside a short text; imbalanced labels (about 85, 11, 4%);
4,000 transactions with 4% fraud whose amounts are 10 to 200 times the usual, 8% of the
amounts blank; a number column "n/a" in 60% of its cells; store codes "0101".."0940" whose store
decides the label (alone beside an amount, and beside a short text); zip codes whose first digit
decides; and the linear table written as a decimal-comma locale exports it (";" between cells,
decimal commas, German column names; scikit-learn is given the cells read with decimal commas,
and the codes one-hot). It
prints per shape and seed our held-out accuracy and macro recall (from the tool's export of
predictions), scikit-learn's, the tool's TF-IDF baseline's, what was saved and whether the saved
model reproduced on a repeat evaluation, with `--before TOOL` an earlier tool's figures on the
same tables, then per shape the means. scikit-learn answers nothing where a statistic overflows
(NaN reaches its fit). Targets: ours at or above scikit-learn and the earlier tool on every
shape, every model reproduced.

`--hidden` runs, as `--dirty` does, the tables whose cells allow two readings: units beside a price
with 3 of 3,000 unit cells written with a leading zero (and the same table without them); a
fixed-width ledger export (amounts in cents "00012550", units "000042"); store codes with 1% "HQ";
five-digit product codes, 1% with a variant's suffix letter (and without); zip codes, 3% written
ZIP+4; a lab export with 70% "k.A." in a measurement (and the same cells blank); a concentration
written "<LOD" or "NR" in 90% of its cells, whose "<LOD" tells a low value; and notes whose
sentences hold ";".

Targets: held-out accuracy equal to scikit-learn's or better on every set; training time at most
3x. Our time is the run record's `preparing` + `training` (features, the TF-IDF comparison
baseline, the model search on `dev` and, for a table without text that `dev` cannot decide, the
cross-validated choice); scikit-learn's is its column transformer plus one fit.

Data, all read from this machine or generated here (nothing is downloaded):
  - iris, wine, breast cancer and digits: the CSV files bundled in python3-sklearn;
  - fortunes: the category files of the `fortunes` and `fortunes-min` packages (eight categories);
  - package descriptions: `apt-cache dumpavail`, a description's Section among eight sections;
  - installed packages (mixed): `/var/lib/dpkg/status`, about a thousand packages, each with its
    installed size (a number), priority and architecture (short categories) and its long
    description, labelled with its Section (20-odd values); measured with the description alone,
    with the two categories beside it and with all four columns;
  - tickets (mixed, generated): an amount, a plan and a channel, and a long description in which
    a few topic words hide among filler; the label (20 values) is the topic and the urgency, which
    only the columns together tell;
  - categories (generated): five short category columns, two of which decide the label.
python3-sklearn conflicts with the Boost development packages, so unpack it instead of installing:
  mkdir -p /tmp/sklearn && cd /tmp/sklearn && apt-get download python3-sklearn python3-sklearn-lib \
    python3-scipy python3-joblib python3-threadpoolctl python3-numpy liblbfgsb0 python3-decorator \
    fortunes fortunes-min && for f in *.deb; do dpkg-deb -x "$f" root; done
then run with
  PYTHONPATH=/tmp/sklearn/root/usr/lib/python3/dist-packages \
  LD_LIBRARY_PATH=/tmp/sklearn/root/usr/lib/x86_64-linux-gnu \
  /usr/bin/python3 bench/classifier_public_data_bench.py [--fortunes /tmp/sklearn/root/usr/share/games/fortunes]
Built for people, never run as a test.
"""
import argparse
import csv
import gzip
import hashlib
import json
import math
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# TQ_BENCH_TOOL names another copy of the tool (an earlier commit, to compare before and after).
TOOL = os.environ.get("TQ_BENCH_TOOL") or os.path.join(HERE, "..", "resources", "tarnquiver-cli", "bundle", "tarnquiver.js")
# The tool reads tables through the application's reader program: the one named, else a build's.
if not os.environ.get("TARNQUIVER_WORKBOOK_READER"):
    for preset in ("release", "debug"):
        program = os.path.join(HERE, "..", "build", preset, "tarnquiver-workbook-read")
        if os.access(program, os.X_OK):
            os.environ["TARNQUIVER_WORKBOOK_READER"] = os.path.abspath(program)
            break
FORTUNE_CATEGORIES = ["computers", "definitions", "people", "politics", "science", "songs-poems", "work",
                      "men-women"]


def tabular(loader):
    data = loader()
    names = [f"f{i}_{n}".replace(" ", "_").replace("(", "").replace(")", "").replace("/", "_")[:60]
             for i, n in enumerate(data.feature_names)]
    rows = [[f"{v:.6g}" for v in x] + [str(data.target_names[y]) if hasattr(data, "target_names") else str(y)]
            for x, y in zip(data.data, data.target)]
    return names, rows


def fortunes(folder):
    rows = []
    for category in FORTUNE_CATEGORIES:
        with open(os.path.join(folder, category), encoding="utf-8", errors="replace") as f:
            for item in f.read().split("\n%\n"):
                text = " ".join(item.split())
                if text:
                    rows.append([text, category])
    return ["text"], rows


def package_descriptions():
    out = subprocess.run(["apt-cache", "dumpavail"], capture_output=True, text=True, check=True).stdout
    sections = {}
    seen = set()
    for stanza in out.split("\n\n"):
        fields, key = {}, None
        for line in stanza.splitlines():
            if line.startswith(" ") and key == "Description":
                fields[key] += " " + line.strip()
            elif ":" in line:
                key, _, value = line.partition(":")
                fields[key] = value.strip()
        name, section, text = fields.get("Package"), fields.get("Section", ""), fields.get("Description")
        if not name or not text or name in seen or "/" in section:
            continue
        seen.add(name)
        sections.setdefault(section, []).append(text)
    chosen = ["devel", "doc", "games", "graphics", "net", "science", "sound", "admin"]
    rows = []
    for section in chosen:
        # At most 1,200 packages a section, picked by a hash of the text so the set is stable.
        picked = sorted(sections.get(section, []), key=lambda t: hashlib.sha256(t.encode()).hexdigest())[:1200]
        rows += [[t, section] for t in picked]
    return ["text"], rows


def installed_packages(path="/var/lib/dpkg/status"):
    """Every package of the status file with a section, a size and a description."""
    with open(path, encoding="utf-8", errors="replace") as f:
        stanzas = f.read().split("\n\n")
    rows = []
    for stanza in stanzas:
        fields, key = {}, None
        for line in stanza.splitlines():
            if line.startswith(" ") and key == "Description":
                fields[key] += " " + (line.strip() if line.strip() != "." else "")
            elif ":" in line and not line.startswith(" "):
                key, _, value = line.partition(":")
                fields[key] = value.strip()
        needed = ("Section", "Installed-Size", "Priority", "Architecture", "Description")
        if all(fields.get(k) for k in needed):
            section = fields["Section"].split("/")[-1]
            rows.append([fields["Installed-Size"], fields["Priority"], fields["Architecture"],
                         " ".join(fields["Description"].split()), section])
    return ["installed_size", "priority", "architecture", "description"], rows


def tickets(count=1200, seed=89):
    """A generated mixed table: the label is a topic (told by a few words of a long description and,
    half the time, by the channel) and an urgency (told by the amount and the plan)."""
    import random
    rnd = random.Random(seed)
    channels = ["email", "phone", "chat", "web", "partner"]
    plans = ["free", "basic", "pro", "enterprise"]
    filler = ("the a customer says we they our please thanks about since yesterday today again still "
              "team order help issue problem question update note colleague office week morning "
              "afternoon recently usual would like know when how why what could should").split()
    names = sorted(TOPICS)
    rows = []
    for i in range(count):
        topic = names[i % len(names)]
        urgent = rnd.random() < 0.5
        amount = round(rnd.lognormvariate(6.2 if urgent else 4.6, 0.9), 2)
        plan = rnd.choice(plans[2:] if urgent else plans[:2]) if rnd.random() < 0.7 else rnd.choice(plans)
        channel = channels[names.index(topic) % len(channels)] if rnd.random() < 0.5 else rnd.choice(channels)
        words = [rnd.choice(filler) for _ in range(rnd.randint(60, 160))]
        hints = TOPICS[topic].split()
        for _ in range(rnd.randint(1, 3)):
            words.insert(rnd.randrange(len(words)), rnd.choice(hints))
        if rnd.random() < 0.3:
            other = TOPICS[rnd.choice(names)].split()
            words.insert(rnd.randrange(len(words)), rnd.choice(other))
        rows.append([f"{amount}", plan, channel, " ".join(words), f"{topic}-{'urgent' if urgent else 'routine'}"])
    return ["amount", "plan", "channel", "description"], rows


def categories(count=1500, seed=71):
    """A generated table of short categories only: the label (6 values) follows colour and shape,
    one row in eight at random; size, maker and region say nothing."""
    import random
    rnd = random.Random(seed)
    colours = ["red", "green", "blue", "amber", "grey", "white", "black", "pink", "teal", "gold"]
    shapes = ["round", "square", "oval", "flat", "tall", "wide", "thin", "star"]
    sizes = ["XS", "S", "M", "L", "XL", "XXL"]
    makers = ["acme", "globex", "initech", "umbrella", "hooli", "stark", "wayne", "tyrell", "cyberdyne", "soylent"]
    regions = ["north", "south", "east", "west", "centre", "coast", "hills", "plain"]
    rows = []
    for _ in range(count):
        colour, shape = rnd.choice(colours), rnd.choice(shapes)
        label = f"kind{(colours.index(colour) * 3 + shapes.index(shape) // 2) % 6}"
        if rnd.random() < 0.125:
            label = f"kind{rnd.randrange(6)}"
        rows.append([colour, shape, rnd.choice(sizes), rnd.choice(makers), rnd.choice(regions), label])
    return ["colour", "shape", "size", "maker", "region"], rows


# Generated shapes of dirty, everyday tables, each made again for every seed (the row ids carry
# the seed too, so each seed also draws another split).
REGIONS = ["north", "south", "east", "west", "centre"]
# What each region adds to the linear rules' score.
SHIFT = {"north": 0.7, "south": -0.7, "east": 0.35, "west": -0.35, "centre": 0.0}
FILLER = ("the a please thanks about since today again still order help issue question note week "
          "would like know when could").split()


def markers(count=1800, seed=1, marker="NA", share=0.0):
    """Four number columns and a category, three labels: a noisy linear rule over all five. A
    share of the number cells (each on its own, at random) holds `marker` instead."""
    import random
    rnd = random.Random(seed)
    rows = []
    for _ in range(count):
        x = [rnd.gauss(0, 1) for _ in range(4)]
        region = rnd.choice(REGIONS)
        score = x[0] + 0.8 * x[1] - 0.6 * x[2] + 0.4 * x[3] + SHIFT[region] + rnd.gauss(0, 0.45)
        label = "low" if score < -0.6 else "high" if score > 0.6 else "mid"
        cells = [f"{50 + 12 * x[0]:.2f}", f"{1000 * x[1]:.0f}", f"{x[2]:.4f}", f"{7 + 2 * x[3]:.1f}"]
        cells = [marker if rnd.random() < share else c for c in cells]
        rows.append(cells + [region, label])
    return ["weight", "balance", "ratio", "score", "region"], rows


TOPICS = {
    "billing": "invoice charge refund payment receipt",
    "login": "password signin locked reset account",
    "shipping": "parcel courier delivery tracking address",
    "returns": "return exchange label warehouse damaged",
    "mobile": "app phone android ios crash",
    "reports": "report export chart dashboard numbers",
    "security": "breach phishing suspicious token leak",
    "api": "endpoint webhook integration request timeout",
    "privacy": "consent delete gdpr personal data",
    "hardware": "printer scanner device cable firmware",
}


def short_text(rnd, topic, names):
    """A few words: one or two of the topic's, some filler, now and then another topic's word."""
    words = [rnd.choice(FILLER) for _ in range(rnd.randint(2, 5))]
    for _ in range(rnd.randint(1, 2)):
        words.insert(rnd.randrange(len(words) + 1), rnd.choice(TOPICS[topic].split()))
    if rnd.random() < 0.2:
        words.insert(rnd.randrange(len(words) + 1), rnd.choice(TOPICS[rnd.choice(names)].split()))
    return " ".join(words)


def text_number(count=1800, seed=1):
    """A short text and one number from 1 to 1,000; the label is the topic (five, told by the
    text) and the size (three, told by where the number lies: below 200, below 600, above), one
    row in twenty at random."""
    import random
    rnd = random.Random(seed)
    names = sorted(TOPICS)[:5]
    rows = []
    for _ in range(count):
        topic = rnd.choice(names)
        amount = round(rnd.uniform(1, 1000), 2)
        size = "small" if amount < 200 else "medium" if amount < 600 else "large"
        label = f"{topic}-{size}"
        if rnd.random() < 0.05:
            label = f"{rnd.choice(names)}-{rnd.choice(['small', 'medium', 'large'])}"
        rows.append([short_text(rnd, topic, names), f"{amount}", label])
    return ["note", "amount"], rows


def thirty_labels(count=3000, seed=1):
    """Thirty labels: ten topics (a short text) by three tiers (a plan, two plans a tier), with an
    amount that says nothing."""
    import random
    rnd = random.Random(seed)
    names = sorted(TOPICS)
    plans = ["free", "trial", "basic", "team", "pro", "enterprise"]
    rows = []
    for _ in range(count):
        topic = rnd.choice(names)
        plan = rnd.choice(plans)
        label = f"{topic}-tier{plans.index(plan) // 2}"
        if rnd.random() < 0.05:
            label = f"{rnd.choice(names)}-tier{rnd.randrange(3)}"
        rows.append([short_text(rnd, topic, names), plan, f"{rnd.uniform(1, 500):.2f}", label])
    return ["note", "plan", "amount"], rows


def rare_category(count=2400, seed=1):
    """Eight topics told by a short text, and a channel whose rare value ("legal", one row in
    forty) decides the label on its own, whatever the text says."""
    import random
    rnd = random.Random(seed)
    names = sorted(TOPICS)[:8]
    channels = ["email", "phone", "chat", "web", "partner"]
    rows = []
    for _ in range(count):
        topic = rnd.choice(names)
        legal = rnd.random() < 0.025
        channel = "legal" if legal else rnd.choice(channels)
        label = "legal-review" if legal else topic
        rows.append([short_text(rnd, topic, names), channel, label])
    return ["note", "channel"], rows


def generated_shapes():
    """(name, builder of (inputs, rows) from a seed, kinds) for every generated shape."""
    shapes = []
    for marker, share in (("NA", 0.0), ("NA", 0.04), ("NA", 0.06), ("NA", 0.10), ("NA", 0.25), ("?", 0.06),
                          ("?", 0.25), ("", 0.25)):
        label = {"NA": "na", "?": "question", "": "blank"}[marker]
        shapes.append((f"markers-{label}-{round(share * 100)}pct",
                       lambda seed, m=marker, p=share: markers(seed=seed, marker=m, share=p),
                       ["number"] * 4 + ["category"]))
    shapes.append(("text-number-1800", lambda seed: text_number(1800, seed), ["text", "number"]))
    shapes.append(("text-number-6000", lambda seed: text_number(6000, seed), ["text", "number"]))
    shapes.append(("thirty-labels", lambda seed: thirty_labels(seed=seed), ["text", "category", "number"]))
    shapes.append(("rare-category", lambda seed: rare_category(seed=seed), ["text", "category"]))
    return shapes


# Dirty tables: the spellings of a missing value, formatted numbers, sentinels and extremes, wide
# numeric tables beside text and imbalanced labels, each drawn again for every seed.
SPELLINGS = [".", "missing", "n.a.", "nil", "<NA>", "unknown", "not recorded", "NULL", "--", "#N/A", "(blank)",
             "?", "N/A", "NaN", "none", "-"]
DBL_MAX = "1.79769e+308"


def linear_rows(count, seed, write, columns=4):
    """`markers`' table (numbers and a region, three labels by a noisy linear rule), each number
    cell as `write(rnd, column, value)` writes it (None: the plain figure)."""
    import random
    rnd = random.Random(seed)
    plain = [lambda v: f"{50 + 12 * v:.2f}", lambda v: f"{1000 * v:.0f}", lambda v: f"{v:.4f}", lambda v: f"{7 + 2 * v:.1f}"]
    rows = []
    for _ in range(count):
        x = [rnd.gauss(0, 1) for _ in range(columns)]
        region = rnd.choice(REGIONS)
        score = x[0] + 0.8 * x[1] - 0.6 * x[2] + 0.4 * x[3] + SHIFT[region] + rnd.gauss(0, 0.45)
        label = "low" if score < -0.6 else "high" if score > 0.6 else "mid"
        cells = []
        for k in range(columns):
            written = write(rnd, k, x[k])
            cells.append(plain[k](x[k]) if written is None else written)
        rows.append(cells + [region, label])
    return ["weight", "balance", "ratio", "score", "region"], rows


def spelled_missing(spellings, share):
    return lambda rnd, k, v: rnd.choice(spellings) if rnd.random() < share else None


def money(v, decimal_comma=False):
    """A figure as accounts write it: currency sign, thousands separators, negatives in brackets."""
    amount = 5000 + 1800 * v
    text = f"{abs(amount):,.2f}"
    if decimal_comma:
        text = text.replace(",", " ").replace(".", ",").replace(" ", ".")
        return f"-{text} €" if amount < 0 else f"{text} €"
    return f"(${text})" if amount < 0 else f"${text}"


def formatted(rnd, k, v):
    """Every number column formatted its own way, some cells with blanks around them."""
    text = [lambda: money(v), lambda: f"{round(1000 * v):,}", lambda: f"{50 + 15 * v:.1f}%", lambda: f"{7 + 2 * v:.1f}"][k]()
    return f" {text} " if rnd.random() < 0.1 else text


def half_formatted(rnd, k, v):
    """Half of the cells formatted, half plain, in the same columns."""
    return formatted(rnd, k, v) if rnd.random() < 0.5 else None


def decimal_comma(rnd, k, v):
    text = [lambda: money(v, True), lambda: f"{round(1000 * v):,}".replace(",", "."), lambda: f"{50 + 15 * v:.1f} %".replace(".", ","),
            lambda: f"{7 + 2 * v:.2f}".replace(".", ",")][k]()
    return text


def sentinels(cells, value):
    """`cells` number cells of the table (drawn by the seed) hold `value`."""
    def make(count, seed):
        import random
        inputs, rows = linear_rows(count, seed, lambda rnd, k, v: None)
        rnd = random.Random(seed * 7919)
        for _ in range(cells):
            rows[rnd.randrange(len(rows))][rnd.randrange(4)] = value
        return inputs, rows
    return make


def share_sentinel(value, share):
    return lambda rnd, k, v: value if rnd.random() < share else None


def heavy_tail(count=2400, seed=1):
    """A size with a heavy tail that tells the label by its order of magnitude, two plain numbers,
    and now and then a size written as a huge figure (an export's overflow)."""
    import math
    import random
    rnd = random.Random(seed)
    rows = []
    for _ in range(count):
        magnitude = rnd.gauss(0, 1.5)
        a, b = rnd.gauss(0, 1), rnd.gauss(0, 1)
        score = magnitude / 1.5 + 0.6 * a - 0.5 * b + rnd.gauss(0, 0.45)
        label = "low" if score < -0.6 else "high" if score > 0.6 else "mid"
        size = f"{math.exp(6 + 2 * magnitude):.0f}" if rnd.random() > 0.005 else "1e+15"
        rows.append([size, f"{a:.3f}", f"{10 + 3 * b:.2f}", label])
    return ["size", "a", "b"], rows


def wide_numbers_text(count=2400, seed=1, columns=40):
    """Forty number columns of their own scales beside a short text: the label (three) follows a
    noisy linear rule over all of them and the text's topic."""
    import random
    rnd = random.Random(seed)
    names = sorted(TOPICS)[:3]
    weights = [rnd.gauss(0, 1) / columns ** 0.5 * 2 for _ in range(columns)]
    centres = [rnd.uniform(-50, 500) for _ in range(columns)]
    spreads = [10 ** rnd.uniform(-1, 3) for _ in range(columns)]
    rows = []
    for _ in range(count):
        topic = rnd.choice(names)
        x = [rnd.gauss(0, 1) for _ in range(columns)]
        score = sum(w * v for w, v in zip(weights, x)) + (names.index(topic) - 1) * 0.9 + rnd.gauss(0, 0.5)
        label = "low" if score < -0.7 else "high" if score > 0.7 else "mid"
        rows.append([short_text(rnd, topic, names)] + [f"{c + s * v:.4g}" for c, s, v in zip(centres, spreads, x)] + [label])
    return ["note"] + [f"n{k:02d}" for k in range(columns)], rows


def imbalanced(count=2400, seed=1):
    """Labels of shares about 85, 11 and 4%: the rare ones told by a short text's topic together
    with two numbers, beside two numbers that say nothing."""
    import random
    rnd = random.Random(seed)
    names = sorted(TOPICS)[:4]
    rows = []
    for _ in range(count):
        topic = rnd.choice(names)
        a, b, c, d = (rnd.gauss(0, 1) for _ in range(4))
        score = 1.2 * a + 0.8 * b + (1.2 if topic == names[0] else 0) + rnd.gauss(0, 0.5)
        label = "escalate" if score > 2.6 else "review" if score > 1.5 else "routine"
        rows.append([short_text(rnd, topic, names), f"{100 + 30 * a:.1f}", f"{b:.3f}", f"{c * 5:.2f}", f"{d:.2f}", label])
    return ["note", "load", "delay", "x1", "x2"], rows


def iris_with(cells):
    """iris with `cells` of its measurements (drawn by the seed) written as the largest double."""
    def make(seed):
        import random
        from sklearn import datasets
        names, rows = tabular(datasets.load_iris)
        rnd = random.Random(seed * 104729)
        rows = [list(r) for r in rows]
        for _ in range(cells):
            rows[rnd.randrange(len(rows))][rnd.randrange(4)] = DBL_MAX
        return names, rows
    return make


def fraud(count=4000, seed=1):
    """Transactions: 4% fraud, whose amounts are 10x to 200x the usual ones; 8% of the amounts are
    blank (fraud or not); an hour and a merchant kind that say little."""
    import random
    rnd = random.Random(seed)
    kinds = ["grocery", "fuel", "travel", "online", "dining", "pharmacy"]
    rows = []
    for _ in range(count):
        bad = rnd.random() < 0.04
        usual = rnd.lognormvariate(4.1, 0.6)
        amount = usual * rnd.uniform(10, 200) if bad else usual
        cell = "" if rnd.random() < 0.08 else f"{amount:.2f}"
        rows.append([cell, f"{rnd.randrange(24)}", rnd.choice(kinds), "fraud" if bad else "ok"])
    return ["amount", "hour", "merchant"], rows


def mostly_na(count=2400, seed=1):
    """`linear_rows`' table with "n/a" in 60% of the cells of its first number column."""
    return linear_rows(count, seed, lambda rnd, k, v: "n/a" if k == 0 and rnd.random() < 0.6 else None)


def store_codes(count=3000, seed=1, with_text=False):
    """Store codes "0101".."0940" (district, then store) whose store decides the label (three, one
    row in ten at random), beside an amount that says nothing and, with `with_text`, a short note
    that tells the label half the time."""
    import random
    rnd = random.Random(seed)
    codes = [f"{d:02d}{s:02d}" for d in range(1, 10) for s in range(1, 41)]
    labels = ["east", "west", "north"]
    of = {c: labels[random.Random(f"{seed}-{c}").randrange(3)] for c in codes}
    names = sorted(TOPICS)[:3]
    rows = []
    for _ in range(count):
        code = rnd.choice(codes)
        label = of[code] if rnd.random() > 0.1 else rnd.choice(labels)
        row = [code, f"{rnd.uniform(5, 500):.2f}"]
        if with_text:
            row.append(short_text(rnd, names[labels.index(label)] if rnd.random() < 0.5 else rnd.choice(names), names))
        rows.append(row + [label])
    return (["store", "amount", "note"] if with_text else ["store", "amount"]), rows


def zip_codes(count=3000, seed=1):
    """Five-digit zip codes, 400 of them, whose first digit decides the label (three regions in no
    order of the digits, one row in ten at random), beside a number that says nothing."""
    import random
    rnd = random.Random(seed)
    region = ["south", "west", "northeast", "central", "west", "south", "northeast", "central", "south", "west"]
    pool = [f"{rnd.randrange(10)}{rnd.randrange(10000):04d}" for _ in range(400)]
    rows = []
    for _ in range(count):
        zipcode = rnd.choice(pool)
        label = region[int(zipcode[0])] if rnd.random() > 0.1 else rnd.choice(sorted(set(region)))
        rows.append([zipcode, f"{rnd.gauss(40, 12):.0f}", label])
    return ["zip", "age"], rows


def semicolon_decimal_comma(count=2400, seed=1):
    """`linear_rows`' table written as a decimal-comma locale exports it: ";" between the cells,
    decimal commas, German column names."""
    inputs, rows = linear_rows(count, seed, decimal_comma)
    return ["gewicht", "einkommen", "anteil", "punkte", "region"], rows


# Hidden shapes: tables whose columns hold cells that a rule turning on one cell misreads.
def stray_leading_zeros(count=3000, seed=1, strays=3):
    """Units ordered (1 to 400) beside a unit price: the label (three) follows a noisy linear rule
    over both. `strays` of the unit cells are written with a leading zero ("042"), as a hand-typed
    sheet now and then has them."""
    import random
    rnd = random.Random(seed)
    rows = []
    for _ in range(count):
        units = rnd.randint(1, 400)
        price = rnd.uniform(2, 200)
        score = (units - 200) / 115 + 0.8 * (price - 101) / 57 + rnd.gauss(0, 0.45)
        label = "low" if score < -0.6 else "high" if score > 0.6 else "mid"
        rows.append([str(units), f"{price:.2f}", label])
    stray = random.Random(seed * 7907)
    small = [r for r in rows if int(r[0]) < 100]
    for r in stray.sample(small, strays):
        r[0] = f"0{int(r[0]):02d}"
    return ["units", "price"], rows


def padded_ledger(count=3000, seed=1):
    """A fixed-width ledger export: an amount in cents written "00012550" and units "000042",
    every cell padded with zeros to its column's width, and an account kind; the label (three)
    follows a noisy linear rule over the amount, the units and the kind."""
    import random
    rnd = random.Random(seed)
    kinds = {"retail": -0.5, "trade": 0.0, "wholesale": 0.5}
    rows = []
    for _ in range(count):
        units = rnd.randint(1, 600)
        cents = max(1, round(rnd.gauss(60000, 25000)))
        kind = rnd.choice(sorted(kinds))
        score = (cents - 60000) / 25000 + 0.7 * (units - 300) / 173 + kinds[kind] + rnd.gauss(0, 0.45)
        label = "small" if score < -0.6 else "large" if score > 0.6 else "usual"
        rows.append([f"{cents:08d}", f"{units:06d}", kind, label])
    return ["amount_cents", "units", "account_kind"], rows


def store_codes_hq(count=3000, seed=1):
    """`store_codes` where 1% of the rows are the head office's, written "HQ" (mostly "north")."""
    import random
    inputs, rows = store_codes(count, seed)
    rnd = random.Random(seed * 6151)
    for r in rows:
        if rnd.random() < 0.01:
            r[0] = "HQ"
            r[-1] = "north" if rnd.random() > 0.1 else rnd.choice(["east", "west"])
    return inputs, rows


def product_codes_suffix(count=3000, seed=1, share=0.01):
    """Five-digit product codes, 300 of them, each of which decides the label (three, one row in
    ten at random), beside a price that says nothing; `share` of the cells carry a variant's suffix
    letter ("48213B"), the product's label still."""
    import random
    rnd = random.Random(seed)
    pool = rnd.sample(range(10000, 100000), 300)
    labels = ["tools", "garden", "kitchen"]
    of = {p: rnd.choice(labels) for p in pool}
    rows = []
    for _ in range(count):
        product = rnd.choice(pool)
        label = of[product] if rnd.random() > 0.1 else rnd.choice(labels)
        code = f"{product}{rnd.choice('ABC')}" if rnd.random() < share else str(product)
        rows.append([code, f"{rnd.uniform(1, 90):.2f}", label])
    return ["product", "price"], rows


def zip_plus_four(count=3000, seed=1, share=0.03):
    """`zip_codes` with `share` of the zip cells written ZIP+4 ("02134-1234")."""
    import random
    inputs, rows = zip_codes(count, seed)
    rnd = random.Random(seed * 3079)
    for r in rows:
        if rnd.random() < share:
            r[0] = f"{r[0]}-{rnd.randrange(10000):04d}"
    return inputs, rows


def lab_export(count=2400, seed=1, marker="k.A.", share=0.7):
    """`linear_rows`' table exported by a lab system that writes `marker` ("keine Angabe") in
    `share` of the cells of its first measurement."""
    return linear_rows(count, seed, lambda rnd, k, v: marker if k == 0 and rnd.random() < share else None)


def lab_detection_limits(count=2400, seed=1):
    """A concentration written as the lab reports it: "<LOD" below the detection limit (about
    60% of the rows), "NR" (not run) in three quarters of the rest, the figure in the others
    (about 10%); beside two plain measurements and a site. The label (three) follows a noisy
    linear rule over the concentration, the measurements and the site."""
    import random
    rnd = random.Random(seed)
    rows = []
    for _ in range(count):
        x = [rnd.gauss(0, 1) for _ in range(3)]
        site = rnd.choice(REGIONS)
        score = 1.2 * x[0] + 0.8 * x[1] - 0.6 * x[2] + SHIFT[site] + rnd.gauss(0, 0.45)
        label = "low" if score < -0.6 else "high" if score > 0.6 else "mid"
        concentration = math.exp(1 + 0.8 * x[0])
        if x[0] < 0.25:
            cell = "<LOD"
        elif rnd.random() < 0.75:
            cell = "NR"
        else:
            cell = f"{concentration:.2f}"
        rows.append([cell, f"{50 + 12 * x[1]:.1f}", f"{x[2]:.3f}", site, label])
    return ["concentration", "ph", "ratio", "site"], rows


def semicolon_sentences(count=2400, seed=1):
    """Short notes whose sentences hold ";" (and some commas), one text column and a label: the
    topic."""
    import random
    rnd = random.Random(seed)
    names = sorted(TOPICS)[:5]
    rows = []
    for _ in range(count):
        topic = rnd.choice(names)
        first, second = short_text(rnd, topic, names), short_text(rnd, topic, names)
        text = f"{first}; {second}" if rnd.random() < 0.8 else f"{first}, {second}; again"
        rows.append([text, topic])
    return ["note"], rows


def one_column_semicolon_text(count=400, seed=1):
    """The lines of a one-column text file (a header, then one sentence a line) whose sentences
    mostly hold one ";": the file the delimiter rule must read as one column."""
    import random
    rnd = random.Random(seed)
    names = sorted(TOPICS)
    lines = ["sentence"]
    for _ in range(count):
        topic = rnd.choice(names)
        first = short_text(rnd, topic, names)
        lines.append(f"{first}; {short_text(rnd, topic, names)}" if rnd.random() < 0.7 else first)
    return lines


def dirty_shapes():
    """(name, builder of (inputs, rows) from a seed, kinds, decimal comma[, delimiter]) for every dirty
    shape."""
    mixed = ["number"] * 4 + ["category"]
    shapes = [
        ("spellings-5-at-8pct", lambda s: linear_rows(2400, s, spelled_missing(SPELLINGS[:5], 0.08)), mixed, False),
        ("spellings-7-at-42pct", lambda s: linear_rows(2400, s, spelled_missing(SPELLINGS[:7], 0.42)), mixed, False),
        ("spellings-16-at-20pct", lambda s: linear_rows(2400, s, spelled_missing(SPELLINGS, 0.20)), mixed, False),
        ("stray-word-3pct", lambda s: linear_rows(2400, s, spelled_missing(["unknown"], 0.03)), mixed, False),
        ("formatted", lambda s: linear_rows(2400, s, formatted), mixed, False),
        ("half-formatted", lambda s: linear_rows(2400, s, half_formatted), mixed, False),
        ("decimal-comma", lambda s: linear_rows(2400, s, decimal_comma), mixed, True),
        ("one-dbl-max", lambda s: sentinels(1, DBL_MAX)(2400, s), mixed, False),
        ("two-dbl-max", lambda s: sentinels(2, DBL_MAX)(2400, s), mixed, False),
        ("minus-999-at-5pct", lambda s: linear_rows(2400, s, share_sentinel("-999", 0.05)), mixed, False),
        ("heavy-tail", lambda s: heavy_tail(2400, s), ["number"] * 3, False),
        ("iris-one-dbl-max", iris_with(1), ["number"] * 4, False),
        ("iris-two-dbl-max", iris_with(2), ["number"] * 4, False),
        ("wide-40-numbers-text", lambda s: wide_numbers_text(2400, s), ["text"] + ["number"] * 40, False),
        ("imbalanced", lambda s: imbalanced(2400, s), ["text"] + ["number"] * 4, False),
        ("fraud-extreme-amounts", lambda s: fraud(4000, s), ["number", "number", "category"], False),
        ("mostly-na-60pct", lambda s: mostly_na(2400, s), mixed, False),
        ("store-codes", lambda s: store_codes(3000, s), ["category", "number"], False),
        ("store-codes-text", lambda s: store_codes(3000, s, True), ["category", "number", "text"], False),
        ("zip-codes", lambda s: zip_codes(3000, s), ["category", "number"], False),
        ("semicolon-decimal-comma", lambda s: semicolon_decimal_comma(2400, s), mixed, True, ";"),
    ]
    return shapes


def hidden_shapes():
    """(name, builder, kinds, decimal comma) for every hidden shape: scikit-learn is given each
    column as what it is (a padded quantity a number, a code a category, a figure beside markers
    a number whose markers are NaN)."""
    return [
        ("stray-leading-zeros", lambda s: stray_leading_zeros(3000, s), ["number", "number"], False),
        ("stray-leading-zeros-none", lambda s: stray_leading_zeros(3000, s, 0), ["number", "number"], False),
        ("padded-ledger", lambda s: padded_ledger(3000, s), ["number", "number", "category"], False),
        ("store-codes-hq", lambda s: store_codes_hq(3000, s), ["category", "number"], False),
        ("product-codes-suffix", lambda s: product_codes_suffix(3000, s), ["category", "number"], False),
        ("product-codes", lambda s: product_codes_suffix(3000, s, 0), ["category", "number"], False),
        ("zip-plus-four", lambda s: zip_plus_four(3000, s), ["category", "number"], False),
        ("lab-ka-70pct", lambda s: lab_export(2400, s), ["number"] * 4 + ["category"], False),
        ("lab-blank-70pct", lambda s: lab_export(2400, s, ""), ["number"] * 4 + ["category"], False),
        ("lab-markers-90pct", lambda s: lab_detection_limits(2400, s), ["number"] * 3 + ["category"], False),
        ("semicolon-sentences", lambda s: semicolon_sentences(2400, s), ["text"], False),
    ]


def write_table(folder, name, inputs, rows, row_prefix="r", delimiter=","):
    path = os.path.join(folder, f"{name}.csv")
    with open(path, "w", newline="", encoding="utf-8") as f:
        w = csv.writer(f, delimiter=delimiter)
        w.writerow(["row_id"] + inputs + ["label"])
        for i, row in enumerate(rows):
            w.writerow([f"{row_prefix}{i}"] + row)
    return path


def tool(*args, home=None):
    env = {**os.environ, "HOME": home} if home else None
    out = subprocess.run(["node", TOOL, *args], capture_output=True, text=True, env=env)
    if out.returncode != 0:
        sys.exit(f"tarnquiver {' '.join(args[:2])}: {out.stderr.strip()}")
    return out.stdout


def fields_of(text, columns):
    if len(columns) == 1:
        return [text]
    values, at = [""] * len(columns), -1
    for line in text.split("\n"):
        nxt = next((k for k in range(at + 1, len(columns)) if line.startswith(columns[k] + ": ")), -1)
        if nxt >= 0:
            at = nxt
            values[at] = line[len(columns[at]) + 2:]
        elif at >= 0:
            values[at] += "\n" + line
    return values


def read_split(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def kinds_of(inputs, numeric):
    """Each input column's kind: "number", "category" or "text". `numeric` is a list of kinds, or
    True for a table of numbers and False for one text."""
    if isinstance(numeric, (list, tuple)):
        return list(numeric)
    return ["number" if numeric else "text"] * len(inputs)


def number_or_nan(value, decimal_comma=False):
    """A cell of a number column as scikit-learn's pipeline is given it: the number once its
    formatting is removed (currency signs, thousands separators, percent signs, blanks; brackets
    for a negative), or NaN for anything else (a marker, a blank, a stray word), which the imputer
    fills with the mean. Percent figures keep their scale: the column is standardised anyway."""
    import re
    text = value.strip()
    negative = text.startswith("(") and text.endswith(")")
    text = re.sub(r"[\s$\u20ac\u00a3\u00a5%()]", "", text)
    text = text.replace(".", "").replace(",", ".") if decimal_comma else text.replace(",", "")
    try:
        x = float(text)
    except ValueError:
        return float("nan")
    x = -x if negative else x
    return x if x == x and abs(x) != float("inf") else float("nan")


def reference(manifest, kinds, decimal_comma=False, details=False):
    import numpy as np
    from sklearn.compose import ColumnTransformer
    from sklearn.feature_extraction.text import TfidfVectorizer
    from sklearn.impute import SimpleImputer
    from sklearn.linear_model import LogisticRegression
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import OneHotEncoder, StandardScaler

    columns = manifest["mapping"]["input_columns"]
    train = read_split(manifest["splits"]["train"]["path"])
    holdout = read_split(manifest["splits"]["holdout"]["path"])

    def values(r):
        return r.get("inputs") or fields_of(r["text"], columns)

    start = time.monotonic()
    if len(columns) == 1 and kinds[0] == "text":
        prep = TfidfVectorizer(ngram_range=(1, 2))

        def matrix(rows):
            return [values(r)[0] for r in rows]
    else:
        parts = []
        for k, kind in enumerate(kinds):
            if kind == "number":
                parts.append((f"n{k}", make_pipeline(SimpleImputer(strategy="mean"), StandardScaler()), [k]))
            elif kind == "category":
                parts.append((f"c{k}", OneHotEncoder(handle_unknown="ignore"), [k]))
            else:
                parts.append((f"t{k}", TfidfVectorizer(ngram_range=(1, 2)), k))
        prep = ColumnTransformer(parts)

        def matrix(rows):
            table = np.empty((len(rows), len(columns)), dtype=object)
            for i, r in enumerate(rows):
                for k, v in enumerate(values(r)):
                    table[i, k] = number_or_nan(v, decimal_comma) if kinds[k] == "number" else v
            return table
    truth = np.array([r["label"] for r in holdout])
    try:
        train_x = prep.fit_transform(matrix(train))
        model = LogisticRegression(max_iter=2000).fit(train_x, [r["label"] for r in train])
    except ValueError as err:
        # A statistic that overflows (one cell of the largest double) leaves NaN in the matrix,
        # which the fit refuses: scikit-learn answers nothing for that table.
        if not details:
            raise
        return {"accuracy": None, "macro_recall": None, "seconds": time.monotonic() - start, "error": str(err)[:80]}
    seconds = time.monotonic() - start
    predicted = model.predict(prep.transform(matrix(holdout)))
    accuracy = float(np.mean(predicted == truth))
    if not details:
        return accuracy, seconds
    return {"accuracy": accuracy, "macro_recall": macro_recall(truth.tolist(), predicted.tolist()), "seconds": seconds}


def macro_recall(truth, predicted):
    """The mean over the held-out labels of the share of each label's rows answered right."""
    labels = sorted(set(truth))
    return sum(sum(1 for t, p in zip(truth, predicted) if t == p == k) / truth.count(k) for k in labels) / len(labels)


def run_one(folder, name, inputs, rows, numeric, row_prefix="r", seed=42):
    kinds = kinds_of(inputs, numeric)
    source = write_table(folder, name, inputs, rows, row_prefix)
    root = os.path.join(folder, f"{name}-root")
    os.makedirs(root, exist_ok=True)
    with open(os.path.join(root, "workload-card.json"), "w") as f:
        f.write("{}")
    tool("capture-import", "inspect-csv", "--source", source, "--artifact-root", root, "--json")
    mapping = [a for c in inputs for a in ("--input-column", c)]
    prepared = json.loads(tool("capture-import", "prepare-classification", "--source", source, "--artifact-root", root,
                               "--label-column", "label", "--group-column", "row_id", *mapping, "--json"))
    with open(prepared["manifest_path"], encoding="utf-8") as f:
        manifest = json.load(f)
    out = tool("capture-import", "train-classification", "--manifest", prepared["manifest_path"], "--run-id",
               f"bench-{name}", "--model", "bench", "--seed", str(seed), "--jsonl", home=folder)
    record = json.loads(out.strip().splitlines()[-1])["result"]
    ours_seconds = (record["timings_ms"]["preparing"] + record["timings_ms"]["training"]) / 1000
    ref_accuracy, ref_seconds = reference(manifest, kinds)
    kind = "mixed table" if len(set(kinds)) > 1 else {"number": "table of numbers", "text": "text",
                                                       "category": "table of categories"}[kinds[0]]
    return {
        "data_set": name,
        "kind": kind,
        "rows": len(rows),
        "holdout_rows": record["heldout"]["examples"],
        "ours_accuracy": record["heldout"]["accuracy"],
        "sklearn_accuracy": round(ref_accuracy, 6),
        "tfidf_baseline_accuracy": record["linear_baseline"]["accuracy"],
        "chosen": record["model"]["selection"]["chosen"],
        "accuracy_gap_points": round((ref_accuracy - record["heldout"]["accuracy"]) * 100, 2),
        "ours_seconds": round(ours_seconds, 3),
        "sklearn_seconds": round(ref_seconds, 3),
        "time_ratio": round(ours_seconds / max(ref_seconds, 1e-9), 2),
    }


def tool_at(program, *args, home=None):
    """The tool of `program` run on `args`: (exit code, standard output, standard error)."""
    env = {**os.environ, "HOME": home} if home else None
    out = subprocess.run(["node", program, *args], capture_output=True, text=True, env=env)
    return out.returncode, out.stdout, out.stderr


def ours_on(program, folder, name, source, inputs, rows, seed):
    """One tool's run on a table: held-out accuracy, macro recall over the held-out rows (from
    its export of predictions), its TF-IDF baseline's accuracy, what it saved, the kinds it read,
    and whether the saved model answers a prediction (None where a step failed)."""
    home = os.path.join(folder, f"home-{name}")
    root = os.path.join(folder, f"{name}-root")
    os.makedirs(home, exist_ok=True)
    os.makedirs(root, exist_ok=True)
    with open(os.path.join(root, "workload-card.json"), "w") as f:
        f.write("{}")
    mapping = [a for c in inputs for a in ("--input-column", c)]
    tool_at(program, "capture-import", "inspect-csv", "--source", source, "--artifact-root", root, "--json", home=home)
    code, out, err = tool_at(program, "capture-import", "prepare-classification", "--source", source, "--artifact-root", root,
                             "--label-column", "label", "--group-column", "row_id", *mapping, "--json", home=home)
    if code != 0:
        return {"error": err.strip()[:120]}
    manifest_path = json.loads(out)["manifest_path"]
    code, out, err = tool_at(program, "capture-import", "train-classification", "--manifest", manifest_path, "--run-id",
                             f"bench-{name}", "--model", "bench", "--seed", str(seed), "--jsonl", home=home)
    if code != 0:
        return {"manifest_path": manifest_path, "error": err.strip()[:120]}
    record = json.loads(out.strip().splitlines()[-1])["result"]
    result = {
        "manifest_path": manifest_path,
        "accuracy": record["heldout"]["accuracy"],
        "baseline": record["linear_baseline"]["accuracy"],
        "chosen": "baseline" if record["model"]["selection"]["chosen"] == "tfidf-logistic-regression" else "classifier",
        "numbers_read": sum(1 for k in record["model"]["selection"]["column_kinds"].values() if k.startswith("number")),
        "seconds": round((record["timings_ms"]["preparing"] + record["timings_ms"]["training"]) / 1000, 2),
        "macro_recall": None,
    }
    code, out, _ = tool_at(program, "capture-import", "export-classification-predictions", "--run-manifest",
                           record["manifest_path"], "--json", home=home)
    if code == 0:
        # The export answers the table's rows by number; a held-out example is found by its inputs
        # (preparation drops repeated inputs, so they name one row).
        with open(json.loads(out)["output_path"], encoding="utf-8") as f:
            answered = {int(row[0]): row[-2] for row in list(csv.reader(f))[1:]}
        number_of = {tuple(v.strip() for v in row[:-1]): i + 1 for i, row in enumerate(rows)}
        with open(record["dataset"]["splits"]["holdout"]["path"], encoding="utf-8") as f:
            held = [json.loads(line) for line in f if line.strip()]
        predicted = [answered.get(number_of.get(tuple(v.strip() for v in r["inputs"]))) for r in held]
        result["macro_recall"] = round(macro_recall([r["label"] for r in held], predicted), 6)
    # The saved model, read back from its file, answers the held-out rows as the run scored them.
    code, out, _ = tool_at(program, "capture-import", "repeat-classification-evaluation", "--run-manifest",
                           record["manifest_path"], "--json", home=home)
    result["reproduced"] = code == 0 and json.loads(out)["verdict"]["status"] == "reproduced"
    return result


def dirty_table(folder, args, shapes=None):
    """Every dirty shape (or each of `shapes`) over each seed: ours (and, with --before, the tool of an earlier commit),
    scikit-learn's per-column pipeline on the same split, and the tool's TF-IDF baseline; accuracy
    and macro recall; then per shape the means over the seeds."""
    import statistics
    seeds = [int(x) for x in args.seeds.split(",")]
    results = []
    for name, build, kinds, comma, *delimiter in shapes or dirty_shapes():
        if args.only and not name.startswith(tuple(args.only.split(","))):
            continue
        for seed in seeds:
            inputs, rows = build(seed)
            source = write_table(folder, f"{name}-s{seed}", inputs, rows, f"s{seed}-r", *delimiter)
            ours = ours_on(TOOL, folder, f"{name}-s{seed}", source, inputs, rows, seed)
            before = ours_on(args.before, folder, f"{name}-s{seed}-before", source, inputs, rows, seed) if args.before else None
            # scikit-learn fits the split our tool prepared (the split is the same for both tools: it
            # follows the row ids alone).
            ref = None
            if "manifest_path" in ours:
                with open(ours["manifest_path"], encoding="utf-8") as f:
                    ref = reference(json.load(f), kinds, comma, details=True)
            result = {"shape": name, "seed": seed, "ours": ours, "sklearn": ref, "before": before}
            results.append(result)
            print(json.dumps(result), flush=True)

    def shown(value):
        return "-" if value is None else f"{value:.3f}"

    print("\n| shape | seed | ours | scikit-learn | baseline | before | ours macro recall | scikit-learn macro recall |"
          " before macro recall | saved | reloads |\n|---|---|---|---|---|---|---|---|---|---|---|")
    for r in results:
        ours, ref, before = r["ours"], r["sklearn"] or {}, r["before"] or {}
        print(f"| {r['shape']} | {r['seed']} | {shown(ours.get('accuracy'))} | {shown(ref.get('accuracy'))} | "
              f"{shown(ours.get('baseline'))} | {shown(before.get('accuracy'))} | {shown(ours.get('macro_recall'))} | "
              f"{shown(ref.get('macro_recall'))} | {shown(before.get('macro_recall'))} | {ours.get('chosen', ours.get('error'))} | "
              f"{'yes' if ours.get('reproduced') else 'NO'} |")
    print("\n| shape | ours (mean) | scikit-learn (mean) | baseline (mean) | before (mean) | ours macro recall | "
          "scikit-learn macro recall | met |\n|---|---|---|---|---|---|---|---|")
    met = True
    for name in dict.fromkeys(r["shape"] for r in results):
        rs = [r for r in results if r["shape"] == name]

        def mean(key, side):
            values = [(r[side] or {}).get(key) for r in rs]
            return statistics.mean(values) if values and None not in values else None
        ours, ref, base, before = mean("accuracy", "ours"), mean("accuracy", "sklearn"), mean("baseline", "ours"), mean("accuracy", "before")
        ours_recall, ref_recall = mean("macro_recall", "ours"), mean("macro_recall", "sklearn")
        # Met: at or above scikit-learn (where it answers) in accuracy and macro recall, at or
        # above the tool before the change, and every saved model reproduced after reload.
        ok = ours is not None and all(r["ours"].get("reproduced") for r in rs)
        # (Figures are kept to six places, so equal ones may differ by a rounding.)
        ok = ok and (ref is None or ours >= ref - 1e-6) and (ref_recall is None or ours_recall is None or ours_recall >= ref_recall - 1e-6)
        ok = ok and (before is None or ours >= before - 0.002)
        met = met and ok
        print(f"| {name} | {shown(ours)} | {shown(ref)} | {shown(base)} | {shown(before)} | {shown(ours_recall)} | "
              f"{shown(ref_recall)} | {'yes' if ok else 'NO'} |")
    print(json.dumps({"all_targets_met": met}))


def shapes_table(folder, args):
    """Every generated shape (and the installed packages' mixed table) over each seed, beside
    scikit-learn and the tool's own TF-IDF baseline; then per shape the medians over the seeds."""
    import statistics
    shapes = generated_shapes()
    if os.path.exists(args.dpkg_status):
        names, rows = installed_packages(args.dpkg_status)
        shapes.append(("installed-packages-all-four", lambda seed, n=names, r=rows: (n, r),
                       ["number", "category", "category", "text"]))
    seeds = [int(x) for x in args.seeds.split(",")]
    results = []
    for name, build, kinds in shapes:
        if args.only and not name.startswith(tuple(args.only.split(","))):
            continue
        for seed in seeds:
            inputs, rows = build(seed)
            result = run_one(folder, f"{name}-s{seed}", inputs, rows, kinds, row_prefix=f"s{seed}-r", seed=seed)
            result["shape"], result["seed"] = name, seed
            results.append(result)
            print(json.dumps(result), flush=True)
    print("\n| shape | seed | ours | scikit-learn | baseline | chosen |\n|---|---|---|---|---|---|")
    for r in results:
        chosen = "baseline" if r["chosen"] == "tfidf-logistic-regression" else "classifier"
        print(f"| {r['shape']} | {r['seed']} | {r['ours_accuracy']:.3f} | {r['sklearn_accuracy']:.3f} | "
              f"{r['tfidf_baseline_accuracy']:.3f} | {chosen} |")
    print("\n| shape | ours (median) | scikit-learn (median) | baseline (median) | ours - baseline (mean) | met |"
          "\n|---|---|---|---|---|---|")
    met = True
    for name in dict.fromkeys(r["shape"] for r in results):
        rs = [r for r in results if r["shape"] == name]
        ours = statistics.median(r["ours_accuracy"] for r in rs)
        ref = statistics.median(r["sklearn_accuracy"] for r in rs)
        base = statistics.median(r["tfidf_baseline_accuracy"] for r in rs)
        over_base = statistics.mean(r["ours_accuracy"] - r["tfidf_baseline_accuracy"] for r in rs)
        ok = ours >= ref and over_base >= 0
        met = met and ok
        print(f"| {name} | {ours:.3f} | {ref:.3f} | {base:.3f} | {over_base:+.3f} | {'yes' if ok else 'NO'} |")
    print(json.dumps({"all_targets_met": met}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--fortunes", default="/usr/share/games/fortunes")
    parser.add_argument("--dpkg-status", default="/var/lib/dpkg/status")
    parser.add_argument("--only", help="run only the sets whose name starts with this (or one of these, comma-separated)")
    parser.add_argument("--shapes", action="store_true",
                        help="the generated shapes (and the installed packages' table) over several seeds instead")
    parser.add_argument("--seeds", default="1,2,3", help="seeds of --shapes and --dirty, comma-separated")
    parser.add_argument("--dirty", action="store_true",
                        help="the dirty tables (missing spellings, formatted numbers, sentinels, wide, imbalanced) instead")
    parser.add_argument("--hidden", action="store_true",
                        help="the hidden shapes (stray leading zeros, padded figures, codes with a few letters, postal codes "
                             "with extensions, unlisted markers, text holding \";\") instead, as --dirty runs its tables")
    parser.add_argument("--before", help="with --dirty or --hidden: the tool of an earlier commit, run on the same tables")
    args = parser.parse_args()
    if args.hidden:
        with tempfile.TemporaryDirectory() as folder:
            dirty_table(folder, args, hidden_shapes())
        return
    if args.dirty:
        with tempfile.TemporaryDirectory() as folder:
            dirty_table(folder, args)
        return
    if args.shapes:
        with tempfile.TemporaryDirectory() as folder:
            shapes_table(folder, args)
        return
    from sklearn import datasets

    sets = [
        ("iris", *tabular(datasets.load_iris), True),
        ("wine", *tabular(datasets.load_wine), True),
        ("breast-cancer", *tabular(datasets.load_breast_cancer), True),
        ("digits", *tabular(datasets.load_digits), True),
    ]
    if os.path.isdir(args.fortunes):
        sets.append(("fortunes", *fortunes(args.fortunes), False))
    else:
        print(f"fortunes: skipped, no category files in {args.fortunes}", file=sys.stderr)
    sets.append(("package-descriptions", *package_descriptions(), False))
    if os.path.exists(args.dpkg_status):
        names, rows = installed_packages(args.dpkg_status)
        kinds = ["number", "category", "category", "text"]
        for label, keep in (("description", [3]), ("categories-description", [1, 2, 3]), ("all-four", [0, 1, 2, 3])):
            sets.append((f"installed-packages-{label}", [names[k] for k in keep],
                         [[r[k] for k in keep] + [r[-1]] for r in rows], [kinds[k] for k in keep]))
    else:
        print(f"installed packages: skipped, no {args.dpkg_status}", file=sys.stderr)
    sets.append(("tickets", *tickets(), ["number", "category", "category", "text"]))
    sets.append(("categories", *categories(), ["category"] * 5))

    results = []
    with tempfile.TemporaryDirectory() as folder:
        for name, inputs, rows, numeric in sets:
            if args.only and not name.startswith(tuple(args.only.split(","))):
                continue
            result = run_one(folder, name, inputs, rows, numeric)
            result["accuracy_target_met"] = result["accuracy_gap_points"] <= 0
            result["time_target_met"] = result["time_ratio"] <= 3
            results.append(result)
            print(json.dumps(result))
    print(json.dumps({"all_targets_met": all(r["accuracy_target_met"] and r["time_target_met"] for r in results)}))


if __name__ == "__main__":
    main()
