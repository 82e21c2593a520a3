// The transport on raw pipes: a table of input lines and the exact replies they get, in order. Every line
// on standard output must be one JSON-RPC message; anything else there fails the test.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { cliPath, rawSession, serverEnv, tempDir } from './support.mjs';

const invalid = (id = null) => ({ error: { code: -32600, message: 'Invalid request' }, id, jsonrpc: '2.0' });
const notJson = { error: { code: -32700, message: 'Not JSON' }, id: null, jsonrpc: '2.0' };
const pong = (id) => ({ id, jsonrpc: '2.0', result: {} });

// [input line, expected reply or undefined for none]
const TABLE = [
  ['{"jsonrpc":"2.0","id":1,"method":"ping"}', pong(1)],
  ['   {"jsonrpc":"2.0","id":"a","method":"ping"}  \t\r', pong('a')],
  ['', undefined],
  [' \t ', undefined],
  ['{"jsonrpc":"2.0","id":2,"method":', notJson],
  ['not json at all', notJson],
  ['{"id":3,"method":"ping"} {"id":4,"method":"ping"}', notJson],
  ['{"id":5,"method":"ping"} // comment', notJson],
  ['7', invalid()],
  ['"ping"', invalid()],
  ['null', invalid()],
  ['[]', undefined],
  ['[{"id":6,"method":"ping"},{"method":"ping"},7]', [pong(6), invalid()]],
  ['[{"method":"ping"},{"method":"tools/call","params":{"name":"corvantis_run"}}]', undefined],
  ['{"jsonrpc":"2.0","method":"notifications/initialized"}', undefined],
  ['{"method":"tools/call","params":{"name":"corvantis_run","arguments":{"media":"/x","out":"/y"}}}', undefined],
  ['{"jsonrpc":"2.0","id":8,"method":"no/such"}', { error: { code: -32601, message: 'Unknown method: no/such' }, id: 8, jsonrpc: '2.0' }],
  ['{"id":9}', { error: { code: -32601, message: 'Unknown method: ' }, id: 9, jsonrpc: '2.0' }],
  ['{"id":10,"method":["ping"]}', invalid(10)],
  ['{"id":{"n":1},"method":"ping"}', pong({ n: 1 })],
  [
    '{"id":11,"method":"initialize","params":{"protocolVersion":"2025-06-18"}}',
    (reply) => assert.equal(reply.result.protocolVersion, '2025-06-18'),
  ],
  [
    '{"id":12,"method":"initialize","params":{"protocolVersion":"2099-01-01"}}',
    (reply) => assert.equal(reply.result.protocolVersion, '2024-11-05'),
  ],
  [
    '{"id":13,"method":"tools/call","params":{"name":"corvantis_run","arguments":[1]}}',
    { id: 13, jsonrpc: '2.0', result: { content: [{ text: 'media is required', type: 'text' }], isError: true } },
  ],
  [
    '{"id":14,"method":"resources/read","params":{}}',
    { error: { code: -32602, message: 'uri is required' }, id: 14, jsonrpc: '2.0' },
  ],
  ['{"id":15,"method":"ping","params":"' + 'x'.repeat(5 * 1024 * 1024) + '"}', invalid()],
  ['{"id":16,"method":"ping"}', pong(16)],
];

test('raw lines get exactly their replies, in order, and nothing else reaches standard output', async () => {
  const home = tempDir('raw');
  const input = TABLE.map(([line]) => line).join('\n') + '\n';
  const { code, signal, stdout, stderr } = await rawSession(input, path.join(home, 'config'));
  assert.equal(code, 0, `exit ${code} ${signal}: ${stderr}`);
  assert.ok(stdout.endsWith('\n'));

  const lines = stdout.slice(0, -1).split('\n');
  const replies = lines.map((line) => {
    const value = JSON.parse(line); // a stray line fails here
    for (const message of Array.isArray(value) ? value : [value]) assert.equal(message.jsonrpc, '2.0', line);
    // Compact: one message, no indentation.
    assert.equal(line, JSON.stringify(value), 'compact');
    return value;
  });
  const expected = TABLE.filter(([, reply]) => reply !== undefined);
  assert.equal(replies.length, expected.length, stdout.slice(0, 2000));
  for (const [i, [line, reply]] of expected.entries()) {
    if (typeof reply === 'function') reply(replies[i]);
    else assert.deepEqual(replies[i], reply, line.slice(0, 200));
  }
  assert.match(stderr, /^\[corvantis\] Corvantis MCP server ready \u2014 1\.1\.3\n/m);
  assert.match(stderr, /\[corvantis\] client disconnected\n$/);
});

test('a last line without a line feed is still answered; empty input just ends', async () => {
  const home = tempDir('raw-end');
  const last = await rawSession('{"id":1,"method":"ping"}', path.join(home, 'config'));
  assert.equal(last.code, 0);
  assert.equal(last.stdout, '{"id":1,"jsonrpc":"2.0","result":{}}\n');
  const empty = await rawSession('', path.join(home, 'config'));
  assert.equal(empty.code, 0);
  assert.equal(empty.stdout, '');
});

test('the reply channel is a close-on-exec duplicate and descriptor 1 is standard error', async () => {
  const home = tempDir('raw-fds');
  const child = spawn(cliPath(), ['mcp'], {
    env: serverEnv(path.join(home, 'config')),
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  try {
    await new Promise((resolve, reject) => {
      let text = '';
      child.stderr.on('data', (chunk) => {
        text += chunk.toString('utf8');
        if (text.includes('server ready')) resolve();
      });
      child.on('error', reject);
      child.on('exit', () => reject(new Error(`exited early: ${text}`)));
    });
    // Node's stdio channels are socket pairs: the server's ends are told apart from each other, not from ours.
    const link = (fd) => fs.readlinkSync(`/proc/${child.pid}/fd/${fd}`);
    assert.equal(link(1), link(2));
    assert.notEqual(link(0), link(2));
    const kind = link(0).split(':')[0] + ':';
    const reply = fs
      .readdirSync(`/proc/${child.pid}/fd`)
      .filter((fd) => Number(fd) > 2 && link(fd).startsWith(kind) && link(fd) !== link(0) && link(fd) !== link(2));
    assert.equal(reply.length, 1, `descriptors besides the standard ones: ${reply.map(link)}`);
    const flags = /flags:\s+([0-7]+)/.exec(fs.readFileSync(`/proc/${child.pid}/fdinfo/${reply[0]}`, 'utf8'))[1];
    assert.notEqual(parseInt(flags, 8) & 0o2000000, 0, `flags ${flags}`);
  } finally {
    child.stdin.end();
    await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('close', resolve)));
  }
});
