'use strict';
// Preloaded into every node process of a test's child tree (NODE_OPTIONS=--require): each one
// appends its peak resident set in KiB to the file named by TQ_PEAK_FILE as it exits.
const fs = require('node:fs');

const file = process.env.TQ_PEAK_FILE;
if (file) {
  process.on('exit', () => {
    fs.appendFileSync(file, `${process.pid} ${process.resourceUsage().maxRSS}\n`);
  });
}
