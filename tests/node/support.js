// What the client library tests share: notebooks of code cells with an optional dorv record,
// written as nbformat 4.5 files, and the forms of the MCP server's answers.

'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { McpError } = require('@modelcontextprotocol/sdk/types.js');

function codeCell(id, source, dorv) {
  return {
    cell_type: 'code', execution_count: null, id, metadata: dorv ? { dorv } : {}, outputs: [],
    source,
  };
}

function writeNotebook(dir, name, cells) {
  const notebook = { cells, metadata: {}, nbformat: 4, nbformat_minor: 5 };
  fs.writeFileSync(path.join(dir, name), JSON.stringify(notebook, null, 1) + '\n');
}

// The answer of a call that the server refuses: its JSON-RPC error code and message.
async function refusal(call) {
  try {
    await call;
  } catch (error) {
    assert.ok(error instanceof McpError, `not a protocol error: ${error}`);
    return { code: error.code, message: error.message };
  }
  assert.fail('the call was answered with a result');
}

function textResult(text) {
  return { content: [{ type: 'text', text }], isError: false };
}

module.exports = { codeCell, refusal, textResult, writeNotebook };
