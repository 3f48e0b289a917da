// One model turn from an OpenAI-compatible chat completions endpoint, streamed with a silence
// limit, and what the agent loop and the supervisor share around it: run errors, loopback
// addresses, redaction. Node built-ins only.
'use strict';

const { AddressRefused, credentialAddress, isLoopbackUrl } = require('../shared/credential-address.js');
const { redactor } = require('../shared/redact.js');

const SILENCE_MS = 300_000;
// What the user changes when a provider address is refused: the desktop takes the gateway's
// address from the first two and the Anthropic route's from the last.
const PROVIDER_SETTING = 'TARNQUIVER_GATEWAY_URL, gateway_url in ~/.tarnquiver/credentials.json or TARNQUIVER_ANTHROPIC_MESSAGES_URL';

class RunError extends Error {
  constructor(stage, code, message) {
    super(message);
    this.stage = stage;
    this.code = code;
  }
}

function trimSlashes(text) {
  return String(text).replace(/\/+$/, '');
}

// ---------------------------------------------------------------------------------------------
// Streaming HTTP with a silence limit

// A line of the stream, and the data lines of one event together, are held to this many bytes:
// the text of one event is never near it, and a provider that never ends a line is cut off here
// instead of filling the runtime's memory.
const LINE_BYTES = 4 * 1024 * 1024;
const LINE_LIMIT_TEXT = '4 MiB';

// `body` is the provider's answer as node gives it. `raw`, when given, keeps the first
// `raw.limit` characters of the body as they came, so a body that turns out to hold no event at
// all can still be read as what it is.
async function* sseEvents(body, signal, silenceMs, raw = null) {
  const decoder = new TextDecoder('utf-8');
  const chunks = body[Symbol.asyncIterator]();
  // The unfinished line, in the pieces it came in: each piece is searched once, when it comes.
  let partial = [];
  let partialBytes = 0;
  let event = { event: null, data: [] };
  let eventBytes = 0;
  const tooLong = (what) => new RunError('provider', 'provider_stream_invalid',
    `provider stream held ${what} longer than ${LINE_LIMIT_TEXT}`);
  // Returns an event to yield when the line ends one.
  const takeLine = (line) => {
    if (line.endsWith('\r')) line = line.slice(0, -1);
    if (line === '') {
      const done = event.data.length ? { event: event.event, data: event.data.join('\n') } : null;
      event = { event: null, data: [] };
      eventBytes = 0;
      return done;
    }
    if (line.startsWith('data:')) {
      eventBytes += Buffer.byteLength(line);
      if (eventBytes > LINE_BYTES) throw tooLong('an event');
      event.data.push(line.slice(5).replace(/^ /, ''));
    } else if (line.startsWith('event:')) {
      event.event = line.slice(6).trim();
    }
    return null;
  };
  const onAbort = () => body.destroy();
  signal.addEventListener('abort', onAbort, { once: true });
  if (signal.aborted) onAbort();
  let finished = false;
  let reading = false;  // a read of the body may still be pending
  try {
    for (;;) {
      let timer;
      const silence = new Promise((_, reject) => {
        timer = setTimeout(() => reject(new RunError('provider', 'provider_timeout',
          `provider sent nothing for ${silenceMs / 1000} s`)), silenceMs);
      });
      let step;
      reading = true;
      try {
        step = await Promise.race([chunks.next(), silence]);
        reading = false;
      } catch (err) {
        if (signal.aborted) throw signal.reason;
        if (err instanceof RunError) throw err;
        // The provider went away in the middle of its answer.
        throw new RunError('provider', 'provider_stream_interrupted', `provider stream broke off: ${describe(err)}`);
      } finally {
        clearTimeout(timer);
      }
      if (signal.aborted) throw signal.reason;
      if (step.done) {
        finished = true;
        break;
      }
      // Counted in bytes as they came: the bytes after the chunk's last line feed extend the line.
      const bytes = step.value;
      const firstFeed = bytes.indexOf(0x0a);
      if ((firstFeed < 0 ? partialBytes + bytes.length : partialBytes + firstFeed) > LINE_BYTES) throw tooLong('a line');
      partialBytes = firstFeed < 0 ? partialBytes + bytes.length : bytes.length - bytes.lastIndexOf(0x0a) - 1;
      const piece = decoder.decode(bytes, { stream: true });
      if (raw && raw.text.length < raw.limit) raw.text += piece.slice(0, raw.limit - raw.text.length);
      let from = 0;
      for (let nl = piece.indexOf('\n'); nl >= 0; nl = piece.indexOf('\n', from)) {
        let line = piece.slice(from, nl);
        if (partial.length) {
          partial.push(line);
          line = partial.join('');
          partial = [];
        }
        from = nl + 1;
        const done = takeLine(line);
        if (done) yield done;
      }
      if (from < piece.length) partial.push(from ? piece.slice(from) : piece);
    }
    partial.push(decoder.decode());
    const rest = partial.join('');
    if (rest.startsWith('data:')) event.data.push(rest.slice(5).replace(/^ /, ''));
    if (event.data.length) yield { event: event.event, data: event.data.join('\n') };
  } finally {
    signal.removeEventListener('abort', onAbort);
    if (!finished) {
      // A reader left before the end (a supervisor's cut, say) lets the provider's connection
      // go, unless all of the answer has come already: what is left of that is read out behind
      // the caller's back (it is there, so this ends at once), and the connection serves the
      // next round.
      if (!reading && body.complete && !signal.aborted) {
        readOut(chunks).catch(() => body.destroy());
      } else {
        body.destroy();
        chunks.return().catch(() => {});
      }
    }
  }
}

async function readOut(chunks) {
  while (!(await chunks.next()).done);
}

// The first bytes of a refusal's body that its message quotes.
const REFUSAL_BYTES = 64 * 1024;

// One POST through node's own client: fetch costs the run about a millisecond and a half more
// for each model round, and a turn pays it on a loopback call that takes about as long itself.
// Redirects are not followed. The limit on silence covers the wait for the answer's head; the
// body's own silences are limited where it is read. The head's limit is a plain timer: a
// combined abort signal costs each round a few tenths of a millisecond in weak references.
// A kept connection that its server closed while idle fails the request sent on it before the
// request is out: that request is sent once more, on a connection of its own. Once the whole
// request has been handed to the system the provider may have taken it and started the model,
// so a connection that breaks after that is the turn's failure, never a second request.
function send(url, headers, payload, signal, silenceMs) {
  let target;
  try {
    // A request that carries a key goes only where the credential rule admits, checked here
    // where the connection is made.
    const keyed = Boolean(headers.authorization || headers['x-api-key']);
    target = new URL(keyed ? credentialAddress(url, 'the provider address', PROVIDER_SETTING) : url);
  } catch (err) {
    return Promise.reject(err);
  }
  if (target.protocol !== 'http:' && target.protocol !== 'https:') {
    return Promise.reject(new Error(`unsupported protocol ${target.protocol}`));
  }
  const client = target.protocol === 'https:' ? require('node:https') : require('node:http');
  // The answer is asked for uncoded: this client does not decode one.
  const sent = { ...headers, 'accept-encoding': 'identity', 'content-length': payload.length };
  return sendOnce(client, target, sent, payload, signal, silenceMs, keptConnections(client)).catch((err) => {
    if (!err.staleKept || signal.aborted) throw err;
    return sendOnce(client, target, sent, payload, signal, silenceMs, false);
  });
}

function sendOnce(client, target, headers, payload, signal, silenceMs, agent) {
  return new Promise((resolve, reject) => {
    if (signal.aborted) {
      reject(signal.reason);
      return;
    }
    let req;
    let headLimit = null;
    let timedOut = false;
    let readBefore = null;
    let written = false;
    // The caller's cancel ends the answer too, until the answer has closed.
    const onCancel = () => req.destroy(signal.reason);
    const headCame = () => {
      clearTimeout(headLimit);
      headLimit = null;
    };
    const done = () => {
      headCame();
      signal.removeEventListener('abort', onCancel);
    };
    try {
      req = client.request(target, { method: 'POST', headers, agent }, (res) => {
        headCame();
        res.once('close', done);
        resolve(res);
      });
    } catch (err) {
      reject(err);
      return;
    }
    req.once('socket', (socket) => {
      readBefore = socket.bytesRead;
    });
    // The last byte of the request has reached the system. Node says so even of a write that
    // failed, whose error then names the write.
    req.once('finish', () => {
      written = true;
    });
    req.on('error', (err) => {
      done();
      const nothingCame = readBefore !== null && req.socket && req.socket.bytesRead === readBefore;
      if (agent && req.reusedSocket && (!written || err.syscall === 'write') && nothingCame && !timedOut && (err.code === 'ECONNRESET' || err.code === 'EPIPE')) {
        err.staleKept = true;
      }
      reject(err);
    });
    headLimit = setTimeout(() => {
      timedOut = true;
      req.destroy(new DOMException('The operation was aborted due to timeout', 'TimeoutError'));
    }, silenceMs);
    headLimit.unref();
    signal.addEventListener('abort', onCancel, { once: true });
    req.end(payload);
  });
}

// Connections kept between rounds are let go after 4 s idle, before the 5 s after which common
// model servers close theirs, so a round seldom starts on a connection its server is closing.
const KEEP_IDLE_MS = 4_000;
const agents = new Map();
function keptConnections(client) {
  if (!agents.has(client)) agents.set(client, new client.Agent({ keepAlive: true, scheduling: 'lifo', timeout: KEEP_IDLE_MS }));
  return agents.get(client);
}

// At most `limit` bytes of a body, as text, read within the silence limit's time in all.
async function bodyText(res, limit, silenceMs) {
  const timer = setTimeout(() => res.destroy(new Error(`nothing came for ${silenceMs / 1000} s`)), silenceMs);
  const chunks = [];
  let size = 0;
  try {
    for await (const chunk of res) {
      chunks.push(chunk);
      size += chunk.length;
      if (size >= limit) break;
    }
  } finally {
    clearTimeout(timer);
    res.destroy();
  }
  return Buffer.concat(chunks, size).subarray(0, limit).toString('utf8');
}

async function postJson(url, headers, body, signal, stage, redact, silenceMs = SILENCE_MS) {
  let response;
  try {
    response = await send(url, { 'content-type': 'application/json', ...headers }, Buffer.from(JSON.stringify(body)), signal,
      silenceMs);
  } catch (err) {
    if (signal.aborted) throw signal.reason;
    if (err instanceof AddressRefused) throw new RunError(stage, `${stage}_address_refused`, err.message);
    const said = closedUnanswered(err) ? CLOSED_UNANSWERED : describe(err);
    throw new RunError(stage, `${stage}_unreachable`, redact(`${stage} request failed: ${said}`));
  }
  if (response.statusCode < 200 || response.statusCode > 299) {
    let text = '';
    try {
      text = await bodyText(response, REFUSAL_BYTES, silenceMs);
    } catch {
      text = '';
    }
    // Masked whole, then cut; of a body read only in part, what might begin a secret at its end
    // is left out.
    const whole = Buffer.byteLength(text) < REFUSAL_BYTES - 3;
    const shown = (whole || !redact.prefix ? redact(text) : redact.prefix(text)).trim().replace(/\s+/g, ' ').slice(0, 2000);
    throw new RunError(stage, `${stage}_http_error`, redact(`${stage} returned ${response.statusCode}: `) + shown);
  }
  return response;
}

// A connection the server closed once the request was out, before any answer: node says "read
// ECONNRESET", "write EPIPE" or "socket hang up". The model may have taken the request and run,
// so it is never sent again, and the turn says so in words.
const CLOSED_UNANSWERED = 'the model server closed the connection without answering; the request was not sent again '
  + 'because it may have been received';

function closedUnanswered(err) {
  return Boolean(err) && (err.code === 'ECONNRESET' || err.code === 'EPIPE');
}

function describe(err) {
  if (!err) return 'unknown error';
  const cause = err.cause && err.cause.message ? `: ${err.cause.message}` : '';
  return `${err.message || String(err)}${cause}`;
}

function parseJson(text, stage) {
  try {
    return JSON.parse(text);
  } catch {
    throw new RunError(stage, 'provider_stream_invalid', 'provider stream held a line that is not JSON');
  }
}

// ---------------------------------------------------------------------------------------------
// Providers. Each call streams one model turn and resolves to
// { text, toolCalls: [{id, name, raw}], usage: {input, output, reasoning, cached, total} | null }.

function textOf(content) {
  if (typeof content === 'string') return content;
  if (Array.isArray(content)) {
    return content.filter((p) => p && p.type === 'text' && typeof p.text === 'string').map((p) => p.text).join('\n');
  }
  return '';
}

async function openaiTurn(call) {
  const { request, messages, tools, signal, onText, onReasoning, apiKey, redact } = call;
  const body = {
    model: request.model,
    messages: messages.map(({ is_error: _, ...m }) => m),
    stream: true,
    stream_options: { include_usage: true },
    max_tokens: request.max_output_tokens,
  };
  if (tools.length) {
    body.tools = tools.map((t) => ({
      type: 'function',
      function: { name: t.name, description: t.description || '', parameters: t.input_schema || { type: 'object' } },
    }));
  }
  const headers = apiKey ? { authorization: `Bearer ${apiKey}` } : {};
  const response = await postJson(`${trimSlashes(request.base_url)}/chat/completions`, headers, body, signal,
    'provider', redact);
  let text = '';
  let usage = null;
  const calls = [];
  const raw = { text: '', limit: WHOLE_BODY_CHARS };
  let events = 0;
  for await (const sse of sseEvents(response, signal, SILENCE_MS, raw)) {
    events += 1;
    if (sse.data === '[DONE]') break;
    const chunk = parseJson(sse.data, 'provider');
    if (chunk.error) {
      throw new RunError('provider', 'provider_error', redact(`provider error: ${chunk.error.message || JSON.stringify(chunk.error)}`));
    }
    if (chunk.usage) usage = openaiUsage(chunk.usage);
    const delta = chunk.choices && chunk.choices[0] && chunk.choices[0].delta;
    if (!delta) continue;
    if (typeof delta.content === 'string' && delta.content) {
      text += delta.content;
      await onText(delta.content);
    }
    const reasoning = delta.reasoning_content ?? delta.reasoning;
    if (typeof reasoning === 'string' && reasoning) onReasoning(reasoning);
    for (const tc of delta.tool_calls || []) {
      const index = Number.isInteger(tc.index) ? tc.index : calls.length;
      calls[index] ||= { id: '', name: '', raw: '' };
      if (tc.id) calls[index].id = tc.id;
      if (tc.function && tc.function.name) calls[index].name += tc.function.name;
      if (tc.function && typeof tc.function.arguments === 'string') calls[index].raw += tc.function.arguments;
    }
  }
  if (events === 0) {
    return wholeCompletion(raw.text, response.headers['content-type'], { onText, onReasoning, redact });
  }
  return { text, toolCalls: calls.filter(Boolean), usage };
}

// The first characters of a body without events that are kept to read it as a whole answer.
const WHOLE_BODY_CHARS = 4 * 1024 * 1024;

function openaiUsage(u) {
  return {
    input: u.prompt_tokens || 0,
    output: u.completion_tokens || 0,
    reasoning: (u.completion_tokens_details && u.completion_tokens_details.reasoning_tokens) || 0,
    cached: (u.prompt_tokens_details && u.prompt_tokens_details.cached_tokens) || 0,
    total: u.total_tokens || 0,
  };
}

// A provider may answer a streamed request with one whole chat completion: its message is the
// turn (text, tool calls, usage). Anything else that holds no event is no answer, and says what
// came back instead of passing for an empty one.
async function wholeCompletion(text, contentType, { onText, onReasoning, redact }) {
  let body = null;
  try {
    body = JSON.parse(text);
  } catch {
    body = null;
  }
  if (body && typeof body === 'object' && body.error) {
    const e = body.error;
    throw new RunError('provider', 'provider_error', redact(`provider error: ${e.message || JSON.stringify(e)}`));
  }
  const message = body && Array.isArray(body.choices) && body.choices[0] && body.choices[0].message;
  if (!message || typeof message !== 'object') {
    const shown = text.trim().replace(/\s+/g, ' ').slice(0, 200);
    throw new RunError('provider', 'provider_response_invalid', redact(`provider answered ${contentType || 'without a content type'} `
      + `with neither an event stream nor a chat completion: ${shown || '(empty body)'}`));
  }
  const content = textOf(message.content);
  if (content) await onText(content);
  const reasoning = message.reasoning_content ?? message.reasoning;
  if (typeof reasoning === 'string' && reasoning) onReasoning(reasoning);
  const toolCalls = (Array.isArray(message.tool_calls) ? message.tool_calls : []).filter((c) => c && c.function).map((c) => ({
    id: c.id || '',
    name: c.function.name || '',
    raw: typeof c.function.arguments === 'string' ? c.function.arguments : JSON.stringify(c.function.arguments ?? {}),
  }));
  return { text: content, toolCalls, usage: body.usage ? openaiUsage(body.usage) : null };
}

module.exports = { SILENCE_MS, PROVIDER_SETTING, AddressRefused, credentialAddress, RunError, isLoopbackUrl, redactor, trimSlashes, sseEvents, postJson, describe, parseJson, textOf,
  openaiTurn };
