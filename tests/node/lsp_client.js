// `dorv lsp` driven by vscode-languageserver-protocol, the client library of editors: a whole
// session with and without UTF-8 positions offered, every document event, a watched file, two
// quick changes, shutdown and exit; and exit without shutdown.
//
// Run by CTest with DORV_BIN (the binary) and NODE_PATH (the installed modules) set.

'use strict';

const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pathToFileURL } = require('node:url');

const lsp = require('vscode-languageserver-protocol/node');

const DORV = process.env.DORV_BIN;
const MISSING = 'This cell has no tests or fixtures. Use the `repair_dorv` MCP tool for guided ' +
                'setup, or run `dorv update` to add fixtures and a test, then `dorv accept` to ' +
                'baseline it.';
const UPGRADE = 'Notebook is not nbformat 4.5. Run `dorv upgrade <path>` to add stable cell IDs.';

// A notebook whose one code cell has no record, laid out so that non-ASCII text stands before
// the cell's source on its line, and in the source itself.
const CELL = {
  cell_type: 'code', execution_count: null, id: 'abcdefghij',
  metadata: { note: 'café 🍎🍐' }, outputs: [], source: ['# 🍎 or é?\n', 'x = 1\n'],
};
const TEXT = `{\n "cells": [\n  ${JSON.stringify(CELL)}\n ],\n "metadata": {},\n ` +
             '"nbformat": 4,\n "nbformat_minor": 5\n}\n';

// Where `offset` (a JavaScript string index, so in UTF-16 code units) of `text` lies, with the
// column counted in `encoding`.
function position(text, offset, encoding) {
  const before = text.slice(0, offset);
  const lineStart = before.lastIndexOf('\n') + 1;
  const column = before.slice(lineStart);
  return {
    line: before.split('\n').length - 1,
    character: encoding === 'utf-8' ? Buffer.byteLength(column, 'utf8') : column.length,
  };
}

// The diagnostic the server must publish for TEXT: on the cell's "source" list.
function missingDiagnostic(encoding) {
  const source = JSON.stringify(CELL.source);
  const start = TEXT.indexOf(`"source":${source}`) + '"source":'.length;
  return {
    code: 'missing', message: `[0] abcdefgh: ${MISSING}`, severity: 1, source: 'dorv',
    range: { start: position(TEXT, start, encoding),
             end: position(TEXT, start + source.length, encoding) },
  };
}

const UPGRADE_DIAGNOSTIC = {
  code: 'upgrade_required', message: UPGRADE, severity: 1, source: 'dorv',
  range: { start: { line: 0, character: 0 }, end: { line: 0, character: 0 } },
};

class Session {
  constructor() {
    this.proc = spawn(DORV, ['lsp'], { stdio: ['pipe', 'pipe', 'pipe'] });
    this.stderr = '';
    this.proc.stderr.on('data', (chunk) => { this.stderr += chunk; });
    this.exited = new Promise((resolve) => {
      this.proc.once('exit', (code, signal) => resolve({ code, signal }));
    });
    this.connection = lsp.createProtocolConnection(new lsp.StreamMessageReader(this.proc.stdout),
                                                   new lsp.StreamMessageWriter(this.proc.stdin));
    this.published = [];
    this.waiting = [];
    this.registrations = [];
    this.logged = [];
    this.connection.onNotification(lsp.PublishDiagnosticsNotification.type, (params) => {
      this.published.push(params);
      this.wake();
    });
    this.connection.onNotification(lsp.LogMessageNotification.type, (params) => {
      this.logged.push(params);
      this.wake();
    });
    this.connection.onRequest(lsp.RegistrationRequest.type, (params) => {
      this.registrations.push(params);
      return null;
    });
    this.connection.listen();
  }

  wake() {
    for (const waiter of this.waiting.splice(0)) {
      waiter();
    }
  }

  // Resolves once `condition` holds, checked after every notification.
  async until(condition) {
    while (!condition()) {
      await new Promise((resolve) => this.waiting.push(resolve));
    }
  }

  // The publications from `from` on, once there are `count` of them.
  async publications(from, count) {
    await this.until(() => this.published.length >= from + count);
    return this.published.slice(from, from + count);
  }

  notify(type, params) {
    return this.connection.sendNotification(type, params);
  }
}

function textDocument(uri, version, text) {
  return { textDocument: { uri, languageId: 'json', version, text } };
}

function changed(uri, version, text) {
  return { textDocument: { uri, version }, contentChanges: [{ text }] };
}

async function session(offerUtf8, dir) {
  const encoding = offerUtf8 ? 'utf-8' : 'utf-16';
  const s = new Session();
  const capabilities = offerUtf8 ? { general: { positionEncodings: ['utf-8', 'utf-16'] } } : {};
  const answer = await s.connection.sendRequest(
      lsp.InitializeRequest.type, { processId: process.pid, rootUri: null, capabilities });
  const sync = { textDocumentSync: { change: 1, openClose: true, save: { includeText: true } } };
  assert.deepEqual(answer.capabilities, offerUtf8 ? { positionEncoding: 'utf-8', ...sync } : sync);
  assert.equal(answer.serverInfo.name, 'dorv');

  await s.notify(lsp.InitializedNotification.type, {});
  await s.until(() => s.logged.length === 1);
  assert.deepEqual(s.logged, [{ type: 3, message: 'dorv LSP ready' }]);
  assert.deepEqual(s.registrations, [{ registrations: [{
    id: 'dorv-ipynb-watcher', method: 'workspace/didChangeWatchedFiles',
    registerOptions: { watchers: [{ globPattern: '**/*.ipynb', kind: 2 }] },
  }] }]);

  const accepted = path.join(dir, 'accepted.ipynb');
  fs.writeFileSync(accepted, TEXT);
  assert.equal(spawnSync(DORV, ['accept', '--all', accepted]).status, 0);
  const acceptedText = fs.readFileSync(accepted, 'utf8');
  const uri = pathToFileURL(path.join(dir, 'open.ipynb')).href;
  const missing = { uri, diagnostics: [missingDiagnostic(encoding)] };
  const clean = { uri, diagnostics: [] };

  let seen = s.published.length;
  await s.notify(lsp.DidOpenTextDocumentNotification.type, textDocument(uri, 1, TEXT));
  assert.deepEqual(await s.publications(seen, 1), [missing], 'didOpen');
  seen += 1;
  await s.notify(lsp.DidChangeTextDocumentNotification.type, changed(uri, 2, acceptedText));
  assert.deepEqual(await s.publications(seen, 1), [clean], 'didChange');
  seen += 1;
  await s.notify(lsp.DidSaveTextDocumentNotification.type,
                 { textDocument: { uri }, text: TEXT });
  assert.deepEqual(await s.publications(seen, 1), [missing], 'didSave');
  seen += 1;

  // The close publishes nothing, so the next publication is the watched file's, read from disk
  // under a name that the URI writes with escapes.
  const onDisk = path.join(dir, 'old format é.ipynb');
  fs.writeFileSync(onDisk, JSON.stringify({ cells: [], metadata: {}, nbformat: 4,
                                            nbformat_minor: 4 }));
  const watchedUri = pathToFileURL(onDisk).href;
  assert.match(watchedUri, /old%20format%20%C3%A9\.ipynb$/);
  await s.notify(lsp.DidCloseTextDocumentNotification.type, { textDocument: { uri } });
  await s.notify(lsp.DidChangeWatchedFilesNotification.type,
                 { changes: [{ uri: watchedUri, type: lsp.FileChangeType.Changed }] });
  assert.deepEqual(await s.publications(seen, 1),
                   [{ uri: watchedUri, diagnostics: [UPGRADE_DIAGNOSTIC] }], 'watched file');
  seen += 1;

  // Two changes back to back: whatever is published for the first, the last publication is the
  // second's.
  await s.notify(lsp.DidOpenTextDocumentNotification.type, textDocument(uri, 1, acceptedText));
  assert.deepEqual(await s.publications(seen, 1), [clean], 'reopened');
  seen += 1;
  s.notify(lsp.DidChangeTextDocumentNotification.type, changed(uri, 2, TEXT));
  s.notify(lsp.DidChangeTextDocumentNotification.type, changed(uri, 3, acceptedText));
  await s.until(() => s.published.length > seen && s.published.at(-1).diagnostics.length === 0);

  assert.equal(await s.connection.sendRequest(lsp.ShutdownRequest.type), null);
  // As editors stopping a client do, the client keeps the server's input open after "exit" and
  // waits for the process to end.
  await s.notify(lsp.ExitNotification.type);
  assert.deepEqual(await s.exited, { code: 0, signal: null });
  s.connection.dispose();
  s.proc.stdin.end();
  const quick = s.published.slice(seen);
  assert.ok(quick.length === 1 || quick.length === 2, `${quick.length} publications`);
  assert.deepEqual(quick.at(-1), clean, 'the newer text is published last');
  assert.ok(quick.slice(0, -1).every((params) => params.uri === uri &&
                                                 params.diagnostics.length === 1));
  assert.equal(s.stderr, '');
}

// "exit" without "shutdown" before it ends the server too, with exit code 1.
async function exitWithoutShutdown() {
  const s = new Session();
  await s.connection.sendRequest(lsp.InitializeRequest.type,
                                 { processId: process.pid, rootUri: null, capabilities: {} });
  await s.notify(lsp.ExitNotification.type);
  assert.deepEqual(await s.exited, { code: 1, signal: null });
  s.connection.dispose();
  s.proc.stdin.end();
  assert.equal(s.stderr, '');
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dorv-lsp-client-'));
  try {
    await session(false, dir);
    await session(true, dir);
    await exitWithoutShutdown();
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().then(() => console.log('lsp client: all checks passed'), (error) => {
  console.error(error);
  process.exitCode = 1;
});
