// Drives pelloq's daemon with the ollama and openai npm clients, through the
// real engine (the vantrel launcher beside pelloq, which runs llama-server):
// list, show, chat and generate (whole and streamed) with ollama; the model
// list, chat and text completions, whole and streamed, with openai (a tool
// whose parameters name a property "model" included); Ollama bodies read as
// JSON (brackets and quotes in a conversation, generate's system, a 400 the
// ollama client shows); the ollama client's tool-call history; an engine
// error as the text the ollama client shows; a prefix of two models
// refused; images
// for a model without a projector and routes the daemon does not serve,
// refused with their reasons to both clients; copies that outlive their
// source (a rename, a chain of copies); a chat after the engine was killed;
// concurrent chats that alternate two models, with few engine starts; then
// SIGTERM, after which neither the daemon nor its engine may remain.
//
//   node daemon_e2e.mjs <pelloq> <model.gguf>
//
// The daemon runs in a temporary HOME whose models folder links the model as
// "tiny", on a port it picks itself (--port 0, read from its banner).
// Exit code 0 on success, 1 on a failed check.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';
import { Ollama } from 'ollama';
import OpenAI from 'openai';

const [pelloq, modelPath] = process.argv.slice(2);
if (!pelloq || !modelPath) {
  console.error('usage: node daemon_e2e.mjs <pelloq> <model.gguf>');
  process.exit(2);
}

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'pelloq-daemon-e2e-'));
const models = path.join(home, '.pelloq', 'models');
fs.mkdirSync(models, { recursive: true });
fs.symlinkSync(path.resolve(modelPath), path.join(models, 'tiny.gguf'));
// The same weights under a second name: asking for it swaps the engine.
fs.symlinkSync(path.resolve(modelPath), path.join(models, 'twin.gguf'));
// And as a file of the folder itself, and a link as pull makes one, for the
// copies.
fs.copyFileSync(path.resolve(modelPath), path.join(models, 'solid.gguf'));
fs.symlinkSync(path.resolve(modelPath), path.join(models, 'linked.gguf'));

const child = spawn(pelloq, ['serve', '--port', '0'], {
  stdio: ['ignore', 'ignore', 'pipe'],
  // One decode thread for the engine (llama-server reads LLAMA_ARG_THREADS).
  env: { ...process.env, HOME: home, LLAMA_ARG_THREADS: '1' },
});
let log = '';
child.stderr.on('data', (d) => { log += d.toString(); });
const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function daemonPort() {
  const deadline = Date.now() + 20000;
  while (Date.now() < deadline) {
    const m = /listening on http:\/\/127\.0\.0\.1:(\d+)/.exec(log);
    if (m) return Number(m[1]);
    if (child.exitCode !== null) throw new Error(`daemon exited early with code ${child.exitCode}`);
    await sleep(50);
  }
  throw new Error('daemon did not print its banner');
}

// Processes whose command line names the temporary folder (the engine does).
function enginesLeft() {
  try {
    return execFileSync('pgrep', ['-f', home]).toString().trim();
  } catch {
    return '';
  }
}

const opts = { num_predict: 8, temperature: 0, seed: 1 };
let failed = false;
try {
  const port = await daemonPort();
  const base = `http://127.0.0.1:${port}`;
  const ollama = new Ollama({ host: base });

  const list = await ollama.list();
  assert.deepEqual(list.models.map((m) => m.name).sort(), ['linked', 'solid', 'tiny', 'twin']);
  const show = await ollama.show({ model: 'tiny' });
  assert.equal(show.modelfile, 'FROM tiny');

  const chat = await ollama.chat({ model: 'tiny', messages: [{ role: 'user', content: 'Hello "there"\n' }], options: opts });
  assert.equal(chat.model, 'tiny');
  assert.equal(chat.message.role, 'assistant');
  assert.equal(typeof chat.message.content, 'string');
  assert.ok(chat.message.content.length > 0, 'chat content is empty');
  assert.equal(chat.done, true);
  assert.ok(chat.eval_count > 0);

  const parts = [];
  for await (const part of await ollama.chat({ model: 'tiny', messages: [{ role: 'user', content: 'Hi' }], options: opts, stream: true })) {
    parts.push(part);
  }
  assert.ok(parts.length >= 1);
  assert.equal(parts.at(-1).done, true);
  assert.ok(parts.map((p) => p.message.content).join('').length > 0);

  // Ollama bodies are read as JSON: brackets and quotes inside the content
  // are text, and the whole conversation reaches the engine.
  const lastOnly = await ollama.chat({ model: 'tiny', messages: [{ role: 'user', content: 'see ref [1' }], options: opts });
  const whole = await ollama.chat({
    model: 'tiny', options: opts, messages: [
      { role: 'user', content: 'what is a]' }, { role: 'assistant', content: 'arr[0]] = 1 "quoted" {x}' },
      { role: 'user', content: 'see ref [1' }],
  });
  assert.ok(whole.prompt_eval_count > lastOnly.prompt_eval_count + 5,
    `the conversation was cut: ${whole.prompt_eval_count} tokens, the last message alone ${lastOnly.prompt_eval_count}`);
  // generate honours system: a system message before the prompt.
  const plain = await ollama.generate({ model: 'tiny', prompt: 'hi', options: opts });
  const pirate = await ollama.generate({ model: 'tiny', prompt: 'hi', system: 'You are a pirate. Answer as a pirate would, always.', options: opts });
  assert.ok(pirate.prompt_eval_count > plain.prompt_eval_count + 5,
    `system was dropped: ${pirate.prompt_eval_count} tokens with it, ${plain.prompt_eval_count} without`);
  // A member the engine could not take is the client's mistake: 400, with
  // a text the client shows.
  await assert.rejects(
    ollama.chat({ model: 'tiny', messages: [{ role: 'user', content: 'hi' }], options: { top_k: 'five' } }),
    (e) => e.status_code === 400 && e.error === 'options.top_k must be a number');
  // The ollama client's own tool-call history (the assistant turn as it got
  // it: arguments as an object, no type, no id; then the tool's answer) is
  // rewritten into what the engine takes.
  const toolTurn = await ollama.chat({
    model: 'tiny', options: opts, messages: [
      { role: 'user', content: 'What is f(1)?' },
      { role: 'assistant', content: '', tool_calls: [{ function: { name: 'f', arguments: { a: 1 } } }] },
      { role: 'tool', content: '42' }],
  });
  assert.equal(toolTurn.message.role, 'assistant');
  assert.equal(typeof toolTurn.message.content, 'string');
  await assert.rejects(
    ollama.chat({ model: 'tiny', messages: [{ role: 'assistant', content: '', tool_calls: 'f(1)' }] }),
    (e) => e.status_code === 400 && e.error === 'messages[0].tool_calls must be an array');
  // The engine's own errors reach the ollama client as their text: a prompt
  // longer than the engine's context.
  await assert.rejects(
    ollama.generate({ model: 'tiny', prompt: 'word '.repeat(6000), options: opts }),
    (e) => e.status_code === 400 && typeof e.error === 'string' && /context/.test(e.error) &&
      !String(e.message).includes('[object Object]'));
  // A name that only begins several models (tiny, twin) names none of them.
  await assert.rejects(ollama.show({ model: 't' }),
    (e) => e.status_code === 400 && e.error === "'t' matches more than one model (tiny, twin): name the one to show in full");
  await assert.rejects(ollama.chat({ model: 't', messages: [{ role: 'user', content: 'hi' }] }),
    (e) => e.status_code === 400 && e.error.startsWith("'t' matches more than one model (tiny, twin)"));
  const notJson = await fetch(`${base}/api/chat`, { method: 'POST', body: '{"model":"tiny","options":{"seed":1.5.5}}' });
  assert.equal(notJson.status, 400);
  assert.match((await notJson.json()).error, /^invalid JSON body: /);

  const gen = await ollama.generate({ model: 'tiny', prompt: 'Once upon a time', options: opts });
  assert.ok(gen.response.length > 0, 'generate response is empty');
  let streamed = '';
  for await (const part of await ollama.generate({ model: 'tiny', prompt: 'Once', options: opts, stream: true })) {
    streamed += part.response;
  }
  assert.ok(streamed.length > 0);

  const ps = await ollama.ps();
  assert.deepEqual(ps.models.map((m) => m.name), ['tiny']);

  const openai = new OpenAI({ baseURL: `${base}/v1`, apiKey: 'unused', maxRetries: 0 });
  const done = await openai.chat.completions.create({
    model: 'tiny', messages: [{ role: 'user', content: 'Hello' }], max_tokens: 8, temperature: 0,
  });
  assert.equal(done.choices[0].message.role, 'assistant');
  assert.ok(done.choices[0].message.content.length > 0);
  assert.ok(done.usage.completion_tokens > 0);
  assert.equal(done.model, 'tiny');  // the name asked for, not the engine's file

  // Members are read from the parsed request: a tool whose parameters have
  // a property named "model", given before the model member (the SDK keeps
  // the caller's order), and a message whose content is the word model.
  const withTool = await openai.chat.completions.create({
    tools: [{ type: 'function', function: { name: 'pick', description: 'Picks one',
      parameters: { type: 'object', properties: { model: { type: 'string' } }, required: ['model'] } } }],
    messages: [{ role: 'user', content: 'model' }],
    model: 'tiny', max_tokens: 8, temperature: 0,
  });
  assert.equal(withTool.model, 'tiny');
  assert.equal(withTool.choices[0].message.role, 'assistant');
  const wordModel = await ollama.chat({ messages: [{ role: 'user', content: 'model' }], model: 'tiny', options: opts });
  assert.equal(wordModel.model, 'tiny');

  let text = '';
  const stream = await openai.chat.completions.create({
    model: 'tiny', messages: [{ role: 'user', content: 'Hello' }], max_tokens: 8, temperature: 0, stream: true,
  });
  for await (const chunk of stream) {
    text += chunk.choices[0]?.delta?.content ?? '';
    assert.equal(chunk.model, 'tiny');
  }
  assert.ok(text.length > 0, 'streamed openai chat is empty');

  const listed = [];
  for await (const m of openai.models.list()) listed.push(m);
  assert.deepEqual(listed.map((m) => m.id).sort(), ['linked', 'solid', 'tiny', 'twin']);
  assert.ok(listed.every((m) => m.object === 'model' && m.created > 0 && typeof m.owned_by === 'string'));

  const completion = await openai.completions.create({ model: 'tiny', prompt: 'Once upon a time', max_tokens: 8, temperature: 0 });
  assert.equal(completion.model, 'tiny');
  assert.ok(completion.choices[0].text.length > 0, 'text completion is empty');
  assert.ok(completion.usage.completion_tokens > 0);
  let completed = '';
  for await (const chunk of await openai.completions.create({ model: 'tiny', prompt: 'Once', max_tokens: 8, stream: true })) {
    completed += chunk.choices[0]?.text ?? '';
    assert.equal(chunk.model, 'tiny');
  }
  assert.ok(completed.length > 0, 'streamed text completion is empty');

  // Images for a model without a projector: the client's mistake, told by
  // both clients with the reason.
  const noProjector = 'model tiny cannot read images: it has no projector';
  await assert.rejects(
    ollama.chat({ model: 'tiny', messages: [{ role: 'user', content: 'What is this?', images: ['iVBORw0KGgo='] }] }),
    (e) => e.status_code === 400 && e.error === noProjector);
  await assert.rejects(
    openai.chat.completions.create({
      model: 'tiny',
      messages: [{ role: 'user', content: [{ type: 'text', text: 'What is this?' },
        { type: 'image_url', image_url: { url: 'data:image/png;base64,iVBORw0KGgo=' } }] }],
    }),
    (e) => e instanceof OpenAI.BadRequestError && e.message.includes(noProjector));

  // Routes the daemon does not serve: 404 with a JSON error that names them.
  for (const [method, route] of [['GET', '/api/version'], ['POST', '/api/embed'], ['POST', '/api/embeddings'],
    ['POST', '/api/create'], ['POST', '/api/push'], ['POST', '/v1/embeddings'], ['GET', '/v1/models/tiny']]) {
    const res = await fetch(base + route, { method, body: method === 'POST' ? '{}' : undefined });
    assert.equal(res.status, 404, route);
    assert.equal((await res.json()).error, `${method} ${route} is not supported by the pelloq daemon`);
  }
  await assert.rejects(ollama.embed({ model: 'tiny', input: 'x' }),
    (e) => e.status_code === 404 && e.error.includes('/api/embed is not supported'));
  await assert.rejects(openai.embeddings.create({ model: 'tiny', input: 'x' }),
    (e) => e instanceof OpenAI.NotFoundError && e.message.includes('/v1/embeddings is not supported'));
  await assert.rejects(openai.models.retrieve('tiny'), (e) => e instanceof OpenAI.NotFoundError);

  // The engine dies: the next chat restarts it and is answered in chat shape.
  for (const pid of enginesLeft().split('\n').filter(Boolean)) {
    try { process.kill(Number(pid), 'SIGKILL'); } catch {}
  }
  await sleep(200);
  const revived = await ollama.chat({ model: 'tiny', messages: [{ role: 'user', content: 'Back?' }], options: opts });
  assert.equal(revived.model, 'tiny');
  assert.equal(typeof revived.message?.content, 'string', 'no message after the restart');
  assert.ok(revived.message.content.length > 0);
  assert.ok(log.includes('Backend process died'), 'the engine was not seen to die');

  // Copies outlive their source: a rename (copy, then delete the source),
  // of a file of the folder through a chain of copies and of a link.
  await ollama.copy({ source: 'solid', destination: 'solid-copy' });
  await ollama.copy({ source: 'solid-copy', destination: 'solid-copy2' });
  await ollama.delete({ model: 'solid' });
  await ollama.delete({ model: 'solid-copy' });
  await ollama.copy({ source: 'linked', destination: 'renamed' });
  await ollama.delete({ model: 'linked' });
  assert.deepEqual((await ollama.list()).models.map((m) => m.name).sort(), ['renamed', 'solid-copy2', 'tiny', 'twin']);
  for (const model of ['solid-copy2', 'renamed']) {
    const answer = await ollama.chat({ model, messages: [{ role: 'user', content: 'Hi' }], options: opts });
    assert.equal(answer.model, model);
    assert.ok(answer.message.content.length > 0, `no answer from ${model}`);
  }

  // Concurrent chats for two models: swaps wait for the answers in flight,
  // and each model serves the requests for it that came before a swap was
  // asked for, so the engine starts a few times only.
  const loads = () => (log.match(/Loading model: /g) || []).length;
  const loadsBefore = loads();
  const chats = await Promise.allSettled(Array.from({ length: 16 }, (_, i) => ollama.chat({
    model: i % 2 ? 'twin' : 'tiny', messages: [{ role: 'user', content: `n${i}` }], options: opts,
  })));
  chats.forEach((c, i) => {
    assert.equal(c.status, 'fulfilled', `chat ${i}: ${c.reason}`);
    assert.equal(c.value.model, i % 2 ? 'twin' : 'tiny');
    assert.equal(typeof c.value.message.content, 'string');
  });
  assert.ok(loads() - loadsBefore <= 4, `the engine started ${loads() - loadsBefore} times for 16 chats`);

  assert.notEqual(enginesLeft(), '', 'no engine process seen while the model is loaded');
  child.kill('SIGTERM');
  const end = await Promise.race([exited, sleep(2000).then(() => null)]);
  assert.ok(end, 'the daemon did not stop within 2 s of SIGTERM');
  assert.equal(end.code, 0);
  await sleep(100);
  assert.equal(enginesLeft(), '', 'an engine process outlived the daemon');
  console.log('daemon e2e: ok');
} catch (e) {
  failed = true;
  console.error('daemon e2e failed:', e);
  console.error('--- daemon log ---\n' + log);
} finally {
  if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  fs.rmSync(home, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
