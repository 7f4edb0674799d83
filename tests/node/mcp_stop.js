// `dorv mcp` driven by the official MCP TypeScript SDK, with runs that never end by themselves.
// A call the client cancels (the SDK's AbortSignal sends notifications/cancelled) has its run
// ended at once, and the server goes on serving. When the client lets go of the server (its
// input ends) or stops it (SIGTERM) while runs go on, the server ends them and exits. Nothing the
// server started may outlive its run: no Python process, nothing the cell or test started, no
// launcher script in the temporary folder. A cell that starts a process and returns is answered
// at once, and its process is gone with the run.
//
// Run by CTest with DORV_BIN (the binary), PYTHONPATH (the dorv Python package) and NODE_PATH
// (the installed modules) set.

'use strict';

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const { codeCell, writeNotebook } = require('./support.js');

const DORV = process.env.DORV_BIN;

// The live processes (zombies aside) whose environment holds `mark`, but for `server`: every
// process the server started, and what those started, inherit it.
function markedProcesses(mark, server) {
  const found = [];
  for (const pid of fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    if (Number(pid) === server.child.pid) {
      continue;
    }
    try {
      const environ = fs.readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0');
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'latin1');
      const state = stat.slice(stat.lastIndexOf(')') + 2).split(' ')[0];
      if (environ.includes(`DORV_STOP_MARK=${mark}`) && state !== 'Z') {
        found.push({ pid: Number(pid), cmdline: fs.readFileSync(`/proc/${pid}/cmdline`, 'latin1')
            .split('\0').join(' ').trim() });
      }
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return found;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Waits until `done()` holds, checking every 50 ms, for at most `limitMs`.
async function waitFor(done, limitMs) {
  for (let waited = 0; !done() && waited < limitMs; waited += 50) {
    await sleep(50);
  }
}

// How the server process ended, or null when it still runs after `limitMs`.
function exitWithin(server, limitMs) {
  const late = new Promise((resolve) => setTimeout(resolve, limitMs, null).unref());
  return Promise.race([server.exited, late]);
}

// The runs that never end by themselves, each with the command line of the process it starts:
// a cell, and a test that outlasts the executor's time limit for a cell.
const endlessCalls = [
  { name: 'execute_cell', arguments: { notebook_path: 'hangs.ipynb', cell_id: 'hang' },
    started: 'sleep 3001' },
  { name: 'repair_dorv', arguments: { notebook_path: 'endless.ipynb', cell_id: 'endless' },
    started: 'sleep 3004' },
  // Once its daemon (a session of its own) and its child in a group of its own run.
  { name: 'execute_cell', arguments: { notebook_path: 'escapes_hang.ipynb', cell_id: 'hang' },
    started: 'sleep 3008' },
];

// A cell that starts a daemon in a session of its own (a double fork through `setsid`) and a
// child in a process group of its own, and returns once both run.
const escapingSource = [
  'import os, subprocess, time\n',
  "for name in ('daemon.pid', 'group.pid'):\n",
  '    if os.path.exists(name):\n',
  '        os.remove(name)\n',
  "subprocess.Popen(['sh', '-c', '(setsid sh -c \"echo \\\\$\\\\$ > daemon.tmp && mv daemon.tmp" +
      " daemon.pid; exec sleep 3006\" &)'])\n",
  "subprocess.Popen(['sh', '-c', 'echo $$ > group.tmp && mv group.tmp group.pid; exec sleep 3007']," +
      ' process_group=0)\n',
  "while not (os.path.exists('daemon.pid') and os.path.exists('group.pid')):\n",
  '    time.sleep(0.01)\n',
  "print('escaped')\n",
];

function startedBy(call, mark, server) {
  return markedProcesses(mark, server).filter((p) => p.cmdline === call.started);
}

async function startServer(dir, tmp, mark) {
  const transport = new StdioClientTransport({
    command: DORV, args: ['mcp'], cwd: dir,
    env: { ...process.env, TMPDIR: tmp, DORV_STOP_MARK: mark }, stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.on('data', (chunk) => { stderr += chunk; });
  const client = new Client({ name: 'dorv-stop-test', version: '1.0.0' });
  await client.connect(transport);
  const child = transport._process;
  const exited = new Promise((resolve) => {
    child.once('exit', (code, signal) => resolve({ code, signal }));
  });
  return { client, child, exited, stderr: () => stderr };
}

// Kills whatever a failed check left behind, by process id.
function killAll(processes) {
  for (const { pid } of processes) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
}

async function cancelledCallsEndTheirRuns(dir) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'dorv-stop-tmp-'));
  const mark = crypto.randomUUID();
  const server = await startServer(dir, tmp, mark);
  try {
    for (const endless of endlessCalls) {
      const abort = new AbortController();
      const call = server.client.callTool({ name: endless.name, arguments: endless.arguments },
                                          undefined, { signal: abort.signal });
      call.catch(() => {});
      await waitFor(() => startedBy(endless, mark, server).length === 1, 60000);
      assert.equal(startedBy(endless, mark, server).length, 1, endless.name);

      abort.abort();
      await assert.rejects(call);
      // The run's Python and what it started end without the run's own end.
      await waitFor(() => markedProcesses(mark, server).length === 0, 30000);
      assert.deepEqual(markedProcesses(mark, server), [], endless.name);
      assert.deepEqual(fs.readdirSync(tmp), [], endless.name);
      // The server serves on.
      const answer = await server.client.callTool(
          { name: 'execute_cell', arguments: { notebook_path: 'quick.ipynb', cell_id: 'quick' } });
      assert.deepEqual(answer, { content: [{ type: 'text', text: 'quick\n' }], isError: false });
    }
    await server.client.close();
    assert.deepEqual(await server.exited, { code: 0, signal: null });
    assert.equal(server.stderr(), '');
  } finally {
    killAll(markedProcesses(mark, server));
    server.child.kill('SIGKILL'); // a failed check may leave it serving
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

// Starts every endless run on `server` and waits until each has started its process.
async function startEndlessRuns(server, mark) {
  for (const endless of endlessCalls) {
    // Never answered: the server's end comes first.
    server.client.callTool({ name: endless.name, arguments: endless.arguments })
        .catch(() => {});
  }
  const allStarted = () => endlessCalls.every((e) => startedBy(e, mark, server).length === 1);
  await waitFor(allStarted, 60000);
  assert.ok(allStarted(), JSON.stringify(markedProcesses(mark, server)));
}

async function endOfInputDuringRuns(dir) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'dorv-stop-tmp-'));
  const mark = crypto.randomUUID();
  const server = await startServer(dir, tmp, mark);
  try {
    await startEndlessRuns(server, mark);
    // The cells' launcher scripts.
    assert.equal(fs.readdirSync(tmp).length,
                 endlessCalls.filter((call) => call.name === 'execute_cell').length);

    // The client is gone: no answer can be read, so the server ends the runs and exits by itself.
    server.child.stdin.end();
    assert.deepEqual(await exitWithin(server, 60000), { code: 0, signal: null });
    await waitFor(() => markedProcesses(mark, server).length === 0, 10000);
    assert.deepEqual(markedProcesses(mark, server), []);
    assert.deepEqual(fs.readdirSync(tmp), []);
    assert.equal(server.stderr(), '');
  } finally {
    killAll(markedProcesses(mark, server));
    server.child.kill('SIGKILL'); // a failed check may leave it serving
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

async function stopDuringRuns(dir) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'dorv-stop-tmp-'));
  const mark = crypto.randomUUID();
  const server = await startServer(dir, tmp, mark);
  try {
    await startEndlessRuns(server, mark);
    server.child.kill('SIGTERM');
    assert.deepEqual(await server.exited, { code: 128 + os.constants.signals.SIGTERM,
                                            signal: null });
    await waitFor(() => markedProcesses(mark, server).length === 0, 10000);
    assert.deepEqual(markedProcesses(mark, server), []);
    assert.deepEqual(fs.readdirSync(tmp), []);
    assert.equal(server.stderr(), '');
  } finally {
    killAll(markedProcesses(mark, server));
    server.child.kill('SIGKILL'); // a failed check may leave it serving
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

async function processesEndWithTheRun(dir) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'dorv-stop-tmp-'));
  const mark = crypto.randomUUID();
  const server = await startServer(dir, tmp, mark);
  try {
    // The started process keeps the cell's output open; the answer still comes when the cell's
    // Python exits, and the process goes with it.
    const answer = await server.client.callTool(
        { name: 'execute_cell', arguments: { notebook_path: 'starts.ipynb', cell_id: 'starts' } });
    assert.deepEqual(answer, { content: [{ type: 'text', text: 'started\n' }], isError: false });
    await waitFor(() => markedProcesses(mark, server).length === 0, 10000);
    assert.deepEqual(markedProcesses(mark, server), []);
    // The same for processes that left the cell's process group and session.
    const escaped = await server.client.callTool(
        { name: 'execute_cell', arguments: { notebook_path: 'escapes.ipynb', cell_id: 'escapes' } });
    assert.deepEqual(escaped, { content: [{ type: 'text', text: 'escaped\n' }], isError: false });
    await waitFor(() => markedProcesses(mark, server).length === 0, 10000);
    assert.deepEqual(markedProcesses(mark, server), []);
    assert.deepEqual(fs.readdirSync(tmp), []);
    await server.client.close();
    assert.deepEqual(await server.exited, { code: 0, signal: null });
  } finally {
    killAll(markedProcesses(mark, server));
    server.child.kill('SIGKILL'); // a failed check may leave it serving
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dorv-mcp-stop-'));
  try {
    writeNotebook(dir, 'hangs.ipynb', [
      codeCell('hang', ['import subprocess, time\n', "subprocess.Popen(['sleep', '3001'])\n",
                        'time.sleep(3002)\n']),
    ]);
    writeNotebook(dir, 'starts.ipynb', [
      codeCell('starts', ['import subprocess\n', "subprocess.Popen(['sleep', '3003'])\n",
                          "print('started')\n"]),
    ]);
    writeNotebook(dir, 'quick.ipynb', [codeCell('quick', ["print('quick')\n"])]);
    writeNotebook(dir, 'escapes.ipynb', [codeCell('escapes', escapingSource)]);
    writeNotebook(dir, 'escapes_hang.ipynb', [
      codeCell('hang', [...escapingSource, "subprocess.run(['sleep', '3008'])\n"]),
    ]);
    // A test that the executor's time limit for a cell does not end: it goes on after the
    // interruption.
    writeNotebook(dir, 'endless.ipynb', [
      codeCell('endless', ['x = 1\n'], {
        test: {
          name: 'endless',
          source: 'import subprocess, time\nsubprocess.Popen([\'sleep\', \'3004\'])\n' +
                  'while True:\n    try:\n        time.sleep(3005)\n' +
                  '    except BaseException:\n        pass\n',
        },
      }),
    ]);
    await cancelledCallsEndTheirRuns(dir);
    await endOfInputDuringRuns(dir);
    await stopDuringRuns(dir);
    await processesEndWithTheRun(dir);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().then(() => console.log('mcp stop: all checks passed'), (error) => {
  console.error(error);
  process.exitCode = 1;
});
