'use strict';
// The one rule for an address that a credential (an API key, a bearer or session token) goes to,
// as the desktop applies it: the address is parsed as the URL Standard parses it (node's URL), then
// it must be https to any host, or plain http to a loopback host (127.0.0.0/8, [::1], localhost),
// and must hold no user name or password. The address to connect to is the one parsed, written
// back, so the check and the connection read one address.

// Where the gateway's address comes from, for a refusal to name.
const GATEWAY_SETTING = 'TARNQUIVER_GATEWAY_URL or gateway_url in ~/.tarnquiver/credentials.json';
const PLAIN_HTTP_WORDS = 'must use https (plain http only on a loopback host)';

class AddressRefused extends Error {}

function isLoopbackHost(hostname) {
  return hostname === 'localhost' || hostname === '[::1]' || /^127\.\d+\.\d+\.\d+$/.test(hostname);
}

// Whether anything stands before an "@" in the address's authority, however its slashes are
// written ("http://@host" and "http:\\user@host" too).
function hasUserPart(written) {
  // Read as the parser reads it: C0 controls and spaces at the ends, tabs and line breaks anywhere, dropped.
  const text = written.replace(/[\t\n\r]/g, '').replace(/^[\u0000-\u0020]+|[\u0000-\u0020]+$/g, '');
  const colon = text.indexOf(':');
  if (colon < 0) return false;
  const rest = text.slice(colon + 1).replace(/^[/\\]*/, '');
  return rest.split(/[/\\?#]/, 1)[0].includes('@');
}

// The gateway address admitted by the rule, without trailing "/", followed by `suffix`.
function gatewayUrl(gateway, suffix) {
  return `${credentialAddress(gateway, 'the gateway address', GATEWAY_SETTING).replace(/\/+$/, '')}${suffix}`;
}

// Whether the address is an http or https one that names this machine.
function isLoopbackUrl(text) {
  try {
    const url = new URL(String(text));
    return (url.protocol === 'http:' || url.protocol === 'https:') && isLoopbackHost(url.hostname);
  } catch {
    return false;
  }
}

// The address as parsed, or an AddressRefused whose message names the address (`what`, "the
// gateway address") and what the user changes (`change`, "TARNQUIVER_GATEWAY_URL").
function credentialAddress(text, what, change) {
  let url;
  try {
    url = new URL(String(text));
  } catch {
    throw new AddressRefused(`${what} is not a valid address; change ${change}`);
  }
  if (url.username || url.password || hasUserPart(String(text))) {
    throw new AddressRefused(`${what} must not include a user name or password (user:password@); change ${change}`);
  }
  const safe = url.protocol === 'https:' || (url.protocol === 'http:' && isLoopbackHost(url.hostname));
  if (!safe) throw new AddressRefused(`${what} ${PLAIN_HTTP_WORDS}; change ${change}`);
  return url.href;
}

module.exports = { AddressRefused, GATEWAY_SETTING, PLAIN_HTTP_WORDS, credentialAddress, gatewayUrl, isLoopbackHost, isLoopbackUrl };
