// Plain and streamed calls through the gateway with the official client
// libraries; prints one JSON line with what each call returned.
// Usage: node sdk_calls.mjs <gateway base URL> <local token>
import Anthropic from '@anthropic-ai/sdk';
import OpenAI from 'openai';

const [base, token] = process.argv.slice(2);
const out = {};

const anthropic = new Anthropic({ apiKey: token, baseURL: base, maxRetries: 0, timeout: 30000 });
const message = await anthropic.messages.create({
  model: 'claude-sonnet-4-5',
  max_tokens: 1024,
  messages: [{ role: 'user', content: 'hello' }],
});
out.anthropic_plain = { model: message.model, text: message.content.map((b) => b.text).join('') };

let streamed = '';
const stream = await anthropic.messages.create({
  model: 'claude-sonnet-4-5',
  max_tokens: 1024,
  stream: true,
  messages: [{ role: 'user', content: 'hello' }],
});
for await (const event of stream) {
  if (event.type === 'content_block_delta') streamed += event.delta.text;
}
out.anthropic_stream = streamed;

const openai = new OpenAI({ apiKey: token, baseURL: `${base}/v1`, maxRetries: 0, timeout: 30000 });
const completion = await openai.chat.completions.create({
  model: 'gpt-5',
  messages: [{ role: 'user', content: 'hello' }],
});
out.openai_plain = completion.choices[0].message.content;

let chunks = '';
const cstream = await openai.chat.completions.create({
  model: 'gpt-5',
  stream: true,
  messages: [{ role: 'user', content: 'hello' }],
});
for await (const chunk of cstream) chunks += chunk.choices[0]?.delta?.content ?? '';
out.openai_stream = chunks;

try {
  await new Anthropic({ apiKey: 'tv4_loc_wrong', baseURL: base, maxRetries: 0 }).messages.create({
    model: 'm',
    max_tokens: 1,
    messages: [{ role: 'user', content: 'x' }],
  });
  out.wrong_token = 'accepted';
} catch (e) {
  out.wrong_token = e.status;
}

console.log(JSON.stringify(out));
