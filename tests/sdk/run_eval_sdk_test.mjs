// The official MCP TypeScript SDK client against the real
// `opforge run-eval-mcp-server --port 0`, with the stand-in run-command script
// recording every child it starts.
//
//   node run_eval_sdk_test.mjs <opforge binary> <source dir>
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

let Client;
let StreamableHTTPClientTransport;
try {
  ({ Client } = await import('@modelcontextprotocol/sdk/client/index.js'));
  ({ StreamableHTTPClientTransport } = await import('@modelcontextprotocol/sdk/client/streamableHttp.js'));
} catch (error) {
  console.error(`The MCP SDK is not installed beside this test (run scripts/install-deps): ${error.message}`);
  process.exit(1);
}

const [opforge, sourceDir] = process.argv.slice(2);
if (!opforge || !sourceDir) throw new Error('usage: run_eval_sdk_test.mjs <opforge binary> <source dir>');

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'opforge-sdk-'));
const workspace = path.join(root, 'ws');
const recordFile = path.join(root, 'runs.jsonl');
let server;
let endpoint;

// The bundle (opforge reads settings through its scripts at start-up) with
// the stand-in run-command script in the run-eval skill.
function startServer() {
  const app = path.join(root, 'app');
  const skill = path.join(app, 'skills', 'triton-npu-run-eval');
  for (const folder of ['skills', 'libexec', 'hooks']) {
    fs.cpSync(path.join(sourceDir, folder), path.join(app, folder), { recursive: true });
  }
  fs.copyFileSync(path.join(sourceDir, 'tests/fakes/run_eval/run-command.py'), path.join(skill, 'scripts', 'run-command.py'));
  fs.mkdirSync(workspace);
  const child = spawn(opforge, ['run-eval-mcp-server', '--port', '0'], {
    env: {
      ...process.env,
      OPFORGE_APP_ROOT: app,
      OPFORGE_FAKE_RUN_RECORD: recordFile,
      OPFORGE_BATCH_NPU_DEVICES: '0-1',
    },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const lines = [];
  const exited = new Promise(resolve => child.on('exit', (code, signal) => resolve({ code, signal, lines })));
  const listening = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the server printed no start message in 10 s')), 10000);
    readline.createInterface({ input: child.stdout }).on('line', line => {
      lines.push(line);
      const found = /^Run-eval MCP server listening at (http:\/\/127\.0\.0\.1:(\d+)\/mcp)$/.exec(line);
      if (found) {
        clearTimeout(timer);
        resolve(found[1]);
      }
    });
    exited.then(({ code }) => reject(new Error(`the server exited with ${code} before listening`)));
  });
  return { child, exited, listening };
}

// Every answer's content type by JSON-RPC method, and a fetch that can ask
// for JSON answers only (a client that does not take event streams).
const answers = [];
function recordingFetch(jsonOnly) {
  return async (url, init) => {
    const headers = new Headers(init?.headers);
    if (jsonOnly && init?.method === 'POST') headers.set('accept', 'application/json');
    const response = await fetch(url, { ...init, headers });
    let method = init?.method;
    if (typeof init?.body === 'string') method = JSON.parse(init.body).method ?? method;
    answers.push({ method, jsonOnly, status: response.status, type: response.headers.get('content-type') ?? '' });
    return response;
  };
}

async function connect({ jsonOnly = false, workspacePath = workspace } = {}) {
  const url = new URL(endpoint);
  url.searchParams.set('workspace', workspacePath);
  const client = new Client({ name: 'opforge-sdk-test', version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(url, { fetch: recordingFetch(jsonOnly) });
  await client.connect(transport);
  return { client, transport };
}

function runs() {
  if (!fs.existsSync(recordFile)) return [];
  const found = [];
  for (const line of fs.readFileSync(recordFile, 'utf8').split('\n').filter(Boolean)) {
    const entry = JSON.parse(line);
    if (entry.argv) found.push({ ...entry, end: undefined });
    else for (const run of found) if (run.pid === entry.pid) run.end = entry.end;
  }
  return found;
}

const sleep = ms => new Promise(resolve => setTimeout(resolve, ms));

async function waitFor(condition, what, ms = 10000) {
  const deadline = Date.now() + ms;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

function processGone(pid) {
  try {
    process.kill(pid, 0);
    return false;
  } catch (error) {
    return error.code === 'ESRCH';
  }
}

before(async () => {
  server = startServer();
  endpoint = await server.listening;
});

after(async () => {
  if (server.child.exitCode === null) server.child.kill('SIGINT');
  const { code, signal } = await server.exited;
  fs.rmSync(root, { recursive: true, force: true });
  assert.equal(signal, null);
  assert.equal(code, 0, 'an interrupt ends the foreground server with status 0');
});

test('initialize names the server and echoes the protocol version the SDK asks for', async () => {
  const { client, transport } = await connect();
  assert.deepEqual(client.getServerVersion()?.name, 'opforge-run-eval');
  assert.ok(client.getServerCapabilities()?.tools, 'tools capability');
  assert.equal(transport.protocolVersion, '2025-11-25');
  assert.match(transport.sessionId ?? '', /\S/, 'a session id is issued');
  await client.ping();
  await client.close();
});

test('the tool list is published exactly as the fixture holds it', async () => {
  const { client } = await connect();
  const expected = JSON.parse(fs.readFileSync(path.join(sourceDir, 'tests/sdk/run-eval-tools.json'), 'utf8'));
  const { tools } = await client.listTools();
  assert.deepEqual(tools, expected);
  // Parameters keep their published order (deepEqual alone would not see it).
  const order = list => list.map(tool => [tool.name, Object.keys(tool.inputSchema.properties)]);
  assert.deepEqual(order(tools), order(expected));
  await client.close();
});

test('each tool runs its subcommand with the arguments in order, on a device when it leases one', async () => {
  const { client } = await connect();
  await client.listTools();  // the SDK checks structured results against the output schemas it saw
  const cases = [
    ['run-test-baseline', { test_file: 't.py', operator_file: 'o.py', test_mode: 'standalone' },
      ['--test-file', 't.py', '--operator-file', 'o.py', '--test-mode', 'standalone'], true],
    ['run-test-optimize',
      { test_file: 't.py', operator_file: 'o.py', ref_operator_file: 'r.py', ref_result: 'r.pt', remote: 'u@h' },
      ['--test-file', 't.py', '--operator-file', 'o.py', '--ref-result', 'r.pt', '--ref-operator-file', 'r.py',
        '--remote', 'u@h'], true],
    ['run-bench', { bench_file: 'marker=Perf file:/w/perf.json', operator_file: 'o.py', bench_mode: 'msprof' },
      ['--bench-file', 'marker=Perf file:/w/perf.json', '--operator-file', 'o.py', '--bench-mode', 'msprof'], true],
    ['profile-bench', { bench_file: 'b.py', operator_file: 'o.py', case_id: '3', kernel_name: 'k' },
      ['--bench-file', 'b.py', '--operator-file', 'o.py', '--case-id', '3', '--kernel-name', 'k'], true],
    ['profile-report', { profile_dir: '/p', top: 5 }, ['--profile-dir', '/p', '--top', '5'], false],
    ['compare-perf', { baseline: 'a.json', compare: 'b.json', skip_error: false, metric_source: 'kernel' },
      ['--baseline', 'a.json', '--compare', 'b.json', '--metric-source', 'kernel'], false],
  ];
  for (const [name, args, expectedArgv, leases] of cases) {
    const before = runs().length;
    const result = await client.callTool({ name, arguments: args });
    assert.equal(result.isError, undefined, name);
    assert.equal(result.structuredContent.return_code, 0, name);
    assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent, name);
    const run = runs()[before];
    assert.deepEqual(run.argv, [name, ...expectedArgv], name);
    assert.equal(fs.realpathSync(run.cwd), fs.realpathSync(workspace), name);
    if (leases) assert.match(run.device ?? '', /^[01]$/, name);
    else assert.equal(run.device, process.env.ASCEND_RT_VISIBLE_DEVICES ?? null, name);
  }
  const bench = await client.callTool({
    name: 'run-bench', arguments: { bench_file: 'marker=Perf file:/w/perf.json', operator_file: 'o.py' },
  });
  assert.equal(bench.structuredContent.perf_path, '/w/perf.json');
  await client.close();
});

test('a failing subcommand is a normal result; bad input is a tool error and starts nothing', async () => {
  const { client } = await connect();
  await client.listTools();
  const failed = await client.callTool({ name: 'run-bench', arguments: { bench_file: 'exit=3', operator_file: 'o' } });
  assert.equal(failed.isError, undefined);
  assert.equal(failed.structuredContent.return_code, 3);
  assert.equal(failed.structuredContent.error, 'run-bench failed with return code 3');

  const before = runs().length;
  const missing = await client.callTool({ name: 'run-bench', arguments: { bench_file: 'b.py' } });
  assert.equal(missing.isError, true);
  assert.match(missing.content[0].text, /operator_file/);
  const nul = await client.callTool({ name: 'compare-perf', arguments: { baseline: 'a\u0000b', compare: 'c' } });
  assert.equal(nul.isError, true);
  assert.match(nul.content[0].text, /baseline/);
  await client.close();

  const relative = await connect({ workspacePath: 'relative/ws' });
  const refused = await relative.client.callTool({ name: 'run-bench', arguments: { bench_file: 'b', operator_file: 'o' } });
  assert.equal(refused.isError, true);
  assert.equal(refused.content[0].text, 'workspace query parameter must be an absolute path: relative/ws');
  await relative.client.close();

  const notDir = await connect({ workspacePath: path.join(root, 'runs-missing') });
  const absent = await notDir.client.callTool({ name: 'compare-perf', arguments: { baseline: 'a', compare: 'b' } });
  assert.equal(absent.isError, true);
  assert.equal(absent.content[0].text,
    `workspace query parameter must name an existing directory: ${path.join(root, 'runs-missing')}`);
  await notDir.client.close();

  const unknown = await connect();
  await assert.rejects(unknown.client.callTool({ name: 'no-such-tool', arguments: {} }), /Unknown tool: no-such-tool/);
  await unknown.client.close();
  assert.equal(runs().length, before, 'no child started for bad input');
});

test('concurrent leasing calls share the two devices and never one device', async () => {
  const clients = await Promise.all([0, 1, 2, 3].map(() => connect()));
  const before = runs().length;
  const results = await Promise.all(clients.map(({ client }, i) =>
    client.callTool({ name: 'run-bench', arguments: { bench_file: 'sleep=0.6', operator_file: `op${i}.py` } })));
  for (const result of results) assert.equal(result.structuredContent.return_code, 0);
  const mine = runs().slice(before);
  assert.equal(mine.length, 4);
  assert.deepEqual(new Set(mine.map(run => run.device)), new Set(['0', '1']));
  for (const a of mine) {
    for (const b of mine) {
      if (a === b || a.device !== b.device) continue;
      assert.ok(a.end <= b.start || b.end <= a.start, `runs ${a.pid} and ${b.pid} overlapped on device ${a.device}`);
    }
  }
  await Promise.all(clients.map(({ client }) => client.close()));
});

test('cancelling a call ends its child and gives its device back while the other stays held', async () => {
  const { client } = await connect();
  const holder = await connect();
  const before = runs().length;
  const holdAbort = new AbortController();
  let heldSettled = false;
  const held = holder.client.callTool(
    { name: 'run-bench', arguments: { bench_file: 'sleep=60', operator_file: 'held.py' } },
    undefined, { signal: holdAbort.signal });
  held.catch(() => {}).finally(() => { heldSettled = true; });
  const abort = new AbortController();
  const cancelled = client.callTool({ name: 'run-bench', arguments: { bench_file: 'sleep=60', operator_file: 'c.py' } },
    undefined, { signal: abort.signal });
  await waitFor(() => runs().length >= before + 2, 'both children to start', 30000);
  const mine = runs().slice(before);
  const victim = mine.find(run => run.argv.includes('c.py'));
  const holding = mine.find(run => run.argv.includes('held.py'));
  assert.notEqual(victim.device, holding.device);
  abort.abort('the test cancels it');
  await assert.rejects(cancelled);
  await waitFor(() => processGone(victim.pid), 'the cancelled child to end', 5000);
  assert.equal(runs().find(run => run.pid === victim.pid).end, undefined, 'the child was ended, not finished');

  // The freed device serves the next call while the other is still held.
  const next = await client.callTool({ name: 'run-bench', arguments: { bench_file: 'ok', operator_file: 'c.py' } });
  assert.equal(next.structuredContent.return_code, 0);
  assert.equal(runs().at(-1).device, victim.device);
  assert.equal(heldSettled, false, 'the held call is still running');
  holdAbort.abort('done');
  await assert.rejects(held);
  await waitFor(() => processGone(holding.pid), 'the held child to end', 5000);
  await Promise.all([client.close(), holder.client.close()]);
});

test('tool calls answer as an event stream to the SDK and as JSON to a client that takes only JSON', async () => {
  const streaming = await connect();
  const plain = await connect({ jsonOnly: true });
  answers.length = 0;
  const args = { baseline: 'a.json', compare: 'b.json', skip_error: true };
  const viaStream = await streaming.client.callTool({ name: 'compare-perf', arguments: args });
  const viaJson = await plain.client.callTool({ name: 'compare-perf', arguments: args });
  assert.deepEqual(viaStream.structuredContent.stdout, viaJson.structuredContent.stdout);
  assert.match(viaJson.structuredContent.stdout, /--skip-error/);
  const calls = answers.filter(answer => answer.method === 'tools/call');
  assert.deepEqual(calls.map(answer => [answer.jsonOnly, answer.type.split(';')[0]]),
    [[false, 'text/event-stream'], [true, 'application/json']]);
  // Everything else answers as JSON, whatever the client accepts.
  await streaming.client.listTools();
  const lists = answers.filter(answer => answer.method === 'tools/list');
  assert.deepEqual(lists.map(answer => answer.type.split(';')[0]), ['application/json']);
  await Promise.all([streaming.client.close(), plain.client.close()]);
});
