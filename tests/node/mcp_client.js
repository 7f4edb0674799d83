// `dorv mcp` driven by the official MCP TypeScript SDK, as agents drive it: the SDK makes the
// handshake, checks every answer against the protocol's schemas and compiles the tools' input
// schemas with its own JSON Schema validator.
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
const { AjvJsonSchemaValidator } = require('@modelcontextprotocol/sdk/validation/ajv');

const { codeCell, refusal, textResult, writeNotebook } = require('./support.js');

const DORV = process.env.DORV_BIN;

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dorv-mcp-client-'));
  try {
    writeNotebook(dir, 'nb.ipynb', [
      codeCell('c1', ['x = 1\n', "print('first', x)\n"]),
      codeCell('c2', ['y = x + 1\n']),
    ]);
    writeNotebook(dir, 'empty.ipynb', []);

    const transport = new StdioClientTransport({
      command: DORV, args: ['mcp'], cwd: dir, env: { ...process.env }, stderr: 'pipe',
    });
    let stderr = '';
    transport.stderr.on('data', (chunk) => { stderr += chunk; });
    const client = new Client({ name: 'dorv-client-test', version: '1.0.0' });
    await client.connect(transport);
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });

    // The process, to see how it ends once the client lets go of it.
    const child = transport._process;
    assert.ok(child, 'the transport keeps its process');
    const exited = new Promise((resolve) => {
      child.once('exit', (code, signal) => resolve({ code, signal }));
    });

    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((tool) => [tool.name, tool.inputSchema.title,
                                          tool.inputSchema.required]), [
      ['execute_cell', 'ExecuteCellParams', ['notebook_path', 'cell_id']],
      ['generate_diff', 'GenerateDiffParams', ['notebook_path', 'cell_id', 'patched_source']],
      ['repair_dorv', 'RepairDorvParams', ['notebook_path']],
    ]);
    const validators = new AjvJsonSchemaValidator();
    const schemaOf = Object.fromEntries(
        tools.map((tool) => [tool.name, validators.getValidator(tool.inputSchema)]));

    // Each tool with arguments its schema takes, and with arguments it refuses: the schema and
    // the server agree on which are which.
    const calls = [
      {
        name: 'generate_diff',
        arguments: { notebook_path: 'nb.ipynb', cell_id: 'c2', patched_source: 'y = x + 2\n' },
        answer: textResult(
            'Unified diff for cell `c2` in `nb.ipynb`:\n\n```diff\n--- original\n+++ modified\n' +
            '@@ -1 +1 @@\n-y = x + 1\n+y = x + 2\n```\n\nRun this command to store it as the ' +
            'cell\'s `"diff"` value (the diff is in it, JSON-encoded; run it as shown):\n' +
            '```bash\ndorv update nb.ipynb --data \'{"cell_id": "c2", "diff": "--- original\\n' +
            '+++ modified\\n@@ -1 +1 @@\\n-y = x + 1\\n+y = x + 2\\n"}\'\n             \n```'),
      },
      {
        name: 'generate_diff',
        arguments: { notebook_path: 'nb.ipynb', cell_id: 'c2' },
        refused: { code: -32602, message: 'MCP error -32602: failed to deserialize parameters: ' +
                                          'missing field `patched_source`' },
      },
      {
        name: 'execute_cell',
        arguments: { notebook_path: 'nb.ipynb', cell_id: 'c1' },
        answer: textResult('first 1\n'),
      },
      {
        name: 'execute_cell',
        arguments: { notebook_path: 'nb.ipynb', cell_id: null },
        refused: { code: -32602, message: 'MCP error -32602: failed to deserialize parameters: ' +
                                          'invalid type: null, expected a string' },
      },
      {
        name: 'repair_dorv',
        arguments: { notebook_path: 'empty.ipynb', cell_id: null },
        answer: textResult('All cells in `empty.ipynb` are valid. Nothing to repair.'),
      },
      {
        name: 'repair_dorv',
        arguments: { notebook_path: 'nb.ipynb', detail_level: ['brief'] },
        refused: { code: -32602, message: 'MCP error -32602: failed to deserialize parameters: ' +
                                          'invalid type: sequence, expected a map' },
      },
    ];
    for (const call of calls) {
      const label = `${call.name} ${JSON.stringify(call.arguments)}`;
      assert.equal(schemaOf[call.name](call.arguments).valid, Boolean(call.answer), label);
      const request = client.callTool({ name: call.name, arguments: call.arguments });
      if (call.answer) {
        assert.deepEqual(await request, call.answer, label);
      } else {
        assert.deepEqual(await refusal(request), call.refused, label);
      }
    }

    // Arguments the schema takes but the tool cannot work with fail as the tool's error.
    assert.deepEqual(
        await refusal(client.callTool(
            { name: 'execute_cell', arguments: { notebook_path: 'nb.ipynb', cell_id: 'zz' } })),
        { code: -32603, message: 'MCP error -32603: code cell `zz` not found in `nb.ipynb`' });

    await client.close();
    assert.deepEqual(await exited, { code: 0, signal: null });
    assert.equal(stderr, '');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().then(() => console.log('mcp client: all checks passed'), (error) => {
  console.error(error);
  process.exitCode = 1;
});
