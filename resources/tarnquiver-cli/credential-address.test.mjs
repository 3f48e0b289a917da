// The tool's and the runtime's rule for where a credential may go, on the spellings the
// application's rule is tested with too (tests/fixtures/addresses, read by tests/core/url_test.cpp).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const { credentialAddress, AddressRefused } = require('./bundle/shared/credential-address.js');
const table = path.join(here, '..', '..', 'tests', 'fixtures', 'addresses', 'credential-addresses.json');

test('a credential goes only over https or to this machine, read as the application reads it', () => {
  const { cases } = JSON.parse(fs.readFileSync(table, 'utf8'));
  assert.ok(cases.length > 40);
  for (const c of cases) {
    if (c.sent_to !== undefined) {
      assert.equal(credentialAddress(c.address, 'the gateway address', 'TARNQUIVER_GATEWAY_URL'), c.sent_to, c.address);
      continue;
    }
    assert.throws(() => credentialAddress(c.address, 'the gateway address', 'TARNQUIVER_GATEWAY_URL'), (err) => {
      assert.ok(err instanceof AddressRefused, c.address);
      assert.match(err.message, /^the gateway address .*; change TARNQUIVER_GATEWAY_URL$/, c.address);
      return true;
    });
  }
  assert.throws(() => credentialAddress('http://gw.example', 'the gateway address', 'TARNQUIVER_GATEWAY_URL'),
    { message: 'the gateway address must use https (plain http only on a loopback host); change TARNQUIVER_GATEWAY_URL' });
});
