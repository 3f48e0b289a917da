// Supervised turns: a small student model answers while a larger supervisor judges its output at
// every `boundary_chars` characters and once more when it has finished. The supervisor lets it go
// on (continue), gives it a short correction to continue with (nudge, at most `max_nudges` times),
// hands the turn to the teacher model, which continues in the student's place (interrupt), or
// ends the turn where it is (stop). A supervisor that cannot be reached lets the student finish
// alone. Every decision is reported as runtime events. Node built-ins only.
'use strict';

const { AddressRefused, PROVIDER_SETTING, credentialAddress, isLoopbackUrl, openaiTurn } = require('./provider-turn.js');

const SUPERVISOR_TIMEOUT_MS = 60_000;
const VERDICT_WORDS = /^[\s*_#>"'`-]*(continue|nudge|interrupt|stop)\b[\s*_"'`:.,;!–—-]*([\s\S]*)$/i;
const VERDICT_ANYWHERE = /\b(CONTINUE|NUDGE|INTERRUPT|STOP)\b[\s*_"'`:.,;!–—-]*([\s\S]*)$/;
// What the supervisor is shown of long texts: the start of the request, the end of the answer.
const REQUEST_CHARS = 4000;
const ANSWER_CHARS = 8000;
const TOOL_LINES = 8;

// Thrown out of the student's stream to end it at a supervisor's decision.
class Cut {
  constructor(decision) {
    this.decision = decision;
  }
}

function positiveInteger(value, fallback) {
  return Number.isInteger(value) && value > 0 ? value : fallback;
}

// Why a supervision object cannot run, or null. `remoteAllowed` says whether this run may reach
// providers off this machine.
function checkSupervision(supervision, remoteAllowed) {
  if (!supervision || typeof supervision !== 'object' || Array.isArray(supervision)) return 'supervision must be an object';
  for (const part of ['student', 'supervisor', 'teacher']) {
    const p = supervision[part];
    if (!p || typeof p !== 'object') return `supervision needs a ${part}`;
    for (const key of ['base_url', 'model']) {
      if (typeof p[key] !== 'string' || p[key].trim() === '') return `supervision.${part} needs a non-empty ${key}`;
    }
    let url;
    try {
      url = new URL(p.base_url);
    } catch {
      return `supervision.${part}.base_url ${p.base_url} is not a URL`;
    }
    if (url.protocol !== 'http:' && url.protocol !== 'https:') return `supervision.${part}.base_url is not http or https`;
    if (!isLoopbackUrl(p.base_url)) {
      if (!remoteAllowed) return `remote provider ${url.origin} is not allowed for this run`;
      // A remote part is sent the signed-in key: only where the credential rule admits.
      try {
        credentialAddress(p.base_url, `supervision.${part}.base_url`, PROVIDER_SETTING);
      } catch (err) {
        if (err instanceof AddressRefused) return err.message;
        throw err;
      }
    }
  }
  for (const key of ['boundary_chars', 'max_nudges']) {
    const v = supervision[key];
    if (v !== undefined && !(Number.isInteger(v) && v >= 0)) return `supervision.${key} must be a whole number`;
  }
  return null;
}

function textOf(content) {
  if (typeof content === 'string') return content;
  if (Array.isArray(content)) return content.filter((p) => p && p.type === 'text').map((p) => String(p.text ?? '')).join('\n');
  return '';
}

function clip(text, max, keepEnd) {
  if (text.length <= max) return text;
  return keepEnd ? `…${text.slice(-max)}` : `${text.slice(0, max)}…`;
}

// The tool calls of this turn and their results, one line each, newest last.
function toolLines(messages) {
  const names = new Map();
  const lines = [];
  for (const m of messages) {
    for (const c of (m.role === 'assistant' && Array.isArray(m.tool_calls) ? m.tool_calls : [])) {
      names.set(c.id, `${c.function.name}(${clip(String(c.function.arguments ?? ''), 300, false)})`);
    }
    if (m.role === 'tool') {
      lines.push(`- ${names.get(m.tool_call_id) || 'a tool'} ${m.is_error ? 'failed' : 'returned'}: ${clip(String(m.content ?? ''), 500, false)}`);
    }
  }
  return lines.slice(-TOOL_LINES);
}

function judgePrompt(request, answer, tools, finished) {
  const parts = [`The user asked:\n<<<\n${clip(request, REQUEST_CHARS, false)}\n>>>`];
  if (tools.length) parts.push(`The student used these tools:\n${tools.join('\n')}`);
  parts.push(`The student's answer ${finished ? '(finished)' : 'so far (still being written)'}:\n<<<\n${clip(answer, ANSWER_CHARS, true)}\n>>>`);
  parts.push('Reply with one word, CONTINUE, NUDGE, INTERRUPT or STOP, then a colon and one short reason.');
  return parts.join('\n\n');
}

// The verdict and reason of a supervisor's reply, or null when it names none.
function parseVerdict(reply) {
  const text = String(reply).trim();
  const m = VERDICT_WORDS.exec(text) || VERDICT_ANYWHERE.exec(text);
  if (!m) return null;
  return { verdict: m[1].toLowerCase(), reason: m[2].replace(/\s+/g, ' ').trim().slice(0, 1000) };
}

const nudgeNote = (reason) => `A reviewer's note on your answer so far: ${reason}\n`
  + 'Continue your answer from exactly where it stopped, taking the note into account. Do not repeat what you already wrote.';
const teacherNote = (reason) => `A reviewer stopped the answer above: ${reason}\n`
  + 'Continue the answer from exactly where it stopped, correcting it where needed. Do not repeat what was already written.';

function characters(text) {
  let n = 0;
  for (const _ of text) n += 1;
  return n;
}

// Runs the turn of a request with a `supervision` object. `speak(speaker)` runs one speaker's
// model turns and tool rounds over `conv` and resolves to the text of its last model turn; the
// student's `onText` hook is awaited for every piece it streams. Resolves to the turn's answer
// and who gave its last part.
async function runSupervised({ ctx, emit, signal, stage, conv, speak }) {
  const { request } = ctx;
  const s = request.supervision;
  const boundary = positiveInteger(s.boundary_chars, 240);
  const maxNudges = Number.isInteger(s.max_nudges) && s.max_nudges >= 0 ? s.max_nudges : 2;
  const keyFor = (url) => (isLoopbackUrl(url) ? '' : ctx.apiKey);
  const student = { role: 'student', base_url: s.student.base_url, model: s.student.model, apiKey: keyFor(s.student.base_url) };
  const teacher = { role: 'teacher', base_url: s.teacher.base_url, model: s.teacher.model, apiKey: keyFor(s.teacher.base_url) };
  const supervisor = s.supervisor;
  const handoff = isLoopbackUrl(teacher.base_url) ? 'local' : 'remote';
  const asked = textOf([...conv.current].reverse().find((m) => m.role === 'user')?.content);

  let shown = '';
  let shownChars = 0;
  let judged = 0;
  let decisions = 0;
  let nudges = 0;
  let supervisorGone = false;

  // Asks the supervisor about the student's output so far and reports its verdict; null once the
  // supervisor has proved unreachable in this run.
  async function decide(phase) {
    if (supervisorGone) return null;
    decisions += 1;
    const marker = `${request.run_id}:verdict:${decisions}`;
    const where = { boundary_ordinal: decisions, after_chars: shownChars, decision_phase: phase };
    const before = stage.current;
    stage.current = 'supervisor';
    const limit = AbortSignal.timeout(SUPERVISOR_TIMEOUT_MS);
    let turn;
    try {
      turn = await openaiTurn({
        request: { ...request, base_url: supervisor.base_url, model: supervisor.model,
          max_output_tokens: positiveInteger(supervisor.max_output_tokens, 48) },
        messages: [
          ...(typeof supervisor.system_prompt === 'string' && supervisor.system_prompt ? [{ role: 'system', content: supervisor.system_prompt }] : []),
          { role: 'user', content: judgePrompt(asked, shown, toolLines(conv.current), phase === 'final') },
        ],
        tools: [],
        signal: AbortSignal.any([signal, limit]),
        apiKey: keyFor(supervisor.base_url),
        redact: ctx.redact,
        onText: () => {},
        onReasoning: () => {},
      });
    } catch (err) {
      // A cancellation names the supervisor's stage as where the run was.
      if (signal.aborted) throw err;
      stage.current = before;
      supervisorGone = true;
      const error = limit.aborted ? `the supervisor did not answer within ${SUPERVISOR_TIMEOUT_MS / 1000} s`
        : ctx.redact(err && err.message ? err.message : String(err));
      emit('supervisor_verdict', { verdict: 'continue', source: 'policy', supervisor_model: supervisor.model, marker_id: marker,
        reason: 'The supervisor could not be reached; the student carries on alone.', probabilities: null, probability_kind: null,
        ...where, error, failure_kind: 'unavailable', handoff_target: handoff });
      return null;
    }
    stage.current = before;
    const u = turn.usage;
    const estimate = Math.ceil(turn.text.length / 4);
    emit('usage', u
      ? { role: 'supervisor', model: supervisor.model, input_tokens: u.input, output_tokens: u.output, reasoning_tokens: u.reasoning,
        cached_input_tokens: u.cached, total_tokens: Math.max(u.total, u.input + u.output), source: 'provider', complete: true }
      : { role: 'supervisor', model: supervisor.model, input_tokens: 0, output_tokens: estimate, reasoning_tokens: 0,
        cached_input_tokens: 0, total_tokens: estimate, source: 'estimated', complete: false });
    const raw = turn.text.trim();
    const parsed = parseVerdict(raw);
    if (!parsed) {
      emit('supervisor_verdict', { verdict: 'continue', source: 'policy', supervisor_model: supervisor.model, marker_id: marker,
        reason: null, probabilities: null, probability_kind: null, ...where, raw,
        error: 'the supervisor replied without a verdict', failure_kind: 'invalid_response' });
      return null;
    }
    let { verdict, reason } = parsed;
    let source = 'model';
    if (verdict === 'nudge' && nudges >= maxNudges) {
      // Corrections that did not take are followed by the teacher.
      verdict = 'interrupt';
      source = 'policy';
      reason = `${reason || 'The supervisor asked for another correction.'} (the student was already nudged ${nudges} times)`;
    }
    if (!reason && (verdict === 'interrupt' || verdict === 'nudge')) reason = 'The supervisor gave no reason.';
    emit('supervisor_verdict', { verdict, source, supervisor_model: supervisor.model, marker_id: marker, reason: reason || null,
      probabilities: null, probability_kind: null, ...where, raw });
    return { verdict, reason, marker };
  }

  student.onText = async (piece) => {
    shown += piece;
    shownChars += characters(piece);
    const reached = Math.floor(shownChars / boundary);
    if (reached <= judged) return;
    judged = reached;
    const decision = await decide('streaming');
    if (decision && decision.verdict !== 'continue') throw new Cut(decision);
  };

  // The student's turn continues after a cut from where it stopped: its text so far as its own
  // message, then the note it continues from. The session's transcript keeps none of this.
  const resume = (text, note) => {
    conv.transcriptEnd ??= conv.current.length;
    if (text) conv.current.push({ role: 'assistant', content: text });
    conv.current.push({ role: 'user', content: note });
  };

  let answer = '';
  for (;;) {
    let text;
    let decision;
    student.roundText = '';
    try {
      text = await speak(student);
      decision = await decide('final');
    } catch (err) {
      if (!(err instanceof Cut)) throw err;
      ({ decision } = err);
      text = student.roundText;
      // The stream was cut before the provider counted it.
      const estimate = Math.ceil(text.length / 4);
      emit('usage', { role: 'student', model: student.model, input_tokens: 0, output_tokens: estimate, reasoning_tokens: 0,
        cached_input_tokens: 0, total_tokens: estimate, source: 'estimated', complete: false });
    }
    if (!decision || decision.verdict === 'continue' || decision.verdict === 'stop') {
      return { text: answer + text, role: 'student', model: student.model };
    }
    if (decision.verdict === 'nudge') {
      nudges += 1;
      answer += text;
      resume(text, nudgeNote(decision.reason));
      continue;
    }
    emit('student_interruption', { marker_id: decision.marker, reason: decision.reason, partial_text: shown, after_chars: shownChars });
    emit('teacher_continuation', { marker_id: decision.marker, reason: decision.reason, teacher_model: teacher.model,
      from_partial_chars: shownChars, output_mode: 'append' });
    resume(text, teacherNote(decision.reason));
    teacher.roundText = '';
    const taught = await speak(teacher);
    return { text: answer + text + taught, role: 'teacher', model: teacher.model };
  }
}

module.exports = { runSupervised, checkSupervision, parseVerdict, Cut };
