// Drives vantrel-serve with the openai npm client: whole and streamed chat
// completions (also with a stop string) and text completions, read back
// through the SDK.
//
//   node openai_e2e.mjs <vantrel-serve> <model.gguf>
//
// Starts the server on a free port of 127.0.0.1, waits for "/health", runs the
// checks and stops the server. Exit code 0 on success, 1 on a failed check.
import { spawn } from 'node:child_process';
import net from 'node:net';
import assert from 'node:assert/strict';
import OpenAI from 'openai';

const [serverPath, modelPath] = process.argv.slice(2);
if (!serverPath || !modelPath) {
  console.error('usage: node openai_e2e.mjs <vantrel-serve> <model.gguf>');
  process.exit(2);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitHealthy(base, child, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) {
      throw new Error(`server exited early with code ${child.exitCode}`);
    }
    try {
      const r = await fetch(`${base}/health`, { signal: AbortSignal.timeout(1000) });
      if (r.status === 200) return;
    } catch {
      // not listening yet
    }
    await sleep(200);
  }
  throw new Error('server did not become healthy in time');
}

const port = await freePort();
const base = `http://127.0.0.1:${port}`;
const child = spawn(serverPath, ['-m', modelPath, '--host', '127.0.0.1', '--port', String(port),
                                 '-np', '2', '-c', '512', '-t', '2'], {
  stdio: ['ignore', 'ignore', 'pipe'],
  env: { ...process.env, ORVEX_SERVE_WARMUP: '0' },
});
let serverLog = '';
child.stderr.on('data', (d) => { serverLog += d.toString(); });

let failed = false;
try {
  await waitHealthy(base, child, 120000);
  const client = new OpenAI({ baseURL: `${base}/v1`, apiKey: 'unused', maxRetries: 0, timeout: 120000 });
  const messages = [{ role: 'user', content: 'hi' }];

  // Whole completion.
  const whole = await client.chat.completions.create({
    model: 'any', messages, max_tokens: 8, temperature: 0,
  });
  assert.equal(whole.object, 'chat.completion');
  assert.match(whole.id, /^chatcmpl-\d+$/);
  assert.equal(whole.choices.length, 1);
  assert.equal(whole.choices[0].message.role, 'assistant');
  assert.equal(whole.choices[0].finish_reason, 'length');
  assert.equal(whole.usage.completion_tokens, 8);
  assert.equal(whole.usage.total_tokens, whole.usage.prompt_tokens + 8);
  const again = await client.chat.completions.create({
    model: 'any', messages, max_tokens: 8, temperature: 0,
  });
  assert.deepEqual(again.choices[0].message, whole.choices[0].message, 'greedy answers repeat');

  // Streamed completion with usage.
  const stream = await client.chat.completions.create({
    model: 'any', messages, max_tokens: 8, temperature: 0, stream: true,
    stream_options: { include_usage: true },
  });
  let content = '';
  let reasoning = '';
  let finish = null;
  let usageChunks = 0;
  let chunks = 0;
  for await (const chunk of stream) {
    chunks++;
    assert.equal(chunk.object, 'chat.completion.chunk');
    if (chunk.usage) {
      usageChunks++;
      assert.deepEqual(chunk.choices, []);
      assert.equal(chunk.usage.completion_tokens, 8);
      continue;
    }
    const choice = chunk.choices[0];
    if (choice.delta.content) content += choice.delta.content;
    if (choice.delta.reasoning_content) reasoning += choice.delta.reasoning_content;
    if (choice.finish_reason) finish = choice.finish_reason;
  }
  assert.ok(chunks >= 3, `stream had ${chunks} chunks`);
  assert.equal(finish, 'length');
  assert.equal(usageChunks, 1);
  // The stream carries the same text as the whole answer (reasoning apart).
  const wholeMsg = whole.choices[0].message;
  assert.equal(reasoning, wholeMsg.reasoning_content ?? reasoning);
  if (!wholeMsg.reasoning_content) {
    assert.equal(content.replace(/^[ \t\r\n]+/, ''), wholeMsg.content ?? '');
  }

  // A stop string taken from the middle of the greedy answer: the answer ends
  // before it, whole and streamed.
  const longer = await client.chat.completions.create({ model: 'any', messages, max_tokens: 12, temperature: 0 });
  const full = longer.choices[0].message.content ?? '';
  if (full.length >= 6) {
    const stop = full.slice(3, 6);
    const expected = full.slice(0, full.indexOf(stop)).replace(/^[ \t\r\n]+/, '');
    const stopped = await client.chat.completions.create({ model: 'any', messages, max_tokens: 12, temperature: 0, stop });
    assert.equal(stopped.choices[0].message.content, expected, `stop ${JSON.stringify(stop)}`);
    assert.equal(stopped.choices[0].finish_reason, 'stop');
    let streamedStop = '';
    for await (const c of await client.chat.completions.create({ model: 'any', messages, max_tokens: 12,
                                                                   temperature: 0, stop, stream: true })) {
      if (c.choices[0]?.delta?.content) streamedStop += c.choices[0].delta.content;
    }
    assert.equal(streamedStop.replace(/^[ \t\r\n]+/, ''), expected);
  }

  // Text completions: the SDK reads a streamed piece from choices[0].text.
  const textWhole = await client.completions.create({ model: 'any', prompt: 'Hello', max_tokens: 8, temperature: 0 });
  assert.equal(textWhole.object, 'text_completion');
  let streamedText = '';
  let textFinish = null;
  let textChunks = 0;
  for await (const c of await client.completions.create({ model: 'any', prompt: 'Hello', max_tokens: 8,
                                                          temperature: 0, stream: true })) {
    textChunks++;
    assert.equal(c.object, 'text_completion');
    assert.equal(typeof c.choices[0].text, 'string');
    streamedText += c.choices[0].text;
    if (c.choices[0].finish_reason) textFinish = c.choices[0].finish_reason;
  }
  assert.ok(textChunks >= 2, `text stream had ${textChunks} chunks`);
  assert.ok(streamedText.length > 0, 'the streamed text completion carried text');
  assert.equal(streamedText, textWhole.choices[0].text);
  assert.equal(textFinish, 'length');

  // An error body the SDK turns into an APIError with the status.
  await assert.rejects(
    client.chat.completions.create({ model: 'any', messages, tool_choice: 'sometimes',
                                     tools: [{ type: 'function', function: { name: 'f', parameters: {} } }] }),
    (e) => e.status === 400 && /chat template error/.test(e.message));
  console.log('openai e2e: whole, streamed, stopped, text and error answers read back through the SDK');
} catch (e) {
  failed = true;
  console.error('openai e2e failed:', e);
  console.error('--- server log ---\n' + serverLog.slice(-4000));
} finally {
  child.kill('SIGTERM');
  const exited = await Promise.race([
    new Promise((r) => child.once('exit', () => r(true))),
    sleep(10000).then(() => false),
  ]);
  if (!exited) child.kill('SIGKILL');
}
process.exit(failed ? 1 : 0);
