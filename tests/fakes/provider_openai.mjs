// A scripted OpenAI-compatible chat completions endpoint (POST /v1/chat/completions) that
// streams server-sent events: text, reasoning and tool-call pieces, usage, errors. See
// provider_script.mjs for the script. Node built-ins only.
import { serveProvider, pieces } from './provider_script.mjs';

serveProvider({
  completionPath: '/v1/chat/completions',
  checkKey: (headers, key) => headers.authorization === `Bearer ${key}`,
  async stream(turn, send, body) {
    const model = (body && body.model) || 'scripted';
    const chunk = (delta, finish = null) => ({
      id: 'chatcmpl-scripted', object: 'chat.completion.chunk', model,
      choices: [{ index: 0, delta, finish_reason: finish }],
    });
    await send(null, chunk({ role: 'assistant' }));
    for (const piece of pieces(turn.reasoning)) await send(null, chunk({ reasoning_content: piece }));
    for (const piece of pieces(turn.text)) await send(null, chunk({ content: piece }));
    for (const [index, call] of (turn.tool_calls || []).entries()) {
      const args = pieces(call.arguments ?? '{}');
      await send(null, chunk({ tool_calls: [{ index, id: call.id, type: 'function', function: { name: call.name, arguments: '' } }] }));
      for (const piece of args) await send(null, chunk({ tool_calls: [{ index, function: { arguments: piece } }] }));
    }
    if (turn.stream_error) {
      await send(null, { error: { message: turn.stream_error, type: 'server_error' } });
      return;
    }
    await send(null, chunk({}, turn.tool_calls && turn.tool_calls.length ? 'tool_calls' : 'stop'));
    if (turn.usage) {
      const u = turn.usage;
      await send(null, {
        id: 'chatcmpl-scripted', object: 'chat.completion.chunk', model, choices: [],
        usage: {
          prompt_tokens: u.input || 0,
          completion_tokens: u.output || 0,
          total_tokens: (u.input || 0) + (u.output || 0),
          prompt_tokens_details: { cached_tokens: u.cached || 0 },
          completion_tokens_details: { reasoning_tokens: u.reasoning || 0 },
        },
      });
    }
    if (!turn.stall_after_ms && !turn.drop) await send(null, '[DONE]');
  },
});
