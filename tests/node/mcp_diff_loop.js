// An agent's diff loop through the official MCP TypeScript SDK: `generate_diff` answers with the
// diff and with a `dorv update` command, and the agent runs that command as shown, through
// /bin/sh. For diffs holding quotes, backslashes, tabs, shell characters and non-ASCII text the
// command stores exactly the diff the block shows, and that diff applies: `dorv status` reports
// no diff_conflict and each cell's test passes only on the patched source. Then a stored diff that
// no longer applies: `repair_dorv` says that the test could not run and leads through the diff's
// repair, and following its steps makes the cell valid.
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

const { codeCell, writeNotebook } = require('./support.js');

const DORV = process.env.DORV_BIN;

function readNotebook(dir, name) {
  return JSON.parse(fs.readFileSync(path.join(dir, name), 'utf8'));
}

// Each cell sets `v`; its test passes only when the patched source ran. A JSON text is also a
// Python literal of the same value.
const CASES = [
  { name: 'single quote', source: "v = 'a'\n", patched: "v = \"it's\"\n", value: "it's" },
  { name: 'double quotes', source: "v = 'a'\n", patched: "v = '\"quoted\"'\n", value: '"quoted"' },
  { name: 'backslashes', source: "v = 'a'\n", patched: String.raw`v = 'C:\\dir\\new'` + '\n',
    value: String.raw`C:\dir\new` },
  { name: 'tab in a string', source: "v = 'a'\n", patched: "v = 'a\tb'\n", value: 'a\tb' },
  { name: 'tab indentation', source: 'if True:\n\tv = 1\n', patched: 'if True:\n\tv = 2\n',
    value: 2 },
  { name: 'accented letters', source: "v = 'café'\n", patched: "v = 'naïve — ünïcödé ✓'\n",
    value: 'naïve — ünïcödé ✓' },
  { name: 'other scripts', source: "v = 'a'\n", patched: "v = '日本語 ελληνικά 🙂'\n",
    value: '日本語 ελληνικά 🙂' },
  { name: 'all at once', source: "v = 'a'\n", patched: String.raw`v = 'it\'s "x" \\ ok'` + '\t\n',
    value: 'it\'s "x" \\ ok' },
  { name: 'shell characters', source: "v = 'a'\n", patched: "v = '$HOME `id` $(id) ; & | *'\n",
    value: '$HOME `id` $(id) ; & | *' },
  { name: "the shell's own quote escape", source: "v = 'a'\n", patched: "v = \"'\\\\''\"\n",
    value: "'\\''" },
  { name: 'no final line break before', source: 'v = 1', patched: "v = \"x'y\"\n", value: "x'y" },
  { name: 'comments and percent signs', source: "v = 'a'  # it's\n",
    patched: "v = '100% done!'  # it's \"ok\" \\n\n", value: '100% done!' },
];

function testSource(value) {
  return `import dorv\nwith dorv.subtest('patched'):\n    assert v == ${JSON.stringify(value)}, ` +
         'repr(v)\n';
}

// The parts of a generate_diff answer: the diff its block shows and the command line.
function answerParts(text, cellId, notebookPath) {
  const head = `Unified diff for cell \`${cellId}\` in \`${notebookPath}\`:\n\n\`\`\`diff\n`;
  const middle = '```\n\nRun this command to store it as the cell\'s `"diff"` value (the diff is ' +
                 'in it, JSON-encoded; run it as shown):\n```bash\n';
  const tail = '\n             \n```';
  assert.ok(text.startsWith(head), text.slice(0, 1000));
  assert.ok(text.endsWith(tail), text.slice(-1000));
  const at = text.indexOf(middle, head.length);
  assert.ok(at > 0, text.slice(0, 1000));
  return { diff: text.slice(head.length, at),
           command: text.slice(at + middle.length, text.length - tail.length) };
}

function answerText(result) {
  assert.equal(result.isError, false);
  assert.equal(result.content.length, 1);
  return result.content[0].text;
}

function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dorv-mcp-diff-'));
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin);
  fs.symlinkSync(path.resolve(DORV), path.join(bin, 'dorv'));
  const env = { ...process.env, PATH: `${bin}${path.delimiter}${process.env.PATH}` };
  const shell = (command) => spawnSync('/bin/sh', ['-c', command], { cwd: dir, env,
                                                                     encoding: 'utf8' });
  const dorv = (...args) => spawnSync(DORV, args, { cwd: dir, env, encoding: 'utf8' });
  return run(dir, shell, dorv, env).finally(() => fs.rmSync(dir, { recursive: true, force: true }));
}

async function run(dir, shell, dorv, env) {
  writeNotebook(dir, 'nb.ipynb', CASES.map((c, i) => codeCell(
      `c${i}`, c.source, { test: { name: 't', source: testSource(c.value) } })));
  const transport = new StdioClientTransport({ command: DORV, args: ['mcp'], cwd: dir, env,
                                               stderr: 'pipe' });
  let stderr = '';
  transport.stderr.on('data', (chunk) => { stderr += chunk; });
  const client = new Client({ name: 'dorv-diff-loop-test', version: '1.0.0' });
  await client.connect(transport);
  try {
    await diffLoop(client, dir, shell, dorv);
  } finally {
    await client.close();
  }
  assert.equal(stderr, '');
}

async function diffLoop(client, dir, shell, dorv) {

  for (const [i, c] of CASES.entries()) {
    const label = `${c.name}: ${JSON.stringify(c.patched)}`;
    const cellId = `c${i}`;
    const text = answerText(await client.callTool({ name: 'generate_diff', arguments: {
      notebook_path: 'nb.ipynb', cell_id: cellId, patched_source: c.patched } }));
    const { diff, command } = answerParts(text, cellId, 'nb.ipynb');
    assert.ok(diff.startsWith('--- original\n+++ modified\n@@ '), label);
    assert.ok(diff.endsWith('\n'), label);
    // One line: the fragment, JSON, holds no line break.
    assert.ok(/^dorv update nb\.ipynb --data '\{[^\n]*'$/.test(command), `${label}\n${command}`);
    const ran = shell(command);
    assert.deepEqual([ran.status, ran.stdout, ran.stderr], [0, '', ''], `${label}\n${command}`);
    const record = readNotebook(dir, 'nb.ipynb').cells[i].metadata.dorv;
    assert.equal(record.diff, diff, label);
  }

  // Every stored diff applies: no cell has a diff_conflict, and every test passes, which it does
  // only on the patched source.
  const status = dorv('status', 'nb.ipynb');
  const conflicts = JSON.parse(status.stdout)
      .filter((cell) => cell.status.diagnostics.some((d) => d.type === 'diff_conflict'));
  assert.deepEqual(conflicts, [], status.stdout);
  const tested = dorv('test', 'nb.ipynb');
  assert.equal(tested.status, 0, tested.stdout + tested.stderr);
  assert.deepEqual(JSON.parse(tested.stdout).map((r) => [r.cell_id, r.status, r.subtests.map(
      (s) => [s.name, s.passed])]), CASES.map((c, i) => [`c${i}`, 'completed', [['patched', true]]]));

  await repairOfADiffThatNoLongerApplies(client, dir, shell, dorv);
}

function header(cellId, types) {
  return `Cell \`${cellId}\` at index 0 in \`stale.ipynb\` has diagnostics: ${types}\n\n` +
    '> **Workflow**: After making changes with `dorv update`, always run the tests to verify the ' +
    'cell works correctly before accepting:\n> ```bash\n' +
    `> dorv test stale.ipynb --filter cell:${cellId}\n> \`\`\`\n` +
    '> Only call `accept` once the tests pass and you are satisfied the cell is fully ready. ' +
    '`accept` stamps the SHA snapshot — after this, the cell will no longer be flagged. The ' +
    'accept command is:\n> ```bash\n' +
    `> dorv accept stale.ipynb --filter cell:${cellId}\n> \`\`\`\n\n` +
    '> **When tests fail — triage first, then fix the right thing:**\n' +
    '> - **Source cell has a bug** → fix the bug directly in the source cell (edit the notebook ' +
    'cell source). Do NOT use the diff to work around source bugs.\n' +
    '> - **Source cell behavior has intentionally changed** → update the test to reflect the new ' +
    'intended behavior. Do not blindly assert the exact new output; assert what the behavior ' +
    '*should* be.\n' +
    '> - **Test itself has a bug** → fix the test source in `dorv update`.\n' +
    '> - **The diff is only for rerouting calls to fixtures** (e.g. swapping a real file path for ' +
    'a temp file). Never use the diff to fix logic bugs in the source.\n\n';
}

function snippet(command, cellId) {
  return `\`\`\`bash\ndorv ${command} stale.ipynb --filter cell:${cellId}\n\`\`\`\n\n`;
}

// A cell accepted with its diff, whose source then changed so that the diff no longer applies.
async function repairOfADiffThatNoLongerApplies(client, dir, shell, dorv) {
  const test = { name: 'doubled', source: "import dorv\nwith dorv.subtest('doubled'):\n" +
                                          "    assert v == 'it\\'s'\n" };
  const stale = '--- original\n+++ modified\n@@ -1 +1 @@\n-v = \'a\'\n+v = "it\'s"\n';
  writeNotebook(dir, 'stale.ipynb', [codeCell('c1', "v = 'a'\n", { diff: stale, test })]);
  const accepted = dorv('accept', 'stale.ipynb', '--filter', 'cell:c1');
  assert.equal(accepted.status, 0, accepted.stderr);
  const notebook = readNotebook(dir, 'stale.ipynb');
  notebook.cells[0].source = "v = 'b'\n";
  fs.writeFileSync(path.join(dir, 'stale.ipynb'), JSON.stringify(notebook, null, 1) + '\n');

  const report = answerText(await client.callTool({ name: 'repair_dorv', arguments: {
    notebook_path: 'stale.ipynb' } }));
  assert.equal(report,
    header('c1', 'needs_review, diff_conflict') +
    "## Cell source\n\n```python\nv = 'b'\n```\n\n" +
    '## Existing fixtures\n\nNone\n\n' +
    `## Existing diff\n\n\`\`\`diff\n${stale}\`\`\`\n\n` +
    `## Existing test\n\nName: doubled\n\`\`\`python\n${test.source}\n\`\`\`\n\n` +
    '## Test result\n\nERROR in phase `cell_source`: applying diff for cell `c1`: failed to ' +
    'apply diff: error applying hunk #1\n\n' +
    '## Needs review — instructions\n\nThe cell source or metadata has changed since the last ' +
    'accept. Review whether the existing fixtures, diff, and test still make sense for the ' +
    'current cell source.\n\nRemember:\n- Fixtures provide deterministic mock data (KB not ' +
    'GB)\n- The diff should be minimal — only what\'s needed to make the cell compatible with ' +
    'the dorv environment\n- Tests should cover the specific behaviors of THIS cell\n\n' +
    'The test could not run: the stored diff of cell `c1` does not apply to its source, so ' +
    'nothing of the test ran (the test result above says why). Repair the diff before anything ' +
    'else. Do NOT write a unified diff by hand. Instead:\n1. Produce the full patched source of ' +
    'cell `c1` with your intended changes\n2. Call `generate_diff` with that patched source to ' +
    'get the correct diff\n3. Pass the returned diff string to `dorv update`, or set `diff` to ' +
    'null if a diff is no longer needed\n\nThen run the test. If it fails, triage the failure ' +
    'before making changes (see above); accept once it passes:\n\n' +
    '```bash\ndorv update stale.ipynb --data \'{\n  "cell_id": "c1",\n  "diff": "<output of ' +
    'generate_diff, or null to remove>"\n}\'\n```\n\n' +
    snippet('test', 'c1') + snippet('accept', 'c1') +
    `## Diff conflict\n\nStored diff (broken):\n\`\`\`diff\n${stale}\`\`\`\n\n` +
    'The cell source has changed and the stored diff can no longer be applied. The diff\'s only ' +
    'purpose is to make the cell compatible with the dorv fixture-based environment — it should ' +
    'change as little as possible and must not be used to fix logic bugs in the source.\n\n' +
    'Do NOT write a unified diff by hand. Instead:\n1. Produce the full patched cell source with ' +
    'your intended changes\n2. Call `generate_diff` to compute the correct unified diff\n3. Pass ' +
    'the returned diff string to `dorv update`\n\nOr set `diff` to null if a diff is no longer ' +
    'needed.\n\n' +
    '```bash\ndorv update stale.ipynb --data \'{\n  "cell_id": "c1",\n  "diff": "<output of ' +
    'generate_diff, or null to remove>"\n}\'\n```\n\n' +
    'Then run the test to confirm it passes:\n\n' + snippet('test', 'c1') +
    'Once passing, accept:\n\n' + snippet('accept', 'c1') +
    'Then call `repair_dorv` again to continue to the next cell.\n' +
    '\nOn subsequent calls, you may pass `detail_level` with `"brief"` for diagnostic types ' +
    'you\'ve already seen, to reduce context. For example: `detail_level: {"needs_review": ' +
    '"brief"}`\n' +
    '\nFor full filter syntax used in the commands above, run: `dorv docs filters`\n');

  // The steps in the order given: the diff, the test, accept.
  const { command } = answerParts(answerText(await client.callTool({ name: 'generate_diff',
    arguments: { notebook_path: 'stale.ipynb', cell_id: 'c1', patched_source: "v = \"it's\"\n" },
  })), 'c1', 'stale.ipynb');
  const stored = shell(command);
  assert.deepEqual([stored.status, stored.stderr], [0, ''], command);
  const tested = dorv('test', 'stale.ipynb', '--filter', 'cell:c1');
  assert.equal(tested.status, 0, tested.stdout + tested.stderr);
  assert.equal(dorv('accept', 'stale.ipynb', '--filter', 'cell:c1').status, 0);
  assert.equal(answerText(await client.callTool({ name: 'repair_dorv', arguments: {
    notebook_path: 'stale.ipynb' } })), 'All cells in `stale.ipynb` are valid. Nothing to repair.');
}

main().then(() => console.log('mcp diff loop: all checks passed'), (error) => {
  console.error(error);
  process.exitCode = 1;
});
