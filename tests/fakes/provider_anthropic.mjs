// A scripted Anthropic Messages API endpoint (POST /v1/messages) that streams its events:
// text, thinking and tool_use blocks, usage, errors. See provider_script.mjs for the script.
// Node built-ins only.
import { serveProvider, pieces } from './provider_script.mjs';

serveProvider({
  completionPath: '/v1/messages',
  checkKey: (headers, key) => headers['x-api-key'] === key && Boolean(headers['anthropic-version']),
  async stream(turn, send, body) {
    const model = (body && body.model) || 'scripted';
    const u = turn.usage;
    await send('message_start', {
      type: 'message_start',
      message: {
        id: 'msg_scripted', type: 'message', role: 'assistant', model, content: [],
        stop_reason: null, usage: u ? { input_tokens: u.input || 0, output_tokens: 1, cache_read_input_tokens: 0 } : {},
      },
    });
    let index = 0;
    const reasoning = pieces(turn.reasoning);
    if (reasoning.length) {
      await send('content_block_start', { type: 'content_block_start', index, content_block: { type: 'thinking', thinking: '' } });
      for (const piece of reasoning) {
        await send('content_block_delta', { type: 'content_block_delta', index, delta: { type: 'thinking_delta', thinking: piece } });
      }
      await send('content_block_stop', { type: 'content_block_stop', index });
      index += 1;
    }
    const text = pieces(turn.text);
    if (text.length) {
      await send('content_block_start', { type: 'content_block_start', index, content_block: { type: 'text', text: '' } });
      for (const piece of text) {
        await send('content_block_delta', { type: 'content_block_delta', index, delta: { type: 'text_delta', text: piece } });
      }
      await send('content_block_stop', { type: 'content_block_stop', index });
      index += 1;
    }
    for (const call of turn.tool_calls || []) {
      await send('content_block_start', {
        type: 'content_block_start', index, content_block: { type: 'tool_use', id: call.id, name: call.name, input: {} },
      });
      for (const piece of pieces(call.arguments ?? '{}')) {
        await send('content_block_delta', { type: 'content_block_delta', index, delta: { type: 'input_json_delta', partial_json: piece } });
      }
      await send('content_block_stop', { type: 'content_block_stop', index });
      index += 1;
    }
    if (turn.stream_error) {
      await send('error', { type: 'error', error: { type: 'overloaded_error', message: turn.stream_error } });
      return;
    }
    await send('message_delta', {
      type: 'message_delta',
      delta: { stop_reason: turn.tool_calls && turn.tool_calls.length ? 'tool_use' : 'end_turn' },
      usage: u ? { output_tokens: u.output || 0 } : {},
    });
    await send('message_stop', { type: 'message_stop' });
  },
});
