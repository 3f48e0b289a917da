'use strict';
// A stand-in on one of this machine's own non-loopback addresses, for the tests of the roads
// that send a credential: an address that is not loopback, yet nothing sent to it leaves the
// machine. It counts every connection made to it.
const net = require('node:net');
const os = require('node:os');

// This machine's first non-loopback IPv4 address, or null when it has none.
function lanAddress() {
  for (const list of Object.values(os.networkInterfaces())) {
    for (const a of list || []) {
      if (a.family === 'IPv4' && !a.internal && !a.address.startsWith('127.')) return a.address;
    }
  }
  return null;
}

// Listens on the LAN address for the test `t` (ended with it); `connections` counts who came.
// Null, with the test skipped, on a machine with no such address.
async function lanListener(t) {
  const address = lanAddress();
  if (!address) {
    t.skip('this machine has no non-loopback address');
    return null;
  }
  const listener = { address, port: 0, connections: 0 };
  const server = net.createServer((socket) => {
    listener.connections += 1;
    socket.destroy();
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, address, resolve);
  });
  listener.port = server.address().port;
  t.after(() => new Promise((resolve) => server.close(resolve)));
  return listener;
}

module.exports = { lanAddress, lanListener };
