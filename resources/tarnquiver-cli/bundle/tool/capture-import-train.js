'use strict';
// `capture-import train-classification --manifest PATH --run-id ID --model ID --jsonl`: trains a
// small classifier on the CPU from a prepared dataset and prints JSON lines: measured
// phases, then the run record. Three models are fitted on `train`: the majority class, a word
// TF-IDF logistic regression over every input column read as one text (the competitive
// baseline) and the classifier itself (standardised numbers, category indicators and word and
// character n-grams of each text column, logistic regression, regularisation and length of fit
// chosen on `dev`, a fit to convergence beside them on a small table; see classifier-features.js).
// The saved model is read back and must answer as it was scored before the run succeeds. The
// baseline takes part in that choice: one of
// the two is clearly better on `dev` when it answers more rows right than the other by at least
// the spread of that difference (the square root of the rows on which exactly one of them is
// right), and the classifier also when it answers each row as the baseline does. When neither is
// and the table is small (see CV_FOLDS and CV_MAX_TEXT_ROWS), both are fitted again on folds of
// `train` and `dev`, and the classifier is saved only when it is clearly better on those rows by
// the same measure; otherwise the baseline is saved unless the classifier is clearly better on
// `dev`. So the saved model is never one that the validation split found clearly worse than the
// baseline, nor one that beat it on a few hundred rows, or on the folds, by a row's chance. All
// are scored on `holdout`. Weights are saved as JSON with the run record beside them.
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {
  parseOptions, single, ensurePrivateDir, writePrivateJson, writePrivateFile, sha256Hex, fail,
} = require('./capture-import-common.js');
const { withRegistryLock, reserveRunId, releaseRunId, readRegistry, RunIdUsed } = require('./capture-import-registry.js');
const { readBounded, readJsonBounded, LIMITS } = require('../shared/file-reader.js');
const {
  inputsOf, TableFeatures, Featurizer, fitFullBatch, MAX_COLUMN_CHARS, mapInTurns, atOnce, inTurns, TURN_ROWS,
} = require('./classifier-features.js');

const RUN_SCHEMA = 'tarnquiver.capture_import.classification_run.v1';
const DATASET_SCHEMA = 'tarnquiver.capture_import.classification_dataset.v2';
const WEIGHTS_SCHEMA = 'tarnquiver.local_classifier.weights.v1';
const RESOLVED_ID = 'tarnquiver-cpu-ngram-logreg-v1';
const LINEAR_BASELINE = 'tfidf-logistic-regression';
// The text classifier's L2 penalty is weak; what holds it back is the length of its fit, chosen
// on `dev` (see EPOCHS). A second, stronger penalty fitted beside it doubled the training time
// and, scored on the same passes, gave the same choice or one indistinguishable on `dev`.
const LAMBDAS = [1e-6];
// Each is fitted with a step that stays (noisy at its end, but it goes far on long texts and few
// rows) and, on a table small enough to be judged on folds (CV_MAX_TEXT_ROWS), with one that
// shrinks pass by pass (1/(1 + passes): it settles where many labels share a few words); the
// validation split chooses among their scored passes. A larger table takes enough steps for the
// steady one's noise to average out, and a second fit would double its time.
const DECAYS = [false, true];
const BASELINE_LAMBDA = 1e-5;
// A table without text is fitted once, with an L2 penalty of 1 / (2 * rows) |W|^2 on the mean
// loss (inverse strength 1 on the summed loss): what a standard logistic regression does, and
// the fit is too cheap to need a search. A table with categories takes it only while its training
// rows times its columns times its labels stay within FULL_FIT_MAX_WORK (one pass over them is
// a few milliseconds, and a fit to convergence takes hundreds); a larger one takes the SGD fit,
// as text does, and its many rows leave SGD little noise to average away.
const NUMERIC_STRENGTH = 1;
const FULL_FIT_MAX_WORK = 250000;
// A table with text is fitted to convergence beside the SGD fits (see train) while one step of
// that fit stays within this: a pass over the training rows' filled places times the labels, and
// the search's own passes over every weight (features times labels, L_BFGS_WEIGHT_PASSES times),
// which a wide vocabulary makes the larger part. A step is then up to about 80 ms (measured on a
// 7,800-row text table of random labels at 7.6 million: 81 ms a step). Such a fit may take a
// hundred steps or more before it settles, so it stops, converged or not, after
// CONVERGED_FIT_BUDGET of that work: about 3 seconds at that speed, and as much again for each
// fold when the choice is made on folds (see CV_FOLDS). A table of little work converges well
// within it.
const CONVERGED_FIT_MAX_WORK = 10000000;
const CONVERGED_FIT_BUDGET = 280000000;
const L_BFGS_WEIGHT_PASSES = 48;
// Passes over the training split: at least EPOCHS, and on a small split as many more as give
// MIN_UPDATES steps in all (up to MAX_EPOCHS), which a few hundred rows need to converge. The
// classifier's fit is scored on `dev` after pass EPOCHS and after each doubling, and the best
// of these is kept, so a split that more passes would overfit keeps an earlier one.
const EPOCHS = 4;
const MIN_UPDATES = 20000;
const MAX_EPOCHS = 40;
const MAX_FEATURES = 40000;
const MAX_FAILURES = 25;
// A label with fewer held-out rows than this is reported but never judged: one row of it could
// swing a macro-F1 on its own.
const MIN_JUDGED_SUPPORT = 5;
// A table fitted to convergence (see NUMERIC_STRENGTH) is fitted in about a second at most, so
// when the validation split does not find it clearly better than the baseline, the choice is
// made again on the training and validation rows together, each answered by models fitted on
// the other folds (groups kept whole): a few hundred validation rows cannot tell apart two models
// that differ by a few answers.
// A table of numbers beyond FULL_FIT_MAX_WORK is still fitted to convergence, but not five times
// more: its validation split is large enough to decide alone.
const CV_FOLDS = 5;
// A table with text is judged on folds too while its training and validation rows are at most
// this many: each fold fits both models again, and past this the validation split is large
// enough to decide alone.
const CV_MAX_TEXT_ROWS = 10000;
// The rows that the saved model, read back, must answer as the run did: every held-out row, and
// training rows up to this many in all.
const RELOAD_CHECK_ROWS = 500;
// Documents read between two chances for a cancel to be seen while the text features are built
// (a document of 2,000 characters takes a few milliseconds).
const TURN_DOCS = 256;

class Cancelled extends Error {}

// Deterministic pseudo-random numbers (mulberry32).
function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// The caller bounds the text (each column is cut on its own, see classifier-features.js).
function words(text) {
  return String(text).toLowerCase().match(/[\p{L}\p{N}]+/gu) || [];
}

// `prefix` names the column a term came from ("" for a one-column text).
function wordTerms(text, prefix = '') {
  return words(text).map((w) => `${prefix}w:${w}`);
}

function pairsOf(toks, prefix) {
  const terms = toks.map((w) => `${prefix}w:${w}`);
  for (let i = 1; i < toks.length; i += 1) terms.push(`${prefix}b:${toks[i - 1]} ${toks[i]}`);
  return terms;
}

function pairTerms(text, prefix = '') {
  return pairsOf(words(text), prefix);
}

function ngramTerms(text, prefix = '') {
  const toks = words(text);
  const terms = pairsOf(toks, prefix);
  for (const tok of toks) for (const c of charTerms(tok, prefix)) terms.push(c);
  return terms;
}

// The terms a saved model's text was read with ("words": the baseline's words alone).
const TERMS = {
  words: { extract: wordTerms, kind: 'word' },
  'word-pairs': { extract: pairTerms, kind: 'pairs' },
  ngrams: { extract: ngramTerms, kind: 'ngram' },
};

// Words repeat far more often than they differ, so each word's character n-grams are made once
// (per column).
const charCache = new Map();
function charTerms(tok, prefix) {
  const key = `${prefix}${tok}`;
  let terms = charCache.get(key);
  if (terms) return terms;
  terms = [];
  const padded = ` ${tok} `;
  for (let n = 3; n <= 5; n += 1) {
    for (let i = 0; i + n <= padded.length; i += 1) terms.push(`${prefix}c:${padded.slice(i, i + n)}`);
  }
  if (charCache.size < 500000) charCache.set(key, terms);
  return terms;
}

// TF-IDF with a vocabulary of the most frequent terms (ties by term), smoothed idf. A document is
// its parts (the text columns of an example): the terms of each part are named by the part's
// place when there are several, and each part is L2-normalised on its own and weighted equally,
// so a long part neither crowds out nor outweighs a short one.
// Terms become integer ids as they are read, so documents are sorted id arrays rather than maps:
// tens of thousands of small maps would keep the garbage collector busier than the fitting.
class Vectorizer {
  constructor(extract, { sublinear, kind }) {
    this.extract = extract;
    this.sublinear = sublinear;
    this.kind = kind;
  }

  termsOf(parts) {
    if (parts.length === 1) return [this.extract(parts[0], '')];
    return parts.map((part, p) => this.extract(part, `${p}|`));
  }

  // Learns the vocabulary from `docs` (arrays of parts) and gives their vectors; a generator that
  // yields every TURN_DOCS documents (see classifier-features.js).
  * fitting(docs) {
    const ids = new Map();
    const coded = new Array(docs.length);
    for (let d = 0; d < docs.length; d += 1) {
      if (d % TURN_DOCS === TURN_DOCS - 1) yield;
      coded[d] = this.termsOf(docs[d]).map((terms) => {
        const arr = new Int32Array(terms.length);
        for (let i = 0; i < terms.length; i += 1) {
          let id = ids.get(terms[i]);
          if (id === undefined) {
            id = ids.size;
            ids.set(terms[i], id);
          }
          arr[i] = id;
        }
        return arr.sort();
      });
    }
    yield;
    // Parts never share a term, so a term's document frequency is counted within its part.
    const df = new Int32Array(ids.size);
    for (const doc of coded) {
      for (const arr of doc) for (let i = 0; i < arr.length; i += 1) if (i === 0 || arr[i] !== arr[i - 1]) df[arr[i]] += 1;
    }
    const all = [...ids.keys()];
    const kept = all.map((_, id) => id)
      .sort((a, b) => df[b] - df[a] || (all[a] < all[b] ? -1 : 1))
      .slice(0, MAX_FEATURES)
      .sort((a, b) => (all[a] < all[b] ? -1 : 1));
    const remap = new Int32Array(ids.size).fill(-1);
    kept.forEach((id, i) => { remap[id] = i; });
    this.terms = kept.map((id) => all[id]);
    this.vocab = new Map(this.terms.map((t, i) => [t, i]));
    this.idf = Float64Array.from(kept, (id) => Math.log((1 + docs.length) / (1 + df[id])) + 1);
    const out = new Array(coded.length);
    for (let d = 0; d < coded.length; d += 1) {
      if (d % TURN_DOCS === TURN_DOCS - 1) yield;
      out[d] = this.vector(coded[d].map((arr) => {
        for (let i = 0; i < arr.length; i += 1) arr[i] = remap[arr[i]];
        return arr.sort();
      }));
    }
    return out;
  }

  // `known` (optional): one flag per vocabulary term; a term whose flag is 0 is read as unknown.
  transform(parts, known = null) {
    return this.vector(this.termsOf(parts).map((terms) => {
      const arr = new Int32Array(terms.length);
      for (let i = 0; i < terms.length; i += 1) {
        const id = this.vocab.get(terms[i]);
        arr[i] = id === undefined || (known && !known[id]) ? -1 : id;
      }
      return arr.sort();
    }));
  }

  // Sorted arrays of vocabulary indexes (-1 for unknown terms), one per part, as one row: each
  // part L2-normalised and scaled by 1/sqrt(parts), so the row's norm is at most 1.
  vector(arrs) {
    const weight = 1 / Math.sqrt(arrs.length);
    let total = 0;
    for (const arr of arrs) for (let i = 0; i < arr.length; i += 1) if (arr[i] >= 0 && (i === 0 || arr[i] !== arr[i - 1])) total += 1;
    const idx = new Int32Array(total);
    const val = new Float64Array(total);
    let n = -1;
    for (const arr of arrs) {
      const first = n + 1;
      for (let i = 0; i < arr.length; i += 1) {
        if (arr[i] < 0) continue;
        if (i === 0 || arr[i] !== arr[i - 1]) {
          n += 1;
          idx[n] = arr[i];
        }
        val[n] += 1;
      }
      let norm = 0;
      for (let j = first; j <= n; j += 1) {
        val[j] = (this.sublinear ? 1 + Math.log(val[j]) : val[j]) * this.idf[idx[j]];
        norm += val[j] * val[j];
      }
      norm = Math.sqrt(norm) || 1;
      for (let j = first; j <= n; j += 1) val[j] = (val[j] / norm) * weight;
    }
    return { idx, val };
  }
}

// Multinomial logistic regression fitted by SGD with L2 (weights kept as scale * W). A row's loss
// curves at most half as much as the squared norm of the row (its bias included) along any step,
// so a step beyond 4 / (|x|^2 + 1) overshoots the row's own optimum and raises its loss: each
// row's step is held within that bound. Rows of text (norm at most 1) and a few indicators keep
// the full step; a row in which a skewed number column stands many spreads from its mean no
// longer throws the weights about at every pass.
class LogisticRegression {
  constructor(features, classes) {
    this.F = features;
    this.K = classes;
    this.W = new Float64Array(features * classes);
    this.b = new Float64Array(classes);
    this.scale = 1;
  }

  scores(x, out) {
    const { K, W } = this;
    for (let k = 0; k < K; k += 1) out[k] = 0;
    for (let j = 0; j < x.idx.length; j += 1) {
      const base = x.idx[j] * K;
      const v = x.val[j] * this.scale;
      for (let k = 0; k < K; k += 1) out[k] += v * W[base + k];
    }
    for (let k = 0; k < K; k += 1) out[k] += this.b[k];
    return out;
  }

  predict(x, buf = new Float64Array(this.K)) {
    const s = this.scores(x, buf);
    let best = 0;
    for (let k = 1; k < this.K; k += 1) if (s[k] > s[best]) best = k;
    return best;
  }

  async fit(xs, ys, { lambda, epochs, seed, onEpoch, checkpoint, decay = false }) {
    const { K, W } = this;
    const next = rng(seed);
    const order = xs.map((_, i) => i);
    const p = new Float64Array(K);
    const reach = new Float64Array(xs.length);
    for (let i = 0; i < xs.length; i += 1) {
      let sq = 1;
      for (let j = 0; j < xs[i].val.length; j += 1) sq += xs[i].val[j] * xs[i].val[j];
      reach[i] = 4 / sq;
    }
    let t = 0;
    for (let epoch = 0; epoch < epochs; epoch += 1) {
      for (let i = order.length - 1; i > 0; i -= 1) {
        const j = Math.floor(next() * (i + 1));
        [order[i], order[j]] = [order[j], order[i]];
      }
      for (let n = 0; n < order.length; n += 1) {
        if (n % 4096 === 0) await checkpoint();
        const i = order[n];
        const x = xs[i];
        const lr = 0.5 / (1 + 0.5 * lambda * t + (decay ? t / order.length : 0));
        t += 1;
        this.scores(x, p);
        let max = -Infinity;
        for (let k = 0; k < K; k += 1) if (p[k] > max) max = p[k];
        let sum = 0;
        for (let k = 0; k < K; k += 1) sum += (p[k] = Math.exp(p[k] - max));
        for (let k = 0; k < K; k += 1) p[k] = p[k] / sum - (k === ys[i] ? 1 : 0);
        this.scale *= 1 - lr * lambda;
        const rate = Math.min(lr, reach[i]);
        const step = rate / this.scale;
        for (let j = 0; j < x.idx.length; j += 1) {
          const base = x.idx[j] * K;
          const v = x.val[j] * step;
          for (let k = 0; k < K; k += 1) W[base + k] -= v * p[k];
        }
        for (let k = 0; k < K; k += 1) this.b[k] -= rate * p[k];
        if (this.scale < 1e-9) this.rescale();
      }
      await onEpoch(epoch + 1);
    }
    this.rescale();
    return this;
  }

  rescale() {
    for (let i = 0; i < this.W.length; i += 1) this.W[i] *= this.scale;
    this.scale = 1;
  }
}

function evaluate(truth, predicted, labels) {
  const K = labels.length;
  const { tp, support, guessed, correct } = confusion(truth, predicted, K);
  const perClass = [];
  let f1Sum = 0;
  let present = 0;
  for (let k = 0; k < K; k += 1) {
    if (!support[k] && !guessed[k]) continue;
    const recall = support[k] ? tp[k] / support[k] : 0;
    const f1 = f1Of(tp[k], support[k], guessed[k]);
    f1Sum += f1;
    present += 1;
    perClass.push({ label: labels[k], support: support[k], recall, f1 });
  }
  return {
    accuracy: truth.length ? correct / truth.length : 0,
    macro_f1: present ? f1Sum / present : 0,
    perClass,
  };
}

function round(x) {
  return Math.round(x * 1e6) / 1e6;
}

function inside(child, root) {
  const rel = path.relative(root, child);
  return rel && !rel.startsWith('..') && !path.isAbsolute(rel);
}

// The prepared dataset a manifest names, and the dataset folder it stands in: a regular file (not
// a folder, a link's target is read as the file) of the prepared-dataset schema.
function readManifestHead(manifestPath) {
  const manifest = readJsonBounded(manifestPath, { what: 'dataset manifest', maxBytes: LIMITS.record });
  if (!manifest || manifest.schema_version !== DATASET_SCHEMA) throw new Error('the manifest is not a prepared classification dataset');
  return { manifest, root: fs.realpathSync(path.dirname(manifestPath)) };
}

// Where a run's files go, checked before anything is written: the dataset's run folder is a
// folder or nothing yet (a link, a FIFO or a file there refuses the run), and the run's own
// folder is nothing yet.
function checkRunPlace(root, runId) {
  const runs = path.join(root, 'classification-runs');
  const kind = (p) => {
    try {
      return fs.lstatSync(p);
    } catch (err) {
      if (err.code === 'ENOENT') return null;
      throw new Error(`the run folder ${p} cannot be read (${err.code || err.message})`);
    }
  };
  const folder = kind(runs);
  if (!folder) return;
  if (folder.isSymbolicLink()) throw new Error(`the run folder ${runs} is a link, which is not followed here`);
  if (!folder.isDirectory()) throw new Error(`the run folder ${runs} is not a folder`);
  if (kind(path.join(runs, runId))) throw new RunIdUsed(runId);
}

function readManifest(manifestPath) {
  return atOnce(readingManifest(manifestPath));
}

// The same as steps that yield every few thousand rows (see classifier-features.js).
function* readingManifest(manifestPath) {
  const { manifest, root } = readManifestHead(manifestPath);
  const columns = inputColumnsOf(manifest.mapping);
  const splits = {};
  const pins = {};
  for (const name of ['train', 'dev', 'holdout']) {
    const entry = manifest.splits && manifest.splits[name];
    if (!entry || typeof entry.path !== 'string') throw new Error(`the manifest has no ${name} split`);
    const file = path.resolve(entry.path);
    if (!inside(file, root)) throw new Error(`the ${name} split is outside the dataset folder`);
    // Below the dataset folder, with no link at any step.
    const bytes = readBounded(file, { what: `${name} split`, maxBytes: LIMITS.split, root });
    const hash = sha256Hex(bytes);
    if (hash !== String(entry.sha256).toLowerCase()) throw new Error(`the ${name} split changed after preparation`);
    splits[name] = yield* parsingSplit(bytes, columns);
    pins[name] = { path: file, sha256: hash, row_count: splits[name].length };
  }
  if (!splits.train.length) throw new Error('the training split is empty');
  return { manifest, root, splits, pins };
}

// The examples of a split, each with its input columns apart (see classifier-features.js).
function parseSplit(bytes, columns) {
  return atOnce(parsingSplit(bytes, columns));
}

function* parsingSplit(bytes, columns) {
  const lines = bytes.toString('utf8').split('\n');
  const out = [];
  for (let i = 0; i < lines.length; i += 1) {
    if (i % TURN_ROWS === TURN_ROWS - 1) yield;
    if (!lines[i].trim()) continue;
    const row = JSON.parse(lines[i]);
    out.push({ id: row.example_id, text: String(row.text), inputs: inputsOf(row, columns), label: String(row.label), group: row.group_id });
  }
  return out;
}

function inputColumnsOf(mapping) {
  return mapping && Array.isArray(mapping.input_columns) ? mapping.input_columns.map(String) : [];
}

// How the saved model reads each input column: "number", "category", "number and category" (a
// column read both ways) or "text".
function columnKinds(table) {
  const kinds = {};
  table.columns.forEach((name, k) => {
    const number = table.numeric.some((n) => n.index === k);
    const category = table.categories.some((c) => c.index === k);
    kinds[name] = number && category ? 'number and category' : number ? 'number' : category ? 'category' : 'text';
  });
  return kinds;
}

function epochsFor(rows) {
  return Math.min(MAX_EPOCHS, Math.max(EPOCHS, Math.ceil(MIN_UPDATES / Math.max(rows, 1))));
}

// Scored passes of a fit of `epochs` passes: EPOCHS, its doublings, and the last.
function scoredPasses(epochs) {
  const out = new Set([epochs]);
  for (let e = EPOCHS; e < epochs; e *= 2) out.add(e);
  return out;
}

// The folds of the training and validation rows whose label the training split knows: a group's
// rows share a fold (by a hash of the group), and a fold counts only when it and the rest both
// hold rows. `fit` and `held` are indexes of `rows`.
function foldsOf(rows, truth) {
  const at = rows.map((r) => crypto.createHash('sha256').update(String(r.group)).digest().readUInt32BE(0) % CV_FOLDS);
  const folds = [];
  for (let f = 0; f < CV_FOLDS; f += 1) {
    const fit = [];
    const held = [];
    rows.forEach((_, i) => {
      if (truth[i] >= 0) (at[i] === f ? held : fit).push(i);
    });
    if (fit.length && held.length) folds.push({ fit, held });
  }
  return folds.length >= 2 ? folds : [];
}

// A dev score beats another by accuracy, then by macro-F1.
function beats(a, b) {
  return a.accuracy > b.accuracy || (a.accuracy === b.accuracy && a.macro_f1 > b.macro_f1);
}

// Whether answers `a` beat answers `b` on the same rows by more right answers than chance would
// give: by at least the square root of the rows on which exactly one of them is right (the
// spread of the difference if neither were better). Answers that agree on every row pass: the
// rows cannot tell them apart.
function clearlyBetter(a, b, truth) {
  let gain = 0;
  let discordant = 0;
  truth.forEach((t, i) => {
    const d = (a[i] === t ? 1 : 0) - (b[i] === t ? 1 : 0);
    gain += d;
    if (d !== 0) discordant += 1;
  });
  return gain >= Math.sqrt(discordant);
}

// Weights rounded to `digits` places after the point, as a new array. A plain loop:
// Float64Array.from with a function goes through the iterator, which on a million weights costs
// a second.
function rounded(values, digits) {
  const unit = 10 ** digits;
  const out = new Float64Array(values.length);
  for (let i = 0; i < values.length; i += 1) out[i] = Math.round(values[i] * unit) / unit;
  return out;
}

// The weights and bias of a model as they stand (SGD keeps its weights scaled), written into
// `into` when it is given and of the right size: a fresh array of a million weights costs more
// to map in than to fill.
function snapshot(model, into = null) {
  const W = into && into.length === model.W.length ? into : new Float64Array(model.W.length);
  for (let i = 0; i < W.length; i += 1) W[i] = model.W[i] * model.scale;
  return { W, b: Float64Array.from(model.b) };
}

// One split exactly as a run record pinned it: the same path and the same bytes, or a refusal
// that says which.
function readPinnedSplit(record, name) {
  const pin = record.dataset && record.dataset.splits && record.dataset.splits[name];
  if (!pin || typeof pin.path !== 'string' || typeof pin.sha256 !== 'string') {
    throw new Error(`the run record does not pin the ${name} split it used; train the classifier again to get one that does`);
  }
  let bytes;
  try {
    // Exactly the pinned path (a canonical one), with no link at any step.
    bytes = readBounded(pin.path, { what: `${name} split`, maxBytes: LIMITS.split, root: path.parse(path.resolve(pin.path)).root });
  } catch (err) {
    if (err.code === 'ENOENT') throw new Error(`the ${name} split this classifier used is gone (${pin.path}: ENOENT)`);
    throw new Error(`the ${name} split this classifier used cannot be read: ${err.message}`);
  }
  if (sha256Hex(bytes) !== pin.sha256.toLowerCase()) {
    throw new Error(`the ${name} split this classifier used changed since it was trained (${pin.path})`);
  }
  return parseSplit(bytes, inputColumnsOf(record.dataset.mapping));
}

// Per label: right answers, held-out rows and answers given; and the baseline's misses by
// (truth, answer), which are what one row more in its favour could turn.
function confusion(truth, predicted, K) {
  const tp = new Float64Array(K);
  const support = new Float64Array(K);
  const guessed = new Float64Array(K);
  const misses = new Map();
  let correct = 0;
  for (let i = 0; i < truth.length; i += 1) {
    support[truth[i]] += 1;
    guessed[predicted[i]] += 1;
    if (truth[i] === predicted[i]) {
      correct += 1;
      tp[truth[i]] += 1;
    } else {
      const key = truth[i] * K + predicted[i];
      misses.set(key, (misses.get(key) || 0) + 1);
    }
  }
  return { tp, support, guessed, misses, correct };
}

function f1Of(tp, support, guessed) {
  const precision = guessed ? tp / guessed : 0;
  const recall = support ? tp / support : 0;
  return precision + recall ? (2 * precision * recall) / (precision + recall) : 0;
}

const RANK = { not_better: 0, improved_not_ready: 1, promising: 2 };

function statusOf(accuracy, baseAccuracy, f1, baseF1) {
  const gain = round(f1) - round(baseF1);
  const accuracyHeld = round(accuracy) >= round(baseAccuracy);
  if (gain >= 0.02 && accuracyHeld && round(accuracy) >= 0.8) return 'promising';
  if (gain > 0 && accuracyHeld) return 'improved_not_ready';
  return 'not_better';
}

// The one-run verdict rests on accuracy and on the macro-F1 of the labels with enough held-out
// rows, and it must hold with any one held-out row counted against the classifier (one answer it
// got right made wrong, or one the baseline missed made right): a single row can neither make
// nor break it. `truth`, `predicted` and `baseline` are label indexes of the held-out rows whose
// label the training split knew; `total` counts every held-out row (the others are misses).
function verdictOf({ truth, predicted, baseline, labels, total }) {
  const K = labels.length;
  const m = confusion(truth, predicted, K);
  const b = confusion(truth, baseline, K);
  const judgedAt = [];
  const unjudged = [];
  for (let k = 0; k < K; k += 1) {
    if (m.support[k] >= MIN_JUDGED_SUPPORT) judgedAt.push(k);
    else if (m.support[k] > 0) unjudged.push(labels[k]);
  }
  const judged = new Set(judgedAt);
  const n = Math.max(total, truth.length);
  const accuracy = (c) => (n ? c / n : 0);
  const f1 = (c, k) => f1Of(c.tp[k], c.support[k], c.guessed[k]);
  const sum = (c) => judgedAt.reduce((acc, k) => acc + f1(c, k), 0);
  const J = judgedAt.length || 1;
  const mSum = sum(m);
  const bSum = sum(b);
  const model = round(mSum / J);
  const base = round(bSum / J);
  const basis = {
    comparison_baseline: LINEAR_BASELINE,
    one_run_only: true,
    measures: ['accuracy', 'judged_macro_f1'],
    min_heldout_rows_per_judged_label: MIN_JUDGED_SUPPORT,
    judged_labels: judgedAt.length,
    unjudged_labels: unjudged,
    judged_macro_f1: { model: judgedAt.length ? model : 0, linear_baseline: judgedAt.length ? base : 0 },
  };
  const measured = `accuracy ${accuracy(m.correct).toFixed(3)} against the TF-IDF baseline's ${accuracy(b.correct).toFixed(3)}, `
    + `macro-F1 over the ${judgedAt.length} labels with at least ${MIN_JUDGED_SUPPORT} held-out rows ${model.toFixed(3)} against ${base.toFixed(3)}`;
  if (!judgedAt.length) {
    return { status: 'not_better', ...basis, one_row_stable: true, reason: `No label has ${MIN_JUDGED_SUPPORT} held-out rows, so no measure here is safe from a single row; prepare more data per label.` };
  }
  const first = statusOf(accuracy(m.correct), accuracy(b.correct), mSum / J, bSum / J);
  let worst = first;
  const consider = (status) => {
    if (RANK[status] < RANK[worst]) worst = status;
  };
  // The F1 sum after one row's answer moves from label `from` to label `to`; `right` says
  // whether the row becomes right (+1) or wrong (-1) for its true label `from`.
  const moved = (c, s, from, to, right) => {
    let out = s;
    if (judged.has(from)) out += f1Of(c.tp[from] + right, c.support[from], c.guessed[from] + right) - f1(c, from);
    if (judged.has(to)) out += f1Of(c.tp[to], c.support[to], c.guessed[to] - right) - f1(c, to);
    return out;
  };
  if (first !== 'not_better') {
    for (let a = 0; a < K && worst !== 'not_better'; a += 1) {
      if (m.tp[a] === 0) continue;
      for (let to = 0; to < K; to += 1) {
        if (to !== a) consider(statusOf(accuracy(m.correct - 1), accuracy(b.correct), moved(m, mSum, a, to, -1) / J, bSum / J));
      }
    }
    for (const key of b.misses.keys()) {
      if (worst === 'not_better') break;
      const a = Math.floor(key / K);
      const was = key % K;
      consider(statusOf(accuracy(m.correct), accuracy(b.correct + 1), mSum / J, moved(b, bSum, a, was, 1) / J));
    }
  }
  const stable = worst === first;
  const reasons = {
    promising: `Promising: ${measured}.`,
    improved_not_ready: `Better than the baseline, but not by enough or not accurately enough to rely on: ${measured}.`,
    not_better: `Not better than the baseline: ${measured}.`,
  };
  const reason = stable ? reasons[worst]
    : `${reasons[worst].replace(/: .*$/, '')}: one held-out row counted against the classifier would change the verdict; ${measured}.`;
  return { status: worst, ...basis, one_row_stable: stable, reason };
}

// The saved classifier read back from its weights (as parsed from model.json): its labels, its
// input columns and functions from an example's values (one per input column, see
// classifier-features.js) to a label index or to label probabilities. The same features as at
// training time: standardised numbers and category indicators first, then the text terms (a
// model saved before either existed has text terms only): word and character n-grams, or words
// alone when the baseline was the model chosen. A file whose numbers are not all finite (JSON
// writes an infinite one as null) or whose arrays do not fit together is refused.
function modelFromWeights(weights) {
  const damaged = (what) => new Error(`the saved model is damaged (${what}); train the classifier again`);
  const finiteNumbers = (list, what) => {
    if (!Array.isArray(list)) throw damaged(`no ${what}`);
    const out = new Float64Array(list.length);
    for (let i = 0; i < list.length; i += 1) {
      if (typeof list[i] !== 'number' || !Number.isFinite(list[i])) throw damaged(`${what} that are not finite numbers`);
      out[i] = list[i];
    }
    return out;
  };
  const f = weights && weights.features;
  if (!f || !Array.isArray(weights.labels) || !weights.labels.length || !Array.isArray(f.vocabulary)) throw damaged('no labels or features');
  // A model saved before its terms were named read word and character n-grams.
  const terms = f.terms === undefined ? TERMS.ngrams : Object.hasOwn(TERMS, f.terms) ? TERMS[f.terms] : null;
  if (!terms) throw damaged('text terms of an unknown kind');
  const vec = new Vectorizer(terms.extract, { sublinear: f.sublinear_tf !== false, kind: terms.kind });
  vec.terms = f.vocabulary.map(String);
  vec.vocab = new Map(vec.terms.map((t, i) => [t, i]));
  vec.idf = finiteNumbers(f.idf, 'term weights');
  if (vec.idf.length !== vec.terms.length) throw damaged('term weights that do not match its vocabulary');
  const table = TableFeatures.fromJSON(f.table);
  const features = new Featurizer(table, vec);
  const labels = weights.labels.map(String);
  const model = new LogisticRegression(features.size, labels.length);
  model.W = finiteNumbers(weights.weights, 'weights');
  model.b = finiteNumbers(weights.bias, 'biases');
  if (model.W.length !== features.size * labels.length || model.b.length !== labels.length) throw damaged('weights that do not match its features');
  const buf = new Float64Array(labels.length);
  // The label index (the first of the highest scores, as the run scored) and the probabilities.
  const answer = (values) => {
    const s = model.scores(features.transform(values), buf);
    let best = 0;
    for (let k = 1; k < s.length; k += 1) if (s[k] > s[best]) best = k;
    const e = Array.from(s, (v) => Math.exp(v - s[best]));
    const sum = e.reduce((a, b) => a + b, 0);
    return { label: best, probabilities: e.map((v) => v / sum) };
  };
  return {
    labels,
    columns: table.columns,
    table,
    answer,
    predict: (values) => answer(values).label,
    probabilities: (values) => answer(values).probabilities,
  };
}

// The classifier a run record names, read from the run's own folder only (`record.runFolder`):
// the record is a hint, not an authority.
function loadModel(record) {
  let weights;
  try {
    weights = readJsonBounded(record.model.path, { what: 'saved model', maxBytes: LIMITS.model, root: record.runFolder });
  } catch (err) {
    throw new Error(`the saved model is unavailable: ${err.message}`);
  }
  return modelFromWeights(weights);
}

// Whether the model saved at `modelPath`, read back as prediction reads it, answers `rows` as
// `answers` (label indexes) with finite probabilities: the first row that it does not, or null.
async function reloadDisagrees(modelPath, runDir, rows, answers, checkpoint) {
  const model = loadModel({ model: { path: modelPath }, runFolder: runDir });
  for (let i = 0; i < rows.length; i += 1) {
    if (i % TURN_DOCS === TURN_DOCS - 1) await checkpoint();
    const { label, probabilities } = model.answer(rows[i].inputs);
    if (!probabilities.every((p) => p >= 0 && p <= 1)) return { row: i, why: 'a probability that is not a number from 0 to 1' };
    if (label !== answers[i]) return { row: i, why: 'another label than the run scored' };
  }
  return null;
}

function groupsDisjoint(splits) {
  const seen = new Map();
  for (const [name, rows] of Object.entries(splits)) {
    for (const row of rows) {
      const key = String(row.group);
      if (seen.has(key) && seen.get(key) !== name) return false;
      seen.set(key, name);
    }
  }
  return true;
}

async function train({ manifestPath, runId, requestedId, seed, emit, checkpoint, home }) {
  const started = Date.now();
  const timings = {};
  const phase = (name, current, total, extra = {}) => emit({ type: 'phase', run_id: runId, phase: name, current, total, ...extra });

  phase('preparing', 0, 3, { message: 'reading the prepared splits' });
  const { manifest, root, splits, pins } = await inTurns(readingManifest(manifestPath), checkpoint);
  const runDir = path.join(root, 'classification-runs', runId);
  if (fs.existsSync(runDir)) throw new RunIdUsed(runId);
  const labels = [...new Set([...(Array.isArray(manifest.labels) ? manifest.labels.map(String) : []),
    ...splits.train.map((r) => r.label)])].sort();
  const labelIndex = new Map(labels.map((l, i) => [l, i]));
  const y = (rows) => rows.map((r) => labelIndex.get(r.label) ?? -1);
  const yTrain = y(splits.train);
  phase('preparing', 1, 3, { message: 'building features' });

  const columns = inputColumnsOf(manifest.mapping);
  const trainInputs = splits.train.map((r) => r.inputs);
  const baselineFeatures = new Featurizer(TableFeatures.asOneText(columns), new Vectorizer(wordTerms, { sublinear: true, kind: 'word' }));
  const wordX = await baselineFeatures.fitTransformInTurns(trainInputs, checkpoint);
  phase('preparing', 2, 3, { message: 'building features' });
  await checkpoint();
  const fitted = await (await TableFeatures.fitInTurns(trainInputs, columns, yTrain, checkpoint)).keepTellingViews(trainInputs, yTrain, checkpoint);
  const table = fitted.hasText ? await fitted.keepTellingBins(trainInputs, yTrain, checkpoint) : fitted.withoutBins();
  const features = new Featurizer(table, new Vectorizer(ngramTerms, { sublinear: true, kind: 'ngram' }));
  const ngramX = await features.fitTransformInTurns(trainInputs, checkpoint);
  phase('preparing', 3, 3);
  timings.preparing = Date.now() - started;

  // Majority class: the most frequent training label (ties to the first label in order).
  const freq = new Array(labels.length).fill(0);
  for (const k of yTrain) freq[k] += 1;
  const majority = freq.indexOf(Math.max(...freq));
  // Every row weighs the same: weighting the rare labels up traded held-out accuracy for the
  // rare labels' recall on skewed tables, and left the classifier below the baseline there.

  const trainingStart = Date.now();
  const epochs = epochsFor(yTrain.length);
  const small = yTrain.length * (table.numeric.length + table.categories.length) * labels.length <= FULL_FIT_MAX_WORK;
  const tableOnly = !table.hasText && (small || table.numericOnly);
  const pooled = [...splits.train, ...splits.dev];
  const pooledTruth = y(pooled);
  const folds = (tableOnly && small) || (!tableOnly && pooled.length <= CV_MAX_TEXT_ROWS) ? foldsOf(pooled, pooledTruth) : [];
  const foldEpochs = folds.reduce((n, f) => n + epochsFor(f.fit.length) + (tableOnly ? 1 : epochs), 0);
  const decays = pooled.length <= CV_MAX_TEXT_ROWS ? DECAYS : [false];
  let work = L_BFGS_WEIGHT_PASSES * features.size * labels.length;
  for (const x of ngramX) work += x.idx.length * labels.length;
  const convergedFit = !tableOnly && work <= CONVERGED_FIT_MAX_WORK;
  const convergedEvaluations = Math.max(1, Math.floor(CONVERGED_FIT_BUDGET / work));
  const totalEpochs = epochs + foldEpochs + (tableOnly ? 1 : epochs * LAMBDAS.length * decays.length + (convergedFit ? 2 : 0));
  let doneEpochs = 0;
  const onEpoch = async (epoch) => {
    doneEpochs += 1;
    phase('training', doneEpochs, totalEpochs, { epoch });
    await checkpoint();
  };
  const linear = await new LogisticRegression(baselineFeatures.size, labels.length)
    .fit(wordX, yTrain, { lambda: BASELINE_LAMBDA, epochs, seed, onEpoch, checkpoint });

  const devTruth = y(splits.dev);
  const devKnown = devTruth.filter((k) => k >= 0);
  const devX = await mapInTurns(splits.dev, (r) => features.transform(r.inputs), checkpoint);
  const devScore = (predict, xs) => {
    if (!splits.dev.length) return { accuracy: 0, macro_f1: 0 };
    const predicted = xs.map((x, i) => predict(x, i)).filter((_, i) => devTruth[i] >= 0);
    const m = evaluate(devKnown, predicted, labels);
    return { accuracy: round((m.accuracy * devKnown.length) / devTruth.length), macro_f1: round(m.macro_f1) };
  };
  let best = null;
  const consider = (model, lambda, passes, decay = false) => {
    const predicted = devX.map((x) => model.predict(x));
    const score = devScore((_, i) => predicted[i], devX);
    if (!best || beats(score, best.score)) best = { ...snapshot(model, best && best.W), lambda, epochs: passes, decay, score, predicted };
  };
  if (tableOnly) {
    const lambda = 1 / (NUMERIC_STRENGTH * yTrain.length);
    const model = new LogisticRegression(features.size, labels.length);
    await fitFullBatch(model, ngramX, yTrain, { lambda, checkpoint });
    await onEpoch(1);
    consider(model, lambda, null);
  } else {
    const scored = scoredPasses(epochs);
    for (const lambda of LAMBDAS) {
      for (const decay of decays) {
        const model = new LogisticRegression(features.size, labels.length);
        const afterEpoch = async (epoch) => {
          if (scored.has(epoch)) consider(model, lambda, epoch, decay);
          await onEpoch(epoch);
        };
        await model.fit(ngramX, yTrain, { lambda, epochs, seed, onEpoch: afterEpoch, checkpoint, decay });
      }
    }
    // A table small enough is also fitted to convergence, as a table without text is: its optimum
    // is where the steady step's noise only hovers, and forty number columns beside a short text
    // left every scored pass a few points short of it, by the order the rows came in. It is kept
    // unless a pass answers clearly more validation rows right.
    if (convergedFit) {
      const lambda = 1 / (NUMERIC_STRENGTH * yTrain.length);
      const model = new LogisticRegression(features.size, labels.length);
      await fitFullBatch(model, ngramX, yTrain, { lambda, checkpoint, maxEvaluations: convergedEvaluations });
      await onEpoch(1);
      const predicted = devX.map((x) => model.predict(x));
      const converged = {
        ...snapshot(model), lambda, epochs: null, decay: false, converged: true, score: devScore((_, i) => predicted[i], devX), predicted,
      };
      if (!(clearlyBetter(best.predicted, predicted, devTruth) && !clearlyBetter(predicted, best.predicted, devTruth))) best = converged;
      // The same fit on words and word pairs alone, kept when it answers more validation rows
      // right. Each word's character n-grams outnumber its words and pairs several times over, and
      // in a short text they carry filler as much as the words that tell the label: a short note
      // beside a category lost a point and a half to them.
      const pairs = new Featurizer(table, new Vectorizer(pairTerms, { sublinear: true, kind: 'pairs' }));
      const pairX = await pairs.fitTransformInTurns(trainInputs, checkpoint);
      const pairDevX = await mapInTurns(splits.dev, (r) => pairs.transform(r.inputs), checkpoint);
      const pairModel = new LogisticRegression(pairs.size, labels.length);
      await fitFullBatch(pairModel, pairX, yTrain, { lambda, checkpoint, maxEvaluations: convergedEvaluations });
      await onEpoch(1);
      const pairPredicted = pairDevX.map((x) => pairModel.predict(x));
      const pairScore = devScore((_, i) => pairPredicted[i], pairDevX);
      if (beats(pairScore, best.score)) {
        best = {
          ...snapshot(pairModel), lambda, epochs: null, decay: false, converged: true, score: pairScore, predicted: pairPredicted,
          pairs: true, features: pairs, X: pairX, devX: pairDevX,
        };
      }
    }
  }
  // The classifier's view of the text: word and character n-grams unless words and pairs won.
  const view = best.pairs ? best : { features, X: ngramX, devX };
  const chosen = new LogisticRegression(view.features.size, labels.length);
  chosen.W = best.W;
  chosen.b = best.b;
  const baselineDevPredicted = await mapInTurns(splits.dev, (r) => linear.predict(baselineFeatures.transform(r.inputs)), checkpoint);
  const baselineDev = devScore((_, i) => baselineDevPredicted[i], splits.dev);
  // What the validation split cannot tell apart is judged again on every fold's rows, answered by
  // models fitted on the other folds (each as it was chosen on `dev`), when the table is small
  // enough: there the validation split is a few hundred rows, and either choice may be a row's
  // chance.
  const devChoosesClassifier = splits.dev.length > 0 && clearlyBetter(best.predicted, baselineDevPredicted, devTruth);
  const devChoosesBaseline = splits.dev.length > 0 && !devChoosesClassifier
    && clearlyBetter(baselineDevPredicted, best.predicted, devTruth);
  let crossValidation = null;
  if (folds.length && !devChoosesClassifier && !devChoosesBaseline) {
    // A held-out row is read as a new row is: the terms that none of its fold's fitted rows holds
    // are unknown to that fold's models. Read with the vocabulary of every training row, its own
    // rare terms stayed in its vector and shrank the rest, which moved both models' answers
    // towards their biases; the baseline, all text, lost more by it, and the folds found the
    // classifier about a point better on the training rows than on the validation rows. (Fitting
    // the terms again on each fold's rows does the same and costs five more readings of the text.)
    const pooledX = [...view.X, ...view.devX];
    const pooledWordX = [...wordX, ...await mapInTurns(splits.dev, (r) => baselineFeatures.transform(r.inputs), checkpoint)];
    const answers = { classifier: [], baseline: [], truth: [] };
    for (const fold of folds) {
      const fitY = fold.fit.map((i) => pooledTruth[i]);
      const fitX = fold.fit.map((i) => pooledX[i]);
      const fitWordX = fold.fit.map((i) => pooledWordX[i]);
      const model = new LogisticRegression(view.features.size, labels.length);
      if (tableOnly || best.converged) {
        await fitFullBatch(model, fitX, fitY, {
          lambda: 1 / (NUMERIC_STRENGTH * fitY.length), checkpoint, start: best, ...(tableOnly ? {} : { maxEvaluations: convergedEvaluations }),
        });
        await onEpoch(1);
      } else {
        await model.fit(fitX, fitY, { lambda: best.lambda, epochs: best.epochs, seed, onEpoch, checkpoint, decay: best.decay });
      }
      const base = await new LogisticRegression(baselineFeatures.size, labels.length)
        .fit(fitWordX, fitY, { lambda: BASELINE_LAMBDA, epochs: epochsFor(fitY.length), seed, onEpoch, checkpoint });
      const known = view.features.vectorizer ? view.features.termsHeldBy(fitX) : null;
      const knownWords = baselineFeatures.termsHeldBy(fitWordX);
      await mapInTurns(fold.held, (i) => {
        const inputs = pooled[i].inputs;
        answers.classifier.push(model.predict(known ? view.features.transform(inputs, known) : pooledX[i]));
        answers.baseline.push(base.predict(baselineFeatures.transform(inputs, knownWords)));
        answers.truth.push(pooledTruth[i]);
      }, checkpoint);
    }
    const right = (list) => list.filter((k, i) => k === answers.truth[i]).length;
    crossValidation = {
      folds: folds.length,
      rows: answers.truth.length,
      classifier_right: right(answers.classifier),
      baseline_right: right(answers.baseline),
      // The classifier only when it is clearly better over every pooled row too: folds that find
      // the two a few rows apart have not told them apart, and the baseline is the safer default.
      classifier_chosen: clearlyBetter(answers.classifier, answers.baseline, answers.truth),
    };
  }
  // The folds planned in the progress total but not needed, or fitted in fewer passes, count as done.
  if (folds.length) phase('training', totalEpochs, totalEpochs);
  // Without folds, the baseline stays unless the validation split finds the classifier clearly better.
  const baselineChosen = crossValidation ? !crossValidation.classifier_chosen : splits.dev.length > 0 && !devChoosesClassifier;
  const saved = baselineChosen
    ? { model: linear, features: baselineFeatures, lambda: BASELINE_LAMBDA, epochs }
    : { model: chosen, features: view.features, lambda: best.lambda, epochs: best.epochs };
  // Scored exactly as saved, so a repeated evaluation of the saved model reproduces the figures.
  saved.model.W = rounded(saved.model.W, 5);
  saved.model.b = Float64Array.from(saved.model.b, round);
  if (saved.features.vectorizer) saved.features.vectorizer.idf = Float64Array.from(saved.features.vectorizer.idf, round);
  timings.training = Date.now() - trainingStart;

  const evalStart = Date.now();
  const holdout = splits.holdout;
  const truth = y(holdout);
  const known = truth.map((k) => k >= 0);
  const scoredTruth = truth.filter((_, i) => known[i]);
  const predicted = [];
  const linearPred = [];
  const latencies = [];
  const buf = new Float64Array(labels.length);
  for (let i = 0; i < holdout.length; i += 1) {
    if (i % 512 === 0) {
      phase('evaluating', i, holdout.length);
      await checkpoint();
    }
    const t0 = process.hrtime.bigint();
    predicted.push(saved.model.predict(saved.features.transform(holdout[i].inputs), buf));
    latencies.push(Number(process.hrtime.bigint() - t0) / 1e6);
    linearPred.push(linear.predict(baselineFeatures.transform(holdout[i].inputs), buf));
  }
  phase('evaluating', holdout.length, Math.max(holdout.length, 1));
  // Labels the training split never saw cannot be predicted; they count as misses.
  const mapUnknown = (preds) => preds.filter((_, i) => known[i]);
  const missesOfUnknown = truth.length - scoredTruth.length;
  const adjust = (m) => ({
    accuracy: round(truth.length ? (m.accuracy * scoredTruth.length) / truth.length : 0),
    macro_f1: round(m.macro_f1),
  });
  const heldoutEval = evaluate(scoredTruth, mapUnknown(predicted), labels);
  const linearEval = evaluate(scoredTruth, mapUnknown(linearPred), labels);
  const baselineEval = evaluate(scoredTruth, scoredTruth.map(() => majority), labels);
  latencies.sort((a, b) => a - b);
  const failures = [];
  for (let i = 0; i < holdout.length && failures.length < MAX_FAILURES; i += 1) {
    if (truth[i] !== predicted[i]) {
      failures.push({ example_id: holdout[i].id, label: holdout[i].label, predicted: labels[predicted[i]] });
    }
  }
  timings.evaluating = Date.now() - evalStart;

  const heldout = adjust(heldoutEval);
  const lin = adjust(linearEval);
  const verdict = verdictOf({
    truth: scoredTruth, predicted: mapUnknown(predicted), baseline: mapUnknown(linearPred), labels, total: truth.length,
  });
  if (baselineChosen) {
    const judge = crossValidation ? 'Cross-validation over the training and validation rows' : 'The validation split';
    verdict.reason = `${judge} did not find the classifier clearly better than the TF-IDF baseline, so the baseline is the saved model. ${verdict.reason}`;
  }

  const saveStart = Date.now();
  phase('saving', 0, 2);
  ensurePrivateDir(path.join(root, 'classification-runs'), { what: 'run folder' });
  fs.mkdirSync(runDir, { mode: 0o700 });
  const modelPath = path.join(runDir, 'model.json');
  const vectorizer = saved.features.vectorizer;
  const weights = {
    schema_version: WEIGHTS_SCHEMA,
    resolved_id: RESOLVED_ID,
    labels,
    lambda: saved.lambda,
    features: baselineChosen ? {
      terms: 'words',
      word_ngrams: [1, 1],
      max_column_chars: MAX_COLUMN_CHARS,
      sublinear_tf: true,
      vocabulary: vectorizer ? vectorizer.terms : [],
      idf: vectorizer ? Array.from(vectorizer.idf) : [],
      table: saved.features.table.toJSON(),
    } : {
      terms: best.pairs ? 'word-pairs' : 'ngrams',
      word_ngrams: [1, 2],
      max_column_chars: MAX_COLUMN_CHARS,
      ...(best.pairs ? {} : { char_ngrams: [3, 5] }),
      sublinear_tf: true,
      vocabulary: vectorizer ? vectorizer.terms : [],
      idf: vectorizer ? Array.from(vectorizer.idf) : [],
      // Numbers and then category indicators come first in the weights, with these training
      // statistics and values.
      table: table.toJSON(),
    },
    bias: Array.from(saved.model.b),
    weights: Array.from(saved.model.W),
  };
  writePrivateFile(modelPath, JSON.stringify(weights), { what: 'saved model', maxBytes: LIMITS.model });
  // The run succeeds only with a model that, read back as prediction reads it, gives the answers
  // it was scored with: on the held-out rows, and on training rows where those are few.
  const extra = splits.train.slice(0, Math.max(0, RELOAD_CHECK_ROWS - holdout.length));
  const checked = [...holdout, ...extra];
  const answers = [...predicted, ...await mapInTurns(extra, (r) => saved.model.predict(saved.features.transform(r.inputs), buf), checkpoint)];
  let disagrees;
  try {
    disagrees = await reloadDisagrees(modelPath, runDir, checked, answers, checkpoint);
  } catch (err) {
    if (err instanceof Cancelled) throw err;
    disagrees = { row: -1, why: err.message };
  }
  if (disagrees) {
    fs.rmSync(modelPath, { force: true });
    const where = disagrees.row < holdout.length ? `held-out example ${disagrees.row + 1}` : `training example ${disagrees.row - holdout.length + 1}`;
    throw new Error(`the saved model, read back, ${disagrees.row >= 0 ? `gives ${disagrees.why} for ${where}` : `cannot be used: ${disagrees.why}`}; `
      + 'no model was kept. Train again from the same prepared dataset; if this check fails again, prepare the dataset again without '
      + 'the input column whose values are least usual (far beyond the column\'s others, or written several ways) and train from that');
  }
  phase('saving', 1, 2);
  const manifestOut = path.join(runDir, 'run-manifest.json');
  timings.saving = Date.now() - saveStart;
  timings.total = Date.now() - started;
  const record = {
    schema_version: RUN_SCHEMA,
    run_id: runId,
    local_only: true,
    status: 'completed',
    generated_at: new Date().toISOString(),
    data_boundary: { dataset_uploaded: false, telemetry_sent: false },
    dataset: {
      dataset_id: manifest.dataset_id,
      manifest_path: manifestPath,
      labels,
      row_counts: { train: splits.train.length, dev: splits.dev.length, holdout: holdout.length },
      // What this classifier was trained and scored on, byte for byte: later evaluations,
      // exports and comparisons use these or refuse.
      splits: pins,
      source_path: typeof manifest.source_path === 'string' ? manifest.source_path : null,
      source_sha256: manifest.source_sha256,
      mapping_sha256: manifest.mapping_sha256,
      mapping: manifest.mapping || null,
    },
    split_evidence: {
      policy: manifest.split_policy && manifest.split_policy.name,
      group_normalization: manifest.split_policy && manifest.split_policy.group_normalization,
      no_group_overlap: Boolean(manifest.split_policy && manifest.split_policy.no_group_overlap === true),
      verified_no_group_overlap: groupsDisjoint(splits),
    },
    model: {
      requested_id: requestedId,
      resolved_id: RESOLVED_ID,
      path: modelPath,
      size_bytes: fs.statSync(modelPath).size,
      label_count: labels.length,
      regularization: saved.lambda,
      seed,
      // What the validation split chose, and why: the classifier's best fit or the baseline.
      selection: {
        chosen: baselineChosen ? LINEAR_BASELINE : RESOLVED_ID,
        epochs: saved.epochs,
        dev: baselineChosen ? baselineDev : best.score,
        baseline_dev: baselineDev,
        // What decided between the classifier and the baseline when the validation split did not
        // (small tables without text, see CV_FOLDS); null otherwise.
        cross_validation: crossValidation,
        column_kinds: columnKinds(saved.features.table),
      },
    },
    baseline: { name: 'majority-class', ...adjust(baselineEval) },
    linear_baseline: { name: LINEAR_BASELINE, ...lin },
    heldout: {
      ...heldout,
      examples: holdout.length,
      latency_ms_p50: latencies.length ? round(latencies[Math.floor((latencies.length - 1) / 2)]) : 0,
      failures,
      weakest_classes: heldoutEval.perClass
        .filter((c) => c.support > 0)
        .sort((a, b) => a.f1 - b.f1 || (a.label < b.label ? -1 : 1))
        .slice(0, 5)
        .map((c) => ({ label: c.label, support: c.support, recall: round(c.recall), f1: round(c.f1) })),
    },
    verdict,
    timings_ms: timings,
    manifest_path: manifestOut,
  };
  writePrivateJson(manifestOut, record, { what: 'run record' });
  register(home, record);
  phase('saving', 2, 2);
  return record;
}

// The tool's list of runs, one entry per run id, newest record last.
function register(home, record) {
  withRegistryLock(home, () => registerLocked(home, record));
}

function registerLocked(home, record) {
  const dir = path.join(home, '.tarnquiver', 'classifiers');
  const file = path.join(dir, 'runs.json');
  let runs = [];
  try {
    runs = readRegistry(home);
  } catch {
    runs = [];
  }
  runs = runs.filter((r) => r.run_id !== record.run_id && r.manifest_path !== record.manifest_path);
  runs.push({
    run_id: record.run_id,
    run_status: record.status,
    generated_at: record.generated_at,
    manifest_path: record.manifest_path,
  });
  writePrivateJson(file, { schema_version: 'tarnquiver.local_classifier.runs.v1', runs }, { what: 'classifier registry', root: path.dirname(dir) });
}

function stoppedRecord(runId, manifestPath, status, message) {
  return {
    schema_version: RUN_SCHEMA,
    run_id: runId,
    local_only: true,
    status,
    generated_at: new Date().toISOString(),
    data_boundary: { dataset_uploaded: false, telemetry_sent: false },
    dataset: { manifest_path: manifestPath },
    failure: { message },
  };
}

// Keeps the record of a run that ended without a model in its dataset folder; whether it did.
function recordStopped(home, runId, root, manifestPath, status, message) {
  try {
    const runDir = path.join(root, 'classification-runs', runId);
    ensurePrivateDir(path.join(root, 'classification-runs'), { what: 'run folder' });
    ensurePrivateDir(runDir, { what: 'run folder', root });
    // A record already there belongs to an earlier run of this folder and is never replaced.
    if (fs.existsSync(path.join(runDir, 'run-manifest.json'))) return false;
    const record = stoppedRecord(runId, manifestPath, status, message);
    record.manifest_path = path.join(runDir, 'run-manifest.json');
    writePrivateJson(record.manifest_path, record, { what: 'run record' });
    register(home, record);
    return true;
  } catch {
    // The dataset folder is gone or unwritable: the exit code and message still tell.
    return false;
  }
}

async function run(words, args) {
  let options;
  try {
    options = parseOptions(args, ['--manifest', '--run-id', '--model', '--seed'], ['--jsonl', '--json']);
    single(options, 'manifest');
    single(options, 'model');
  } catch (err) {
    return fail(`capture-import train-classification: ${err.message}`, 2);
  }
  const manifestPath = path.resolve(options.manifest[0]);
  const runId = options['run-id'] && options['run-id'][0];
  if (!runId || !/^[A-Za-z0-9_][A-Za-z0-9._-]{0,127}$/.test(runId) || runId === '..') {
    return fail('capture-import train-classification: --run-id must be one plain name of letters, digits, ".", "_" or "-"', 2);
  }
  const seed = options.seed ? Number(options.seed[0]) : 42;
  if (!Number.isInteger(seed)) return fail('capture-import train-classification: --seed must be an integer', 2);
  const home = os.homedir();
  // Everything that can refuse the run without training is checked before anything is written:
  // the manifest, the place its run goes, then the id, which is claimed last.
  let root;
  try {
    ({ root } = readManifestHead(manifestPath));
    checkRunPlace(root, runId);
    reserveRunId(home, runId);
  } catch (err) {
    return fail(`capture-import train-classification: ${err.message}`, err instanceof RunIdUsed ? 3 : 1);
  }
  let cancelled = false;
  const onTerm = () => { cancelled = true; };
  process.on('SIGTERM', onTerm);
  const checkpoint = () => new Promise((resolve, reject) => setImmediate(() => (cancelled ? reject(new Cancelled()) : resolve())));
  const emit = (value) => process.stdout.write(`${JSON.stringify(value)}\n`);
  try {
    const record = await train({ manifestPath, runId, requestedId: options.model[0], seed, emit, checkpoint, home });
    emit({ type: 'result', result: record });
    return 0;
  } catch (err) {
    if (err instanceof RunIdUsed) {
      releaseRunId(home, runId);
      return fail(`capture-import train-classification: ${err.message}`, 3);
    }
    // A run that leaves no record of its own gives its id back: nothing stays "running".
    const [status, message, code, said] = err instanceof Cancelled
      ? ['cancelled', 'Training was cancelled.', 143, 'training was cancelled']
      : ['failed', err.message, 1, err.message];
    if (!recordStopped(home, runId, root, manifestPath, status, message)) releaseRunId(home, runId);
    return fail(`capture-import train-classification: ${said}`, code);
  } finally {
    process.off('SIGTERM', onTerm);
  }
}

module.exports = {
  run, train, evaluate, readManifest, readPinnedSplit, verdictOf, Vectorizer, LogisticRegression, ngramTerms, wordTerms, inputColumnsOf,
  foldsOf, clearlyBetter, loadModel, modelFromWeights,
};
