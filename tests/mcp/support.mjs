// Shared helpers of the MCP tests: starting `CorvantisCLI mcp` under the official SDK client or on raw
// pipes, tiny fixtures on disk (project folders, a synthetic COLMAP dataset with PNG pictures) and polling.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const here = path.dirname(fileURLToPath(import.meta.url));

// The program under test: $CORVANTIS_CLI (set by CTest), else the default build folder.
export function cliPath() {
  const configured = process.env.CORVANTIS_CLI;
  const program = configured || path.resolve(here, '..', '..', 'build', 'bin', 'CorvantisCLI');
  if (!fs.existsSync(program)) throw new Error(`CorvantisCLI not found at ${program}; set CORVANTIS_CLI`);
  return program;
}

// A fresh temporary folder, removed when the process ends.
export function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `mcp-${prefix}-`));
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// The environment of a server whose settings.json lives under `configHome`.
export function serverEnv(configHome) {
  return { ...process.env, XDG_CONFIG_HOME: configHome };
}

export function writeSettings(configHome, settings) {
  const folder = path.join(configHome, 'Corvantis');
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(path.join(folder, 'settings.json'), JSON.stringify(settings, null, 2));
}

// Starts the server under the SDK client. Every error the transport reports (a line on standard output
// that is not a JSON-RPC message, above all) is collected in `errors`; tests assert it stays empty.
export async function connect(configHome) {
  const transport = new StdioClientTransport({
    command: cliPath(),
    args: ['mcp'],
    env: serverEnv(configHome),
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.on('data', (chunk) => {
    stderr += chunk.toString('utf8');
  });
  const session = { transport, errors: [], negotiated: undefined, offered: undefined, stderr: () => stderr };
  // The client hands the negotiated version to transports that take one; the offered one is in the request.
  transport.setProtocolVersion = (version) => {
    session.negotiated = version;
  };
  const send = transport.send.bind(transport);
  transport.send = (message, options) => {
    if (message.method === 'initialize') session.offered = message.params.protocolVersion;
    return send(message, options);
  };
  const client = new Client({ name: 'corvantis-tests', version: '1.0.0' });
  client.onerror = (error) => session.errors.push(error);
  await client.connect(transport);
  session.client = client;
  return session;
}

// A tool call's outcome: the text, the parsed value when it is JSON, and the isError flag.
export async function callTool(client, name, args = {}) {
  const result = await client.callTool({ name, arguments: args });
  const text = result.content[0].text;
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    value = undefined;
  }
  return { isError: result.isError === true, text, value };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls corvantis_job_status until `done` accepts the status or the time runs out.
export async function pollJob(client, job, done, timeoutMs) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const status = await callTool(client, 'corvantis_job_status', { job });
    if (status.isError) throw new Error(`job_status failed: ${status.text}`);
    if (done(status.value)) return status.value;
    if (Date.now() > end) throw new Error(`job ${job} still at ${JSON.stringify(status.value)}`);
    await sleep(250);
  }
}

// Runs the server on raw pipes: writes `input` (a string) to standard input, closes it, and resolves with
// the exit code and both outputs once the process has ended.
export function rawSession(input, configHome) {
  return new Promise((resolve, reject) => {
    const child = spawn(cliPath(), ['mcp'], { env: serverEnv(configHome), stdio: ['pipe', 'pipe', 'pipe'] });
    const out = [];
    const err = [];
    child.stdout.on('data', (chunk) => out.push(chunk));
    child.stderr.on('data', (chunk) => err.push(chunk));
    child.on('error', reject);
    child.on('close', (code, signal) =>
      resolve({
        code,
        signal,
        stdout: Buffer.concat(out).toString('utf8'),
        stderr: Buffer.concat(err).toString('utf8'),
      }),
    );
    child.stdin.on('error', () => {});
    child.stdin.end(input);
  });
}

export function runCli(args, configHome) {
  return spawnSync(cliPath(), args, { env: serverEnv(configHome), encoding: 'utf8' });
}

// ---- fixtures ----

// A project folder as the system writes it, with the settings the summary reports.
export function writeProject(root, name, { iterations = 7000, technique = 'vanilla', log } = {}) {
  fs.mkdirSync(path.join(root, 'output'), { recursive: true });
  const doc = { name, inputs: [], training: { iterations, technique } };
  fs.writeFileSync(path.join(root, 'project.json'), JSON.stringify(doc, null, 2));
  if (log !== undefined) fs.writeFileSync(path.join(root, 'output', 'training.log'), log);
}

const crcTable = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function pngChunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

// An 8-bit RGB PNG from a pixel function (x, y) -> [r, g, b].
export function encodePng(width, height, pixel) {
  const rows = Buffer.alloc((width * 3 + 1) * height);
  let at = 0;
  for (let y = 0; y < height; y++) {
    rows[at++] = 0;
    for (let x = 0; x < width; x++) {
      const [r, g, b] = pixel(x, y);
      rows[at++] = r;
      rows[at++] = g;
      rows[at++] = b;
    }
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = 2;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk('IHDR', header),
    pngChunk('IDAT', zlib.deflateSync(rows)),
    pngChunk('IEND', Buffer.alloc(0)),
  ]);
}

// A tiny COLMAP dataset: `views` pictures from a ring of cameras around the origin, each turned about the
// vertical axis, a text model of the cameras and a small cloud of sparse points.
export function writeDataset(folder, { views = 8, width = 32, height = 24, points = 150 } = {}) {
  const images = path.join(folder, 'images');
  const sparse = path.join(folder, 'sparse', '0');
  fs.mkdirSync(images, { recursive: true });
  fs.mkdirSync(sparse, { recursive: true });
  const focal = 0.9 * width;
  fs.writeFileSync(
    path.join(sparse, 'cameras.txt'),
    `1 PINHOLE ${width} ${height} ${focal} ${focal} ${width / 2} ${height / 2}\n`,
  );
  let imageLines = '';
  for (let i = 0; i < views; i++) {
    const angle = (2 * Math.PI * i) / views;
    const name = `view_${String(i).padStart(2, '0')}.png`;
    // World to camera: a turn of `angle` about y, the origin 4 units in front.
    imageLines += `${i + 1} ${Math.cos(angle / 2)} 0 ${Math.sin(angle / 2)} 0 0 0 4 1 ${name}\n\n`;
    const png = encodePng(width, height, (x, y) => [
      (x * 8 + i * 30) & 255,
      (y * 10 + i * 17) & 255,
      ((x + y) * 5 + 90) & 255,
    ]);
    fs.writeFileSync(path.join(images, name), png);
  }
  fs.writeFileSync(path.join(sparse, 'images.txt'), imageLines);
  let seed = 12345;
  const random = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed / 2147483648;
  };
  let pointLines = '';
  for (let p = 0; p < points; p++) {
    const xyz = [random() * 2 - 1, random() * 2 - 1, random() * 2 - 1].map((v) => v.toFixed(4));
    const rgb = [random(), random(), random()].map((v) => Math.floor(v * 255));
    pointLines += `${p + 1} ${xyz.join(' ')} ${rgb.join(' ')} 0.5\n`;
  }
  fs.writeFileSync(path.join(sparse, 'points3D.txt'), pointLines);
  return folder;
}
