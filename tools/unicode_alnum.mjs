#!/usr/bin/env node
// Writes the table of Unicode Alphabetic and Numeric (general category N) code-point ranges that
// the application's table reader tests header names with (the command-line tool reads tables
// through it too), whatever the C library's locale says of ², ½ or ①. The source is this node
// runtime's own Unicode property data. Run from the repository root:
//   node tools/unicode_alnum.mjs
// and commit src/training/unicode_alnum.inc.
import fs from 'node:fs';

const OUT = 'src/training/unicode_alnum.inc';

function ranges(pattern) {
  const out = [];
  let start = -1;
  for (let cp = 0; cp <= 0x110000; cp += 1) {
    // Surrogates are no scalar values: they never reach either reader.
    const hit = cp < 0x110000 && !(cp >= 0xd800 && cp <= 0xdfff) && pattern.test(String.fromCodePoint(cp));
    if (hit && start < 0) start = cp;
    if (!hit && start >= 0) {
      out.push([start, cp - 1]);
      start = -1;
    }
  }
  return out;
}

const hex = (n) => `0x${n.toString(16).toUpperCase().padStart(4, '0')}`;
const lines = [
  `// Unicode ${process.versions.unicode} Alphabetic and Numeric (general category N) code-point ranges,`,
  '// first and last included, ascending. Written by tools/unicode_alnum.mjs; read by the',
  '// application\'s table reader (training/dataset_parse.cpp). Not edited by hand.',
];
for (const [name, pattern] of [['ALPHABETIC', /^\p{Alphabetic}$/u], ['NUMERIC', /^\p{N}$/u]]) {
  for (const [first, last] of ranges(pattern)) lines.push(`${name}(${hex(first)}, ${hex(last)})`);
}
fs.writeFileSync(OUT, `${lines.join('\n')}\n`);
console.log(`${OUT}: ${lines.length - 3} ranges`);
