// The MCP tools on a notebook where a cell's record does not read but holds a diff, driven by
// the official MCP TypeScript SDK: the source that diff replaces must never run, so
// `execute_cell` refuses and `repair_dorv` shows the refusal as its test result.
//
// Run by CTest with DORV_BIN (the binary), PYTHONPATH (the dorv Python package) and NODE_PATH
// (the installed modules) set.

'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const { codeCell, refusal, textResult } = require('./support.js');

const DORV = process.env.DORV_BIN;

// A notebook whose cell `b` writes `real`, unless its record's diff sends the write to the
// stand-in its fixture names; `c` comes after it.
function writeNotebook(dir, name, real, recordB) {
  const cells = [
    codeCell('a', 'x = 1\n', { test: { name: 't', source: 'assert x == 1\n' } }),
    { cell_type: 'markdown', id: 'm', metadata: {}, source: '# m' },
    codeCell('b', `with open(${JSON.stringify(real)}, 'w') as f:\n    f.write('real data')\n`,
             recordB),
    codeCell('c', "print('c ran')\n", { test: { name: 't', source: 'assert True\n' } }),
  ];
  const notebook = { cells, metadata: {}, nbformat: 4, nbformat_minor: 5 };
  fs.writeFileSync(path.join(dir, name), JSON.stringify(notebook, null, 1) + '\n');
}

// The report's "## Test result" part, up to the next heading.
function testResultPart(report) {
  const start = report.indexOf('## Test result\n\n');
  assert.notEqual(start, -1, report);
  const end = report.indexOf('\n\n## ', start);
  return report.slice(start, end === -1 ? report.length : end + 2);
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dorv-mcp-records-'));
  let client;
  try {
    const real = path.join(dir, 'real.txt');
    const diff = '--- original\n+++ modified\n@@ -1,2 +1,2 @@\n' +
                 `-with open(${JSON.stringify(real)}, 'w') as f:\n` +
                 "+with open(FAKE, 'w') as f:\n     f.write('real data')\n";
    const fixtures = {
      fake: { description: 'd', priority: 0, source: "FAKE = 'fake.txt'\n" },
    };
    const record = { fixtures, diff, test: { name: 't', source: 'assert True\n' } };
    const cases = [
      [{ ...record, fixtures: { fake: { ...fixtures.fake, priority: '0' } } },
       'fixtures.fake: invalid type: string "0", expected i64'],
      [{ ...record, test: 5 }, 'test: invalid type: integer `5`, expected struct TestMeta'],
      [{ ...record, shas: 'x' }, 'shas: invalid type: string "x", expected a sequence'],
      [{ ...record, diff: 42 }, 'diff: invalid type: integer `42`, expected a string'],
    ];
    cases.forEach(([recordB], i) => writeNotebook(dir, `nb${i}.ipynb`, real, recordB));
    writeNotebook(dir, 'good.ipynb', real, record);

    const transport = new StdioClientTransport({
      command: DORV, args: ['mcp'], cwd: dir, env: { ...process.env }, stderr: 'pipe',
    });
    let stderr = '';
    transport.stderr.on('data', (chunk) => { stderr += chunk; });
    client = new Client({ name: 'dorv-records-test', version: '1.0.0' });
    await client.connect(transport);

    // With a record that reads, the diff runs: the stand-in is written, the real file is not.
    assert.deepEqual(
        await client.callTool({
          name: 'execute_cell', arguments: { notebook_path: 'good.ipynb', cell_id: 'c' },
        }),
        textResult('c ran\n'));
    assert.deepEqual(fs.readdirSync(dir).sort(),
                     ['fake.txt', 'good.ipynb', 'nb0.ipynb', 'nb1.ipynb', 'nb2.ipynb',
                      'nb3.ipynb']);
    fs.rmSync(path.join(dir, 'fake.txt'));

    for (const [i, [, problem]] of cases.entries()) {
      const notebookPath = `nb${i}.ipynb`;
      const cannot = `applying diff for cell \`b\`: the cell's dorv record does not read ` +
                     `(${problem}), so its diff cannot be applied`;
      for (const target of ['b', 'c']) {
        assert.deepEqual(
            await refusal(client.callTool({
              name: 'execute_cell', arguments: { notebook_path: notebookPath, cell_id: target },
            })),
            {
              code: -32603,
              message: `MCP error -32603: building playground context for cell \`${target}\`: ` +
                       cannot,
            },
            `${problem}: execute_cell ${target}`);
      }
      const answer = await client.callTool({
        name: 'repair_dorv', arguments: { notebook_path: notebookPath, cell_id: 'c' },
      });
      assert.equal(answer.isError, false);
      const report = answer.content[0].text;
      assert.ok(report.startsWith(
          `Cell \`c\` at index 3 in \`${notebookPath}\` has diagnostics: missing\n\n`), report);
      assert.equal(testResultPart(report),
                   `## Test result\n\nERROR in phase \`cell_source\`: ${cannot}\n\n`, problem);
      // Nothing ran: neither the real file nor the stand-in was written.
      assert.deepEqual(fs.readdirSync(dir).sort(),
                       ['good.ipynb', 'nb0.ipynb', 'nb1.ipynb', 'nb2.ipynb', 'nb3.ipynb'],
                       problem);
    }

    await client.close();
    assert.equal(stderr, '');
  } finally {
    // A failed check still lets go of the server, so the test ends.
    await client?.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().then(() => console.log('mcp unreadable records: all checks passed'), (error) => {
  console.error(error);
  process.exitCode = 1;
});
