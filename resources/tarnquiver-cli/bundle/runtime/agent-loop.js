// The conversation runtime's agent loop: streams a model's answer from an OpenAI-compatible
// chat completions endpoint or the Anthropic Messages API, runs the tools it calls through the
// desktop's tool executor, and reports everything as runtime events. Node built-ins only.
'use strict';

const crypto = require('node:crypto');

const { SILENCE_MS, RunError, isLoopbackUrl, redactor, trimSlashes, sseEvents, postJson, describe, parseJson, textOf, openaiTurn } =
  require('./provider-turn.js');
const { runSupervised } = require('./supervision.js');
const { turnsOf } = require('./session-transcripts.js');

const TOOL_TIMEOUT_MS = 600_000;
const ROLES = new Set(['user', 'student', 'teacher', 'primary', 'supervisor', 'tool', 'system']);

// The conversation is kept in the OpenAI chat form whatever the provider; `is_error` on a tool
// message is ours and is taken off before an OpenAI-compatible request.
function followUp(messages, turn, results) {
  messages.push({
    role: 'assistant',
    content: turn.text || null,
    tool_calls: turn.toolCalls.map((c) => ({ id: c.id, type: 'function', function: { name: c.name, arguments: c.raw } })),
  });
  for (const r of results) {
    messages.push({ role: 'tool', tool_call_id: r.id, content: typeof r.value === 'string' ? r.value : JSON.stringify(r.value),
      is_error: !r.ok });
  }
}

function dataUrlOf(part) {
  return typeof part.image_url === 'string' ? part.image_url : part.image_url && part.image_url.url;
}

function anthropicContent(content) {
  if (typeof content === 'string') return content;
  if (!Array.isArray(content)) return '';
  const blocks = [];
  for (const part of content) {
    if (part && part.type === 'text') blocks.push({ type: 'text', text: String(part.text ?? '') });
    if (part && part.type === 'image_url') {
      const m = /^data:([^;,]+);base64,(.*)$/s.exec(dataUrlOf(part) || '');
      if (m) blocks.push({ type: 'image', source: { type: 'base64', media_type: m[1], data: m[2] } });
    }
  }
  return blocks;
}

function anthropicToolUse(call) {
  let input = {};
  try {
    input = JSON.parse(call.function.arguments || '{}');
  } catch {
    input = {};
  }
  return { type: 'tool_use', id: call.id, name: call.function.name, input };
}

// The conversation in the Messages API's form: system text apart, tool calls as tool_use blocks,
// consecutive tool results gathered into one user message.
function anthropicMessages(messages) {
  const system = [];
  const out = [];
  for (const m of messages) {
    if (m.role === 'system') {
      system.push(textOf(m.content));
    } else if (m.role === 'tool') {
      const block = { type: 'tool_result', tool_use_id: m.tool_call_id, content: String(m.content ?? ''), is_error: m.is_error === true };
      const last = out.at(-1);
      if (last && last.role === 'user' && Array.isArray(last.content) && last.content.every((b) => b.type === 'tool_result')) {
        last.content.push(block);
      } else {
        out.push({ role: 'user', content: [block] });
      }
    } else if (m.role === 'assistant') {
      const calls = Array.isArray(m.tool_calls) ? m.tool_calls : [];
      const text = textOf(m.content);
      if (!calls.length && !text) continue;
      const content = calls.length ? [...(text ? [{ type: 'text', text }] : []), ...calls.map(anthropicToolUse)] : text;
      out.push({ role: 'assistant', content });
    } else {
      out.push({ role: 'user', content: anthropicContent(m.content) });
    }
  }
  return { system: system.join('\n\n'), messages: out };
}

async function anthropicTurn(call) {
  const { request, tools, signal, onText, onReasoning, redact } = call;
  const messages = anthropicMessages(call.messages);
  const body = {
    model: request.model,
    max_tokens: request.max_output_tokens || 1024,
    stream: true,
    messages: messages.messages,
  };
  if (messages.system) body.system = messages.system;
  if (tools.length) {
    body.tools = tools.map((t) => ({ name: t.name, description: t.description || '', input_schema: t.input_schema || { type: 'object' } }));
  }
  const headers = { 'x-api-key': request.provider_api_key || '', 'anthropic-version': '2023-06-01' };
  const response = await postJson(`${trimSlashes(request.base_url)}/v1/messages`, headers, body, signal,
    'provider', redact);
  let text = '';
  const blocks = [];
  const usage = { input: 0, output: 0, reasoning: 0, cached: 0, total: 0 };
  let sawUsage = false;
  for await (const sse of sseEvents(response, signal, SILENCE_MS)) {
    const ev = parseJson(sse.data, 'provider');
    switch (ev.type) {
      case 'message_start': {
        const u = (ev.message && ev.message.usage) || {};
        usage.cached = u.cache_read_input_tokens || 0;
        usage.input = (u.input_tokens || 0) + usage.cached + (u.cache_creation_input_tokens || 0);
        usage.output = u.output_tokens || 0;
        if (Number.isInteger(u.input_tokens)) sawUsage = true;
        break;
      }
      case 'content_block_start': {
        const b = ev.content_block || {};
        blocks[ev.index] = { type: b.type, id: b.id || '', name: b.name || '', raw: '' };
        if (b.type === 'text' && b.text) {
          text += b.text;
          await onText(b.text);
        }
        break;
      }
      case 'content_block_delta': {
        const d = ev.delta || {};
        const block = blocks[ev.index] || (blocks[ev.index] = { type: 'text', raw: '' });
        if (d.type === 'text_delta' && d.text) {
          text += d.text;
          await onText(d.text);
        } else if (d.type === 'input_json_delta') {
          block.raw += d.partial_json || '';
        } else if (d.type === 'thinking_delta' && d.thinking) {
          onReasoning(d.thinking);
        }
        break;
      }
      case 'message_delta':
        if (ev.usage && Number.isInteger(ev.usage.output_tokens)) {
          usage.output = ev.usage.output_tokens;
          sawUsage = true;
        }
        break;
      case 'error':
        throw new RunError('provider', 'provider_error',
          redact(`provider error: ${(ev.error && ev.error.message) || 'unknown error'}`));
      default:
        break;
    }
  }
  usage.total = usage.input + usage.output;
  const toolCalls = blocks.filter((b) => b && b.type === 'tool_use')
    .map((b) => ({ id: b.id, name: b.name, raw: b.raw === '' ? '{}' : b.raw }));
  return { text, toolCalls, usage: sawUsage ? usage : null };
}

// ---------------------------------------------------------------------------------------------
// Tools

async function callTool(ctx, call, args, signal) {
  const url = ctx.request.tool_executor_url;
  if (typeof url !== 'string' || !url) return { ok: false, value: 'this run has no tool executor' };
  if (!isLoopbackUrl(url)) return { ok: false, value: 'the tool executor is not on this machine' };
  if (!ctx.toolToken) return { ok: false, value: 'the runtime has not adopted a desktop tool credential' };
  if (ctx.toolBaseUrl && !url.startsWith(`${trimSlashes(ctx.toolBaseUrl)}/`)) {
    return { ok: false, value: 'the tool executor is not the desktop that started this runtime' };
  }
  let response;
  try {
    response = await fetch(url, {
      method: 'POST',
      headers: { 'content-type': 'application/json', authorization: `Bearer ${ctx.toolToken}` },
      body: JSON.stringify({
        run_id: ctx.request.run_id,
        session_id: ctx.request.session_id,
        tool_call_id: call.id,
        name: call.name,
        arguments: args,
      }),
      signal: AbortSignal.any([signal, AbortSignal.timeout(TOOL_TIMEOUT_MS)]),
      redirect: 'error',
    });
  } catch (err) {
    if (signal.aborted) throw signal.reason;
    return { ok: false, value: ctx.redact(`tool executor request failed: ${describe(err)}`) };
  }
  let text = '';
  try {
    text = await response.text();
  } catch (err) {
    if (signal.aborted) throw signal.reason;
    return { ok: false, value: ctx.redact(`tool executor answer could not be read: ${describe(err)}`) };
  }
  if (!response.ok) {
    return { ok: false, value: ctx.redact(`tool executor returned ${response.status}: ${text}`).slice(0, 2000).trim() };
  }
  let answer;
  try {
    answer = JSON.parse(text);
  } catch {
    return { ok: false, value: 'tool executor answered with something that is not JSON' };
  }
  if (answer && answer.ok === true) return { ok: true, value: answer.result ?? null };
  return { ok: false, value: ctx.redact(String((answer && answer.error) ?? 'tool failed')) };
}

// ---------------------------------------------------------------------------------------------
// The run

// A user message as the desktop sends it ({content, attachments: [{data_url, filename, ...}]})
// becomes the OpenAI form with image parts; every other message is taken as it is.
function normaliseMessage(m) {
  if (!m || typeof m !== 'object' || !Array.isArray(m.attachments)) return { ...m };
  const { attachments, ...rest } = m;
  const images = attachments.filter((a) => a && typeof a.data_url === 'string');
  if (!images.length) return rest;
  const text = typeof m.content === 'string' ? m.content : textOf(m.content);
  return {
    ...rest,
    content: [{ type: 'text', text }, ...images.map((a) => ({ type: 'image_url', image_url: { url: a.data_url } }))],
  };
}

// The images of the request's messages, in either form, named as the desktop named them.
function imageAttachments(messages) {
  const out = [];
  const add = (url, filename) => {
    const match = /^data:(image\/[a-z0-9.+-]+);base64,(.*)$/is.exec(url || '');
    if (!match) return;
    const bytes = Buffer.from(match[2], 'base64');
    if (!bytes.length) return;
    const ext = match[1].split('/')[1].toLowerCase().replace('jpeg', 'jpg');
    out.push({
      attachment_id: crypto.createHash('sha256').update(bytes).digest('hex'),
      filename: typeof filename === 'string' && filename.trim() ? filename : `image-${out.length + 1}.${ext}`,
      media_type: match[1].toLowerCase(),
      byte_count: bytes.length,
    });
  };
  for (const m of messages) {
    if (!m || typeof m !== 'object') continue;
    if (Array.isArray(m.attachments)) {
      for (const a of m.attachments) if (a && typeof a.data_url === 'string') add(a.data_url, a.filename);
    }
    if (Array.isArray(m.content)) {
      for (const part of m.content) if (part && part.type === 'image_url') add(dataUrlOf(part), null);
    }
  }
  return out;
}

function inputRole(role) {
  if (role === 'assistant') return 'primary';
  return ROLES.has(role) ? role : 'user';
}

// A request that says it holds its whole transcript (one benchmark row, one evaluation example)
// neither continues nor keeps its session's memory.
function sessionMemory(ctx) {
  if (ctx.request && ctx.request.whole_transcript === true) return null;
  return ctx.transcripts || null;
}

// ---------------------------------------------------------------------------------------------
// Fitting a conversation to the model's context window

// Tokens are estimated from characters; an image counts as a fixed number of tokens.
const CHARS_PER_TOKEN = 4;
const IMAGE_TOKENS = 512;
const MESSAGE_OVERHEAD_CHARS = 16;
const CONTEXT_REFUSAL = /context[ _-]?(length|window|size)|maximum context|too many tokens|prompt is too long|too long for the context|exceeds? the (model'?s )?(context|maximum)/i;

function estimateTokens(messages, tools = []) {
  let chars = tools.length ? JSON.stringify(tools).length : 0;
  let images = 0;
  for (const m of messages) {
    chars += MESSAGE_OVERHEAD_CHARS;
    if (typeof m.content === 'string') chars += m.content.length;
    else if (Array.isArray(m.content)) {
      for (const part of m.content) {
        if (part && part.type === 'image_url') images += 1;
        else if (part && typeof part.text === 'string') chars += part.text.length;
      }
    }
    if (Array.isArray(m.tool_calls)) chars += JSON.stringify(m.tool_calls).length;
  }
  return Math.ceil(chars / CHARS_PER_TOKEN) + images * IMAGE_TOKENS;
}

// The conversation a run sends: the system messages, the session's earlier turns (the oldest
// `dropped` of them left out) and this turn, which grows by its tool rounds.
function conversationOf(request, system, earlier, current) {
  const window = Number.isInteger(request.context_window_tokens) && request.context_window_tokens > 0
    ? request.context_window_tokens : null;
  const maxOutput = Number.isInteger(request.max_output_tokens) && request.max_output_tokens > 0 ? request.max_output_tokens : null;
  return { system, earlier: turnsOf(earlier), current, dropped: 0, retried: false, window, maxOutput };
}

function messagesOf(conv, dropped = conv.dropped) {
  return [...conv.system, ...conv.earlier.slice(dropped).flat(), ...conv.current];
}

// Leaves out the oldest earlier turns up to `dropped` and says so with a compaction boundary.
function dropTurns(conv, dropped, tools, emit) {
  if (dropped <= conv.dropped) return;
  const before = messagesOf(conv, 0);
  const after = messagesOf(conv, dropped);
  const left = conv.earlier.slice(0, dropped).flat();
  emit('compaction_boundary', {
    source_message_count: before.length,
    retained_message_count: after.length,
    estimated_tokens_before: estimateTokens(before, tools),
    estimated_tokens_after: estimateTokens(after, tools),
    // The digest of what was left out.
    summary_sha256: crypto.createHash('sha256').update(JSON.stringify(left)).digest('hex'),
  });
  conv.dropped = dropped;
}

// The messages and output limit of the next model turn. With a known window the conversation
// leaves room for the answer (the output limit, or half the window when that is less): the
// oldest earlier turns go first, this turn always stays, and the output limit shrinks to what is
// left.
function fitted(conv, tools, emit) {
  if (!conv.window) return { messages: messagesOf(conv), maxTokens: conv.maxOutput ?? undefined };
  const reserve = Math.min(conv.maxOutput ?? conv.window, Math.floor(conv.window / 2));
  let dropped = conv.dropped;
  while (dropped < conv.earlier.length && estimateTokens(messagesOf(conv, dropped), tools) > conv.window - reserve) dropped += 1;
  dropTurns(conv, dropped, tools, emit);
  const messages = messagesOf(conv);
  // A turn too long to fit on its own still asks for the reserved room; the model may refuse it.
  const left = Math.max(conv.window - estimateTokens(messages, tools), reserve);
  return { messages, maxTokens: Math.min(conv.maxOutput ?? conv.window, left) };
}

// A provider that refuses the conversation as too long for its context gets it once more with
// the older half of the earlier turns left out.
function shrinkAfterRefusal(conv, err, tools, emit) {
  if (conv.retried || !(err instanceof RunError) || !CONTEXT_REFUSAL.test(err.message)) return false;
  const remaining = conv.earlier.length - conv.dropped;
  if (remaining <= 0) return false;
  conv.retried = true;
  dropTurns(conv, conv.dropped + Math.ceil(remaining / 2), tools, emit);
  return true;
}

// ---------------------------------------------------------------------------------------------
// The run

function emitUsage(emit, role, model, turn) {
  if (turn.usage) {
    const u = turn.usage;
    emit('usage', { role, model, input_tokens: u.input, output_tokens: u.output, reasoning_tokens: u.reasoning,
      cached_input_tokens: u.cached, total_tokens: Math.max(u.total, u.input + u.output), source: 'provider', complete: true });
  } else {
    const estimate = Math.ceil(turn.text.length / 4);
    emit('usage', { role, model, input_tokens: 0, output_tokens: estimate, reasoning_tokens: 0, cached_input_tokens: 0,
      total_tokens: estimate, source: 'estimated', complete: false });
  }
}

// One speaker's model turns and tool rounds over `conv` until the model answers without calling
// a tool; resolves to the text of that last model turn. `speaker` names the role, endpoint and
// model; its `roundText` holds what the current model turn has streamed so far, and its `onText`
// hook, when set, is awaited for every piece.
async function speak(ctx, emit, signal, stage, conv, speaker) {
  const { role, model } = speaker;
  const turnOf = speaker.anthropic ? anthropicTurn : openaiTurn;
  for (;;) {
    const offerTools = conv.rounds.used < conv.rounds.max ? conv.tools : [];
    const { messages, maxTokens } = fitted(conv, offerTools, emit);
    stage.current = 'provider';
    speaker.roundText = '';
    let turn;
    try {
      turn = await turnOf({
        request: { ...ctx.request, base_url: speaker.base_url, model, max_output_tokens: maxTokens },
        messages,
        tools: offerTools,
        signal,
        apiKey: speaker.apiKey,
        redact: ctx.redact,
        onText: async (text) => {
          speaker.roundText += text;
          emit('delta', { role, text, model });
          if (speaker.onText) await speaker.onText(text);
        },
        onReasoning: (text) => emit('reasoning_delta', { role, text, model }),
      });
    } catch (err) {
      if (!signal.aborted && shrinkAfterRefusal(conv, err, offerTools, emit)) continue;
      throw err;
    }
    emitUsage(emit, role, model, turn);
    if (!turn.toolCalls.length) return turn.text;
    if (!offerTools.length) {
      emit('error', { stage: 'tools', code: 'tool_rounds_exhausted',
        message: `the model asked for tools after the last of ${conv.rounds.max} tool rounds; its calls were not run`, recoverable: true });
      return turn.text;
    }
    const round = conv.rounds.used;
    conv.rounds.used += 1;
    const results = [];
    for (const [i, call] of turn.toolCalls.entries()) {
      call.id = call.id || `call_${round}_${i}`;
      let parsed = null;
      let parseError = null;
      try {
        parsed = JSON.parse(call.raw === '' ? '{}' : call.raw);
      } catch (err) {
        parseError = err.message;
      }
      emit('tool_call', { call_id: call.id, name: call.name, raw_arguments: call.raw, parsed_arguments: parsed, parse_error: parseError });
      stage.current = 'tool';
      let outcome;
      if (!conv.offered.has(call.name)) outcome = { ok: false, value: `tool ${call.name} is not offered in this run` };
      else if (parseError !== null) outcome = { ok: false, value: `tool arguments are not valid JSON: ${parseError}` };
      else {
        try {
          outcome = await callTool(ctx, call, parsed, signal);
        } catch (err) {
          // A cancelled run still answers the call it was making, so its trace stays whole.
          if (signal.aborted) emit('tool_result', { call_id: call.id, name: call.name, ok: false, result: 'tool call cancelled' });
          throw err;
        }
      }
      emit('tool_result', { call_id: call.id, name: call.name, ok: outcome.ok, result: outcome.value });
      results.push({ id: call.id, ok: outcome.ok, value: outcome.value });
    }
    followUp(conv.current, turn, results);
  }
}

// Runs one request to its end. `emit(event, data)` writes one envelope; `stage.current` names
// where the run is, for a cancellation. Throws a RunError for a failed run, or the signal's
// reason when the run was stopped.
async function runConversation(ctx, emit, signal, stage) {
  const { request } = ctx;
  const inputMessages = Array.isArray(request.messages) ? request.messages : [];

  if (request.emit_input) {
    for (const m of inputMessages) {
      emit('message', { role: inputRole(m.role), text: textOf(m.content), model: null,
        logical_context_window_tokens: null, provider_context_window_tokens: null });
    }
    for (const image of imageAttachments(inputMessages)) emit('image_attachment', image);
  }

  // A request that carries only this turn's message continues the session's stored transcript;
  // one that carries earlier turns holds the conversation itself, and the transcript restarts
  // from it.
  const system = inputMessages.filter((m) => m && m.role === 'system').map(normaliseMessage);
  const turnMessages = inputMessages.filter((m) => m && m.role !== 'system').map(normaliseMessage);
  const transcripts = sessionMemory(ctx);
  // Taken before the transcript is read, so that a deletion at any later moment is seen. A turn
  // that cannot take one still answers, and keeps nothing.
  let claim = null;
  if (transcripts) {
    try {
      claim = transcripts.claim(request.session_id);
    } catch (err) {
      process.stderr.write(`conversation-runtime: could not keep the transcript of this session: ${err.message}\n`);
    }
  }
  try {
    await converse(ctx, emit, signal, stage, { system, turnMessages, transcripts, claim });
  } finally {
    if (claim) transcripts.release(claim);
  }
}

async function converse(ctx, emit, signal, stage, { system, turnMessages, transcripts, claim }) {
  const { request } = ctx;
  const tools = Array.isArray(request.tools) ? request.tools.filter((t) => t && typeof t.name === 'string') : [];
  const earlier = transcripts && turnMessages.length <= 1 ? transcripts.load(request.session_id) : [];
  // Turns carried before this one may be left out to fit the model as stored ones may.
  const lastUser = turnMessages.findLastIndex((m) => m.role === 'user');
  const carried = lastUser > 0 ? turnMessages.slice(0, lastUser) : [];
  const thisTurn = turnMessages.slice(carried.length);
  const conv = conversationOf(request, system, [...earlier, ...carried], [...thisTurn]);
  conv.tools = tools;
  conv.offered = new Set(tools.map((t) => t.name));
  conv.rounds = { used: 0, max: Number.isInteger(request.max_tool_rounds) && request.max_tool_rounds >= 0 ? request.max_tool_rounds : 4 };

  let answer;
  if (request.supervision) {
    answer = await runSupervised({ ctx, emit, signal, stage, conv,
      speak: (speaker) => speak(ctx, emit, signal, stage, conv, speaker) });
  } else {
    const role = ROLES.has(request.role) ? request.role : 'primary';
    const speaker = { role, model: request.model, base_url: request.base_url, apiKey: ctx.apiKey,
      anthropic: request.provider_kind === 'anthropic' };
    answer = { text: await speak(ctx, emit, signal, stage, conv, speaker), role, model: request.model };
  }

  // A session deleted while its turn ran stays deleted: the turn writes nothing.
  if (transcripts && claim) {
    // Calls the model made after its last tool round were never run, so only its text is kept;
    // a supervisor's notes to the student are not part of the conversation.
    const added = conv.current.slice(thisTurn.length, conv.transcriptEnd ?? conv.current.length);
    try {
      transcripts.saveClaimed(request.session_id, [...earlier, ...turnMessages, ...added, { role: 'assistant', content: answer.text }], claim);
    } catch (err) {
      process.stderr.write(`conversation-runtime: could not keep the transcript of this session: ${err.message}\n`);
    }
  }
  emit('message', {
    role: answer.role,
    text: answer.text,
    model: answer.model,
    logical_context_window_tokens: Number.isInteger(request.context_window_tokens) ? request.context_window_tokens : null,
    provider_context_window_tokens: Number.isInteger(request.provider_context_window_tokens) ? request.provider_context_window_tokens : null,
  });
}

module.exports = { RunError, runConversation, isLoopbackUrl, redactor, sseEvents, imageAttachments, anthropicMessages, openaiTurn,
  estimateTokens };
