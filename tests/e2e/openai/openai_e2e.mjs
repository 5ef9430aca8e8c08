// Drives vantrel-serve with the openai npm client: whole and streamed chat
// completions (also with a stop string), text completions and (with a
// projector) a message that carries an image, read back through the SDK.
//
//   node openai_e2e.mjs <vantrel-serve> <model.gguf> [projector.gguf]
//
// Starts the server on a free port of 127.0.0.1, waits for "/health", runs the
// checks and stops the server. Exit code 0 on success, 1 on a failed check.
import { spawn } from 'node:child_process';
import net from 'node:net';
import assert from 'node:assert/strict';
import OpenAI from 'openai';
import zlib from 'node:zlib';

const [serverPath, modelPath, projectorPath] = process.argv.slice(2);
if (!serverPath || !modelPath) {
  console.error('usage: node openai_e2e.mjs <vantrel-serve> <model.gguf> [projector.gguf]');
  process.exit(2);
}

// A small RGB picture as a PNG file, written here.
function pngBytes(w, h) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const out = Buffer.alloc(body.length + 8);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc(body), body.length + 4);
    return out;
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const raw = Buffer.alloc((w * 3 + 1) * h);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) raw.set([x * 5, y * 7, (x + y) * 3], y * (w * 3 + 1) + 1 + x * 3);
  }
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr),
                        chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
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
                                 '-np', '2', '-c', '512', '-t', '2',
                                 ...(projectorPath ? ['--mmproj', projectorPath] : [])], {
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

  // A message with an image part (inline data: URL).
  if (projectorPath) {
    const url = `data:image/png;base64,${pngBytes(48, 32).toString('base64')}`;
    const withImage = await client.chat.completions.create({
      model: 'any', max_tokens: 6, temperature: 0,
      messages: [{ role: 'user', content: [
        { type: 'text', text: 'What is in this picture?' },
        { type: 'image_url', image_url: { url } },
      ] }],
    });
    assert.equal(withImage.choices[0].finish_reason, 'length');
    assert.equal(withImage.usage.completion_tokens, 6);
    assert.ok((withImage.choices[0].message.content ?? '').length > 0);
    const textOnly = await client.chat.completions.create({
      model: 'any', max_tokens: 1, temperature: 0,
      messages: [{ role: 'user', content: [{ type: 'text', text: 'What is in this picture?' }] }],
    });
    // The projector fixture turns every image into 16 image tokens.
    assert.ok(withImage.usage.prompt_tokens >= textOnly.usage.prompt_tokens + 16,
              `${withImage.usage.prompt_tokens} prompt tokens with the image, ${textOnly.usage.prompt_tokens} without`);
    await assert.rejects(
      client.chat.completions.create({ model: 'any', max_tokens: 2, messages: [{ role: 'user', content: [
        { type: 'image_url', image_url: { url: 'https://example.com/cat.png' } }] }] }),
      (e) => e.status === 400 && /remote URLs are not fetched/.test(e.message));
  }
  console.log('openai e2e: whole, streamed, stopped, text, image and error answers read back through the SDK');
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
