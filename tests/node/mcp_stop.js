// `dorv mcp` let go of by the official MCP TypeScript SDK while a cell runs: `client.close()`
// ends the server's input and, when the server has not exited after two seconds, sends it
// SIGTERM. Nothing the server started may outlive it: no Python process of the run, nothing the
// cell started, no launcher script in the temporary folder. A cell that starts a process and
// returns is answered at once, and its process is gone with the run.
//
// Run by CTest with DORV_BIN (the binary) and NODE_PATH (the installed modules) set.

'use strict';

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const DORV = process.env.DORV_BIN;

function codeCell(id, source) {
  return { cell_type: 'code', execution_count: null, id, metadata: {}, outputs: [], source };
}

function writeNotebook(dir, name, cells) {
  const notebook = { cells, metadata: {}, nbformat: 4, nbformat_minor: 5 };
  fs.writeFileSync(path.join(dir, name), JSON.stringify(notebook, null, 1) + '\n');
}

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

async function closeDuringARun(dir) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'dorv-stop-tmp-'));
  const mark = crypto.randomUUID();
  const server = await startServer(dir, tmp, mark);
  try {
    const call = server.client.callTool(
        { name: 'execute_cell', arguments: { notebook_path: 'hangs.ipynb', cell_id: 'hang' } });
    call.catch(() => {}); // never answered: the connection ends first
    // The cell's Python and the process it started are running, its launcher script is there.
    const sleeping = () => markedProcesses(mark, server).filter((p) => p.cmdline === 'sleep 3001');
    await waitFor(() => sleeping().length === 1, 60000);
    assert.equal(sleeping().length, 1);
    assert.equal(fs.readdirSync(tmp).length, 1);

    await server.client.close();
    // Python runs are waited for at the end of input, so the SDK's SIGTERM ends the server.
    assert.deepEqual(await server.exited, { code: 128 + os.constants.signals.SIGTERM,
                                            signal: null });
    await waitFor(() => markedProcesses(mark, server).length === 0, 10000);
    assert.deepEqual(markedProcesses(mark, server), []);
    assert.deepEqual(fs.readdirSync(tmp), []);
    assert.equal(server.stderr(), '');
  } finally {
    killAll(markedProcesses(mark, server));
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
    assert.deepEqual(fs.readdirSync(tmp), []);
    await server.client.close();
    assert.deepEqual(await server.exited, { code: 0, signal: null });
  } finally {
    killAll(markedProcesses(mark, server));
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
    await closeDuringARun(dir);
    await processesEndWithTheRun(dir);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().then(() => console.log('mcp stop: all checks passed'), (error) => {
  console.error(error);
  process.exitCode = 1;
});
