// `dorv mcp` driven by the official MCP TypeScript SDK under address-space limits (`ulimit -v`)
// from 200 to 600 MB, where threads, memory or the interpreter itself may not be had. Every
// request must be answered, with its result or with an error that names the cause, and the server
// must end with exit code 0 once the client lets go of it; or, where not even an answer could be
// sent, end by itself with its error report and exit code 1. Never silence: a request left
// unanswered by a server that goes on, or ends with 0.
//
// Run by CTest with DORV_BIN (the binary), PYTHONPATH (the dorv Python package) and NODE_PATH
// (the installed modules) set.

'use strict';

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
const { McpError, ErrorCode } = require('@modelcontextprotocol/sdk/types.js');

const DORV = process.env.DORV_BIN;
const LIMITS_KB = Array.from({ length: 41 }, (_, i) => 200_000 + i * 10_000);
// A guard against a server that never answers, not a measure of speed.
const REQUEST_LIMIT_MS = 120_000;
const LIMITED = 'ulimit -v "$1" && exec "$2" mcp';

const codeCell = (id, source) => ({
  cell_type: 'code', execution_count: null, id, metadata: {}, outputs: [], source,
});

// The causes a failed call may name under these limits: no thread for its run, no memory, or
// an interpreter that could not start or ran out of memory itself.
const CAUSES = [
  /^starting a thread for blocking work: Resource temporarily unavailable \(os error 11\)$/,
  /memory allocation failed$/,
  /^spawning Python interpreter: /,
  /MemoryError|Fatal Python error|Could not find platform/,
];

// How one request ended: its result, or the server's error answer.
async function outcome(request) {
  try {
    return { result: await request };
  } catch (error) {
    if (error instanceof McpError && error.code !== ErrorCode.ConnectionClosed &&
        error.code !== ErrorCode.RequestTimeout) {
      return { error: { code: error.code, message: error.message.replace(/^MCP error -?\d+: /, '') } };
    }
    return { lost: String(error) };
  }
}

// How the server process ended.
function exitOf(child) {
  if (child.exitCode !== null || child.signalCode !== null) {
    return Promise.resolve({ code: child.exitCode, signal: child.signalCode });
  }
  return new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
}

async function runUnderLimit(dir, kbytes) {
  const transport = new StdioClientTransport({
    command: 'bash', args: ['-c', LIMITED, 'bash', String(kbytes), DORV], cwd: dir,
    env: { ...process.env }, stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.on('data', (chunk) => { stderr += chunk; });
  // The process, to see how it ends, taken as soon as it starts: a transport that fails to
  // connect lets go of it.
  let exited = null;
  const start = transport.start.bind(transport);
  transport.start = async () => {
    await start();
    exited = exitOf(transport._process);
  };
  const client = new Client({ name: 'dorv-memory-test', version: '1.0.0' });
  const options = { timeout: REQUEST_LIMIT_MS };
  let answers = null;
  try {
    await client.connect(transport, options);
  } catch (error) {
    answers = { connect: String(error) };
  }
  if (answers === null) {
    const calls = [
      client.callTool({ name: 'execute_cell',
                        arguments: { notebook_path: 'nb.ipynb', cell_id: 'c1' } }, undefined,
                      options),
      client.callTool({ name: 'generate_diff',
                        arguments: { notebook_path: 'nb.ipynb', cell_id: 'c1',
                                     patched_source: 'x = 2\n' } }, undefined, options),
      client.listTools(undefined, options),
      client.ping(options),
    ];
    answers = await Promise.all(calls.map(outcome));
    await client.close();
  }
  const { code, signal } = await exited;
  return { kbytes, answers, code, signal, stderr };
}

// Every request answered and exit code 0, or the error report and exit code 1.
function check(run) {
  const where = JSON.stringify({
    ...run,
    answers: run.answers.connect ? run.answers
                                 : run.answers.map((a) => (a.result ? 'result' : a.error ?? a)),
  });
  assert.equal(run.signal, null, where);
  const lost = run.answers.connect !== undefined || run.answers.some((a) => a.lost !== undefined);
  if (run.code === 1) {
    assert.match(run.stderr, /^Error: .+\n$/s, where);
    return lost ? 'error report' : 'answered, then error report';
  }
  assert.equal(run.code, 0, where);
  assert.ok(!lost, `a request left unanswered: ${where}`);
  assert.equal(run.stderr, '', where);
  const [execute, diff, list, ping] = run.answers;
  if (execute.result) {
    assert.deepEqual(execute.result,
                     { content: [{ type: 'text', text: 'hello 1\n' }], isError: false }, where);
  } else {
    assert.equal(execute.error.code, -32603, where);
    assert.ok(CAUSES.some((cause) => cause.test(execute.error.message)), where);
  }
  for (const other of [diff, list, ping]) {
    if (other.error) {
      assert.deepEqual(other.error, { code: -32603, message: 'memory allocation failed' }, where);
    }
  }
  assert.deepEqual(ping.result ?? {}, {}, where);
  return execute.result ? 'answered' : 'answered with an error';
}

async function main() {
  const probe = spawnSync('bash', ['-c', 'ulimit -v 100000 && exec "$1" --version', 'bash', DORV]);
  if (probe.status !== 0) {
    // Sanitizer builds reserve more address space than any of these limits allows.
    console.log(`skipped: dorv does not start under a 100 MB limit: ${probe.stderr}`);
    return;
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dorv-mcp-memory-'));
  try {
    const notebook = { cells: [codeCell('c1', ['x = 1\n', "print('hello', x)\n"])],
                       metadata: {}, nbformat: 4, nbformat_minor: 5 };
    fs.writeFileSync(path.join(dir, 'nb.ipynb'), JSON.stringify(notebook, null, 1) + '\n');
    const tally = {};
    for (const kbytes of LIMITS_KB) {
      const kind = check(await runUnderLimit(dir, kbytes));
      tally[kind] = (tally[kind] ?? 0) + 1;
    }
    console.log(`runs under ${LIMITS_KB[0]}-${LIMITS_KB.at(-1)} KB: ${JSON.stringify(tally)}`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
