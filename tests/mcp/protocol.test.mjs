// The server seen from the official SDK client, without any job: the handshake, the tool list, argument
// failures, project inspection and training logs as resources. No GPU object is made for any of it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { McpError } from '@modelcontextprotocol/sdk/types.js';

import { callTool, connect, runCli, tempDir, writeProject, writeSettings } from './support.mjs';

const TOOLS = [
  ['corvantis_run', ['media', 'out']],
  ['corvantis_import', ['reconstruction', 'out']],
  ['corvantis_train', ['project']],
  ['corvantis_create_batch', ['folder', 'destination']],
  ['corvantis_batch', ['batch']],
  ['corvantis_job_status', ['job']],
  ['corvantis_job_result', ['job']],
  ['corvantis_list_projects', ['folder']],
  ['corvantis_project_info', ['project']],
  ['corvantis_capture_advice', []],
];

const HELD_OUT_LOG = 'run 1\nheld-out    PSNR 24.81 dB, SSIM 0.8123, L1 0.02\n';

describe('MCP server under the SDK client', () => {
  let home;
  let configHome;
  let projects;
  let session;

  before(async () => {
    home = tempDir('protocol');
    configHome = path.join(home, 'config');
    projects = path.join(home, 'my captures', '\u00e9t\u00e9');
    writeProject(path.join(projects, 'garden_corvantis'), 'garden', { iterations: 9000, log: HELD_OUT_LOG });
    writeProject(path.join(projects, 'porch_corvantis'), 'porch', { technique: 'mcmc', log: 'no evaluation\n' });
    writeProject(path.join(projects, 'attic_corvantis'), 'attic');
    // Recent projects, newest first; the duplicate and the project without a log are left out.
    writeSettings(configHome, {
      recentProjects: [
        path.join(projects, 'porch_corvantis'),
        path.join(projects, 'attic_corvantis'),
        path.join(projects, 'garden_corvantis'),
        path.join(projects, 'porch_corvantis'),
      ],
    });
    session = await connect(configHome);
  });

  after(async () => {
    await session?.client.close();
  });

  test('offers a newer protocol version and gets the fallback, with identity and instructions', () => {
    assert.equal(session.offered > '2025-06-18', true, `the SDK offered ${session.offered}`);
    assert.equal(session.negotiated, '2024-11-05');
    assert.deepEqual(session.client.getServerVersion(), { name: 'corvantis', version: '1.1.3' });
    const printed = runCli(['instructions'], configHome);
    assert.equal(printed.status, 0);
    assert.equal(session.client.getInstructions(), printed.stdout);
    assert.match(printed.stdout, /^Corvantis turns photos and video into 3D Gaussian Splats/);
    assert.doesNotMatch(printed.stdout, /[^\x00-\x7f]/);
  });

  test('lists the ten tools with their schemas', async () => {
    const { tools } = await session.client.listTools();
    assert.deepEqual(
      tools.map((t) => t.name),
      TOOLS.map(([name]) => name),
    );
    for (const [i, tool] of tools.entries()) {
      assert.equal(tool.inputSchema.type, 'object');
      assert.deepEqual(tool.inputSchema.required, TOOLS[i][1], tool.name);
      for (const name of tool.inputSchema.required) assert.ok(tool.inputSchema.properties[name], name);
      assert.ok(tool.description.length > 20);
    }
    assert.deepEqual(tools[0].inputSchema.properties.technique.enum, ['vanilla', 'mcmc']);
  });

  test('argument checks fail as tool results with isError', async () => {
    const missing = path.join(home, 'nothing here');
    const cases = [
      ['corvantis_run', {}, 'media is required'],
      ['corvantis_run', { media: '', out: home }, 'media is required'],
      ['corvantis_run', { media: missing, out: home }, `No such file or folder: ${missing}`],
      ['corvantis_import', { reconstruction: home, out: home, technique: 'fast' }, 'No COLMAP model in ' + home],
      ['corvantis_train', { project: missing }, `${missing} is not a Corvantis project`],
      ['corvantis_job_status', {}, 'job is required'],
      ['corvantis_job_result', { job: 'job-12345678' }, 'No job job-12345678. Jobs live only as long as this server'],
      ['corvantis_list_projects', { folder: missing }, `No such folder: ${missing}`],
      ['Corvantis_Run', {}, 'Unknown tool: Corvantis_Run'],
    ];
    for (const [name, args, text] of cases) {
      const reply = await callTool(session.client, name, args);
      assert.equal(reply.isError, true, `${name} ${JSON.stringify(args)}`);
      assert.ok(reply.text.startsWith(text), `${reply.text} should start with ${text}`);
    }
    const advice = await callTool(session.client, 'corvantis_capture_advice', { aerial: true });
    assert.equal(advice.isError, false);
    assert.equal(advice.value.advice.length, 7);
    // Nothing was created by the refused builds.
    assert.equal(fs.existsSync(missing), false);
  });

  test('lists projects and summarises one', async () => {
    const listing = await callTool(session.client, 'corvantis_list_projects', { folder: path.join(home, 'my captures') });
    assert.equal(listing.isError, false, listing.text);
    assert.deepEqual(listing.value.projects.map((p) => p.name).sort(), ['attic', 'garden', 'porch']);

    const root = path.join(projects, 'garden_corvantis');
    const info = await callTool(session.client, 'corvantis_project_info', { project: root + '/' });
    assert.equal(info.isError, false, info.text);
    assert.equal(info.value.project, root);
    assert.equal(info.value.iterations, 9000);
    assert.equal(info.value.technique, 'vanilla');
    assert.equal(info.value.has_reconstruction, false);
    assert.equal(info.value.training_log, path.join(root, 'output', 'training.log'));
    assert.equal(info.value.psnr, 24.81);
    assert.equal(info.value.ssim, 0.8123);
    assert.equal('ply' in info.value, false);
  });

  test('serves training logs as resources, with spaces and non-ASCII letters in their paths', async () => {
    const { resources } = await session.client.listResources({ folder: path.join(home, 'my captures') });
    assert.deepEqual(resources.map((r) => r.name).sort(), [
      'garden_corvantis training log',
      'porch_corvantis training log',
    ]);
    const garden = resources.find((r) => r.name.startsWith('garden'));
    assert.equal(garden.mimeType, 'text/plain');
    assert.match(garden.uri, /^file:\/\/\/.*my%20captures\/%C3%A9t%C3%A9\/garden_corvantis\/output\/training\.log$/);

    const read = await session.client.readResource({ uri: garden.uri });
    assert.deepEqual(read.contents, [{ uri: garden.uri, mimeType: 'text/plain', text: HELD_OUT_LOG }]);
    // The same file with the space written as it is.
    const literal = garden.uri.replace('%20', ' ');
    assert.equal((await session.client.readResource({ uri: literal })).contents[0].text, HELD_OUT_LOG);

    // Without a folder: the logs of the recent projects, newest first, without repeats.
    const recent = await session.client.listResources();
    assert.deepEqual(
      recent.resources.map((r) => r.name),
      ['porch_corvantis training log', 'garden_corvantis training log'],
    );
    const templates = await session.client.listResourceTemplates();
    assert.deepEqual(templates.resourceTemplates, []);
  });

  test('refuses to read anything but a training.log with -32602', async () => {
    const projectJson = 'file://' + path.join(projects, 'garden_corvantis', 'project.json');
    const gone = 'file://' + path.join(home, 'gone', 'training.log');
    const cases = [
      [projectJson, 'Only training.log can be read.'],
      [gone, `Could not read ${path.join(home, 'gone', 'training.log')}`],
    ];
    for (const [uri, message] of cases) {
      await assert.rejects(session.client.readResource({ uri }), (error) => {
        assert.ok(error instanceof McpError);
        assert.equal(error.code, -32602);
        assert.ok(error.message.includes(message), error.message);
        return true;
      });
    }
    const pong = await session.client.ping();
    assert.deepEqual(pong, {});
  });

  test('kept standard output clean and made no GPU objects', () => {
    assert.deepEqual(session.errors, []);
    assert.match(session.stderr(), /^\[corvantis\] Corvantis MCP server ready \u2014 1\.1\.3\n/);
    assert.doesNotMatch(session.stderr(), /GPU:/);
  });
});
