// Notebooks for the client library tests: code cells with an optional dorv record, written as
// nbformat 4.5 files.

'use strict';

const fs = require('node:fs');
const path = require('node:path');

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

module.exports = { codeCell, writeNotebook };
