'use strict';
// What the local classifier sees of one prepared example: its input columns, kept apart from
// preparation to prediction. A prepared example carries `inputs`, one value per input column in
// the mapping's order, so no value is ever recovered by splitting a joined text again (a cell
// holding "amount: 3" stays inside its own column). Columns whose training values are numbers
// become numeric features, standardised with the training split's mean and spread. Every other
// column gets text features of its own: read from at most MAX_COLUMN_CHARS of that column,
// named by the column's place and normalised on their own, so that neither the order of the
// columns nor the length of one of them hides another. A table of numbers only is fitted to
// convergence with L-BFGS, which small dense problems need; anything with text uses the SGD fit.

const NUMBER = /^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$/;
// A column is numeric when at least this share of its non-empty training values are numbers;
// the rest ("?", "n/a") count as missing.
const NUMERIC_SHARE = 0.95;
// What the text features read of one column's value.
const MAX_COLUMN_CHARS = 2000;

class InputError extends Error {}

function cut(value) {
  const s = String(value);
  return s.length > MAX_COLUMN_CHARS ? s.slice(0, MAX_COLUMN_CHARS) : s;
}

// A prepared example's values, one per input column. Examples of a one-column (or unmapped)
// dataset are their text; a table's examples must carry their columns apart.
function inputsOf(example, columns) {
  if (Array.isArray(example.inputs) && example.inputs.length === Math.max(columns.length, 1)) {
    return example.inputs.map((v) => (typeof v === 'string' ? v : v === null || v === undefined ? '' : String(v)));
  }
  if (columns.length <= 1) return [String(example.text)];
  throw new InputError('the prepared examples do not keep their input columns apart; prepare the dataset again');
}

// The values of a typed example for a table classifier: one "column: value" line per column, in
// any order; a line that names no column (or one already given) continues the value before it.
// An example that names none of the columns is refused, with the names it should use.
function typedInputs(text, columns) {
  if (columns.length <= 1) return [text];
  const values = new Array(columns.length).fill('');
  const given = new Array(columns.length).fill(false);
  // Longest names first, so a column named "a: b" wins over one named "a".
  const byLength = columns.map((c, k) => k).sort((a, b) => columns[b].length - columns[a].length);
  let at = -1;
  for (const line of text.split(/\r?\n/)) {
    let next = -1;
    for (const k of byLength) {
      const name = columns[k];
      if (!given[k] && line.startsWith(name) && (line.length === name.length + 1 ? line.endsWith(':') : line.startsWith(`${name}: `))) {
        next = k;
        break;
      }
    }
    if (next >= 0) {
      at = next;
      given[at] = true;
      values[at] = line.slice(columns[at].length + 2);
    } else if (at >= 0) values[at] += `\n${line}`;
  }
  if (!given.some(Boolean)) {
    throw new InputError(`the text names none of this classifier's input columns; give one "column: value" line for each of ${describeColumns(columns)}`);
  }
  return values.map((v) => v.trim());
}

function describeColumns(columns) {
  const shown = columns.slice(0, 20).map((c) => JSON.stringify(c)).join(', ');
  return columns.length > 20 ? `${shown} and ${columns.length - 20} more` : shown;
}

function numberOf(value) {
  const v = String(value).trim();
  return NUMBER.test(v) ? Number(v) : NaN;
}

class TableFeatures {
  // `columns`: the dataset's input columns (empty for datasets prepared without a mapping: one
  // text). `numeric`: per numeric column its index, mean and scale.
  constructor(columns = [], numeric = []) {
    this.columns = columns;
    this.numeric = numeric;
    const numericAt = new Set(numeric.map((n) => n.index));
    const width = Math.max(columns.length, 1);
    this.textAt = Array.from({ length: width }, (_, k) => k).filter((k) => !numericAt.has(k));
  }

  // `rows`: the training examples' values (see inputsOf).
  static fit(rows, columns) {
    if (columns.length === 0) return new TableFeatures();
    const numeric = [];
    for (let k = 0; k < columns.length; k += 1) {
      let present = 0;
      let n = 0;
      let sum = 0;
      for (const f of rows) {
        if (f[k].trim() === '') continue;
        present += 1;
        const x = numberOf(f[k]);
        if (Number.isFinite(x)) {
          n += 1;
          sum += x;
        }
      }
      if (n === 0 || n < present * NUMERIC_SHARE) continue;
      const mean = sum / n;
      let sq = 0;
      for (const f of rows) {
        const x = numberOf(f[k]);
        if (Number.isFinite(x)) sq += (x - mean) * (x - mean);
      }
      const sd = Math.sqrt(sq / n);
      numeric.push({ index: k, name: columns[k], mean, scale: sd > 0 ? sd : 1 });
    }
    return new TableFeatures(columns, numeric);
  }

  get numericOnly() {
    return this.numeric.length > 0 && this.textAt.length === 0;
  }

  get hasText() {
    return this.textAt.length > 0;
  }

  // What the text features read: each text column's value, cut to its own bound.
  textParts(values) {
    return this.textAt.map((k) => cut(values[k] ?? ''));
  }

  // Standardised numeric values; a missing or unreadable value sits at the training mean.
  numbers(values, out = new Float64Array(this.numeric.length)) {
    this.numeric.forEach((n, j) => {
      const x = numberOf(values[n.index] ?? '');
      out[j] = Number.isFinite(x) ? (x - n.mean) / n.scale : 0;
    });
    return out;
  }

  toJSON() {
    return { input_columns: this.columns, numeric_columns: this.numeric, text_columns: 'separate' };
  }

  static fromJSON(saved) {
    if (!saved || !Array.isArray(saved.input_columns)) return new TableFeatures();
    const columns = saved.input_columns.map(String);
    // A model whose text features read the columns joined cannot be given them apart.
    if (columns.length > 1 && saved.text_columns !== 'separate') {
      throw new InputError('this classifier was trained on its columns joined into one text; train it again to use it');
    }
    return new TableFeatures(columns, (saved.numeric_columns || []).map((n) => ({
      index: Number(n.index), name: String(n.name), mean: Number(n.mean), scale: Number(n.scale),
    })));
  }
}

// Numeric features first (indexes 0..d-1), then the text vectorizer's terms.
class Featurizer {
  constructor(table, vectorizer) {
    this.table = table;
    this.vectorizer = table.hasText ? vectorizer : null;
    this.d = table.numeric.length;
  }

  get size() {
    return this.d + (this.vectorizer ? this.vectorizer.terms.length : 0);
  }

  join(values, textVector) {
    const d = this.d;
    if (d === 0) return textVector;
    const nums = this.table.numbers(values);
    const n = textVector ? textVector.idx.length : 0;
    const idx = new Int32Array(d + n);
    const val = new Float64Array(d + n);
    for (let j = 0; j < d; j += 1) {
      idx[j] = j;
      val[j] = nums[j];
    }
    for (let j = 0; j < n; j += 1) {
      idx[d + j] = d + textVector.idx[j];
      val[d + j] = textVector.val[j];
    }
    return { idx, val };
  }

  // `rows`: examples' values (see inputsOf).
  fitTransform(rows) {
    const textVectors = this.vectorizer ? this.vectorizer.fitTransform(rows.map((v) => this.table.textParts(v))) : null;
    return rows.map((v, i) => this.join(v, textVectors && textVectors[i]));
  }

  transform(values) {
    return this.join(values, this.vectorizer ? this.vectorizer.transform(this.table.textParts(values)) : null);
  }
}

// Multinomial logistic regression on all rows at once: mean cross-entropy plus lambda/2 |W|^2
// (bias not penalised), minimised by L-BFGS until the loss stops falling by more than a relative
// 2.2e-9 a step or the gradient is tiny. `model` holds W (F x K) and b.
async function fitFullBatch(model, xs, ys, { lambda, checkpoint, maxIterations = 1000 }) {
  const { F, K } = model;
  const P = F * K + K;
  const n = xs.length;
  const tolerance = 1e-4 / n;
  // Rows are dense here (the columns of a table of numbers), held row by row in one array, and
  // the weights class by class, so the inner loops run over contiguous memory.
  const X = new Float64Array(n * F);
  xs.forEach((x, i) => {
    for (let j = 0; j < x.idx.length; j += 1) X[i * F + x.idx[j]] = x.val[j];
  });
  const theta = new Float64Array(P); // K x F weights, then K biases
  const p = new Float64Array(K);
  const evaluateAt = (th, grad) => {
    grad.fill(0);
    let loss = 0;
    for (let i = 0; i < n; i += 1) {
      const off = i * F;
      let max = -Infinity;
      for (let k = 0; k < K; k += 1) {
        const base = k * F;
        let z = th[F * K + k];
        for (let j = 0; j < F; j += 1) z += X[off + j] * th[base + j];
        p[k] = z;
        if (z > max) max = z;
      }
      let sum = 0;
      for (let k = 0; k < K; k += 1) sum += (p[k] = Math.exp(p[k] - max));
      const y = ys[i];
      loss += Math.log(sum) - Math.log(p[y]);
      for (let k = 0; k < K; k += 1) {
        const r = (p[k] / sum - (k === y ? 1 : 0)) / n;
        const base = k * F;
        for (let j = 0; j < F; j += 1) grad[base + j] += r * X[off + j];
        grad[F * K + k] += r;
      }
    }
    loss /= n;
    let reg = 0;
    for (let q = 0; q < F * K; q += 1) {
      reg += th[q] * th[q];
      grad[q] += lambda * th[q];
    }
    return loss + (lambda / 2) * reg;
  };
  const dot = (a, b) => {
    let s = 0;
    for (let q = 0; q < P; q += 1) s += a[q] * b[q];
    return s;
  };
  const m = 10;
  const S = [];
  const Y = [];
  const rho = [];
  let g = new Float64Array(P);
  let f = evaluateAt(theta, g);
  const dir = new Float64Array(P);
  const alpha = new Float64Array(m);
  const next = new Float64Array(P);
  let gNext = new Float64Array(P);
  for (let iter = 0; iter < maxIterations; iter += 1) {
    let gmax = 0;
    for (let q = 0; q < P; q += 1) gmax = Math.max(gmax, Math.abs(g[q]));
    if (gmax < tolerance) break;
    if (iter % 20 === 0) await checkpoint();
    // Two-loop recursion for the search direction.
    for (let q = 0; q < P; q += 1) dir[q] = -g[q];
    for (let h = S.length - 1; h >= 0; h -= 1) {
      alpha[h] = rho[h] * dot(S[h], dir);
      for (let q = 0; q < P; q += 1) dir[q] -= alpha[h] * Y[h][q];
    }
    if (S.length) {
      const last = S.length - 1;
      const gamma = dot(S[last], Y[last]) / dot(Y[last], Y[last]);
      for (let q = 0; q < P; q += 1) dir[q] *= gamma;
    }
    for (let h = 0; h < S.length; h += 1) {
      const beta = rho[h] * dot(Y[h], dir);
      for (let q = 0; q < P; q += 1) dir[q] += S[h][q] * (alpha[h] - beta);
    }
    let slope = dot(g, dir);
    if (slope >= 0) {
      for (let q = 0; q < P; q += 1) dir[q] = -g[q];
      slope = -dot(g, g);
      S.length = 0; Y.length = 0; rho.length = 0;
    }
    // Backtracking line search (Armijo).
    let step = S.length ? 1 : Math.min(1, 1 / Math.sqrt(-slope));
    let fNext = Infinity;
    for (let tries = 0; tries < 40; tries += 1) {
      for (let q = 0; q < P; q += 1) next[q] = theta[q] + step * dir[q];
      fNext = evaluateAt(next, gNext);
      if (fNext <= f + 1e-4 * step * slope) break;
      step /= 2;
    }
    if (!(fNext < f)) break;
    const s = new Float64Array(P);
    const yv = new Float64Array(P);
    for (let q = 0; q < P; q += 1) {
      s[q] = next[q] - theta[q];
      yv[q] = gNext[q] - g[q];
    }
    const sy = dot(s, yv);
    if (sy > 1e-12) {
      if (S.length === m) {
        S.shift(); Y.shift(); rho.shift();
      }
      S.push(s); Y.push(yv); rho.push(1 / sy);
    }
    theta.set(next);
    [g, gNext] = [gNext, g];
    const change = f - fNext;
    f = fNext;
    if (change <= 2.2e-9 * Math.max(1, Math.abs(f), Math.abs(f + change))) break;
  }
  model.W = new Float64Array(F * K);
  for (let j = 0; j < F; j += 1) for (let k = 0; k < K; k += 1) model.W[j * K + k] = theta[k * F + j];
  model.b = theta.subarray(F * K).slice();
  model.scale = 1;
  return model;
}

module.exports = { inputsOf, typedInputs, TableFeatures, Featurizer, fitFullBatch, InputError, MAX_COLUMN_CHARS };
