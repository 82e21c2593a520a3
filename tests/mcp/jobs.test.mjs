// Real jobs on the Vulkan device, driven from the SDK client: a tiny import polled to its result, a second
// build refused while one runs, and the end of input during training.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { callTool, connect, pollJob, tempDir, writeDataset } from './support.mjs';

describe('MCP jobs', () => {
  test('a tiny import job is polled to finished and gives its result', async () => {
    const home = tempDir('import');
    const dataset = writeDataset(path.join(home, 'tiny scene'));
    const session = await connect(path.join(home, 'config'));
    try {
      const out = path.join(home, 'out');
      const started = await callTool(session.client, 'corvantis_import', {
        reconstruction: dataset,
        out,
        iterations: 60,
        technique: 'VANILLA',
      });
      assert.equal(started.isError, false, started.text);
      assert.match(started.value.job, /^job-[0-9a-f]{8}$/);
      assert.equal(started.value.state, 'running');
      assert.equal(started.value.project, path.join(out, 'tiny scene_corvantis'));

      const seen = new Set();
      const final = await pollJob(
        session.client,
        started.value.job,
        (status) => {
          seen.add(status.stage?.split(' ')[0]);
          return status.state !== 'running';
        },
        180000,
      );
      assert.equal(final.state, 'finished', JSON.stringify(final));
      assert.ok(seen.has('training'), [...seen].join());

      const result = await callTool(session.client, 'corvantis_job_result', { job: started.value.job });
      const r = result.value;
      assert.equal(r.kind, 'import');
      assert.equal(r.detail, `${r.splats} splats`);
      assert.ok(r.splats > 0);
      assert.equal(r.technique, 'vanilla');
      assert.equal(r.iterations, 60);
      assert.equal(r.registered_images, 8);
      assert.equal(r.external_dataset, dataset);
      assert.equal(r.checkpoint_step, 60);
      assert.ok(fs.existsSync(r.ply), r.ply);
      assert.ok(fs.existsSync(r.training_log));
      assert.equal(typeof r.psnr, 'number');
      assert.equal(typeof r.ssim, 'number');

      // The log of the new project is now a resource.
      const { resources } = await session.client.listResources({ folder: out });
      assert.equal(resources.length, 1);
      const read = await session.client.readResource({ uri: resources[0].uri });
      assert.match(read.contents[0].text, /held-out/);

      // A finished job frees the server for the next build at once; this one trains the project in place.
      const again = await callTool(session.client, 'corvantis_train', {
        project: r.project,
        iterations: 70,
        technique: 'mcmc',
        resume: true,
      });
      assert.equal(again.isError, true);
      assert.match(again.text, /^The checkpoint was trained with vanilla/);
      const resumed = await callTool(session.client, 'corvantis_train', { project: r.project, iterations: 70, resume: true });
      assert.equal(resumed.isError, false, resumed.text);
      const done = await pollJob(session.client, resumed.value.job, (s) => s.state !== 'running', 180000);
      assert.equal(done.state, 'finished', JSON.stringify(done));
      const info = await callTool(session.client, 'corvantis_project_info', { project: r.project });
      assert.equal(info.value.checkpoint_step, 70);
      assert.deepEqual(session.errors, []);
    } finally {
      await session.client.close();
    }
  });

  test('a batch composed from a folder of captures runs headless to finished', async () => {
    const home = tempDir('batch');
    writeDataset(path.join(home, 'captures', 'statue'));
    const destination = path.join(home, 'built');
    const session = await connect(path.join(home, 'config'));
    try {
      const composed = await callTool(session.client, 'corvantis_create_batch', {
        folder: path.join(home, 'captures'),
        destination,
        iterations: 40,
        technique: 'vanilla',
      });
      assert.equal(composed.isError, false, composed.text);
      assert.equal(composed.value.projects, 1);
      assert.deepEqual(composed.value.items, [
        { iterations: 40, kind: 'reconstruction \u2014 trains only', name: 'statue', technique: 'vanilla' },
      ]);

      const started = await callTool(session.client, 'corvantis_batch', { batch: destination });
      assert.equal(started.isError, false, started.text);
      assert.equal(started.value.project, destination);
      await pollJob(session.client, started.value.job, (s) => s.state !== 'running', 180000);
      const result = await callTool(session.client, 'corvantis_job_result', { job: started.value.job });
      assert.equal(result.value.state, 'finished', result.text);
      assert.equal(result.value.kind, 'batch');
      assert.equal(result.value.projects, 1);
      assert.equal(result.value.finished, 1);
      assert.equal(result.value.failed, 0);
      assert.equal(result.value.destination, destination);

      // The queue is finished now, so composing it again may replace it.
      const again = await callTool(session.client, 'corvantis_create_batch', {
        folder: path.join(home, 'captures'),
        destination,
      });
      assert.equal(again.isError, false, again.text);
      assert.deepEqual(session.errors, []);
    } finally {
      await session.client.close();
    }
  });

  test('a second build is refused while one runs, and the end of input stops training with its outputs', async () => {
    const home = tempDir('long');
    const dataset = writeDataset(path.join(home, 'scene'));
    const media = path.join(home, 'photos');
    fs.mkdirSync(media);
    fs.copyFileSync(path.join(dataset, 'images', 'view_00.png'), path.join(media, 'a.png'));
    const session = await connect(path.join(home, 'config'));
    const child = session.transport._process;
    assert.ok(child, 'the SDK transport keeps its child process');
    const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));

    const started = await callTool(session.client, 'corvantis_import', {
      reconstruction: dataset,
      out: path.join(home, 'out'),
      iterations: 1000000,
    });
    assert.equal(started.isError, false, started.text);
    const job = started.value.job;
    const training = await pollJob(session.client, job, (s) => s.iteration >= 1 || s.state !== 'running', 180000);
    assert.equal(training.state, 'running', JSON.stringify(training));
    assert.equal(training.total_iterations, 1000000);
    assert.ok(training.splats > 0);
    assert.match(training.stage, /^training \u00b7 /);

    // Refused before anything is written: no folder appears for the refused run.
    const out2 = path.join(home, 'out2');
    const refusals = [
      ['corvantis_run', { media, out: out2 }],
      ['corvantis_import', { reconstruction: dataset, out: out2 }],
      ['corvantis_train', { project: started.value.project }],
      ['corvantis_batch', { batch: path.join(home, 'batch.json') }],
    ];
    const projectJson = fs.readFileSync(path.join(started.value.project, 'project.json'), 'utf8');
    const poll = 'poll it with corvantis_job_status and start this one when it finishes.';
    for (const [name, args] of refusals) {
      const refused = await callTool(session.client, name, args);
      assert.equal(refused.isError, true, name);
      const why = name === 'corvantis_batch' ? '; ' : '. Corvantis builds one project at a time; ';
      assert.equal(refused.text, `A import job is already running (${job})${why}${poll}`, name);
    }
    assert.equal(fs.existsSync(out2), false);
    assert.equal(fs.readFileSync(path.join(started.value.project, 'project.json'), 'utf8'), projectJson);

    // A running job's result is its status.
    const result = await callTool(session.client, 'corvantis_job_result', { job });
    assert.equal(result.value.state, 'running');
    assert.equal(result.value.total_iterations, 1000000);

    const t0 = Date.now();
    child.stdin.end();
    const { code, signal } = await Promise.race([
      exited,
      new Promise((resolve) => setTimeout(() => resolve({ code: 'timeout' }), 90000).unref()),
    ]);
    assert.equal(code, 0, `exit ${code} ${signal} after ${Date.now() - t0} ms`);
    const output = path.join(started.value.project, 'output');
    assert.ok(fs.existsSync(path.join(output, 'scene.ply')));
    assert.ok(fs.existsSync(path.join(output, 'checkpoint.tesk')));
    assert.match(session.stderr(), new RegExp(`\\[corvantis\\] client disconnected\\n(.*\\n)*\\[corvantis\\] ${job} failed: Cancelled\\n`));
    assert.deepEqual(session.errors, []);
    await session.client.close();
  });
});
