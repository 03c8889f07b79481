// A first backup of a couple of thousand files, as a new user sees it: from its first second the
// card says the first copy is being made and then how far the copying has got, with a bar and a
// time left; it never reads "Needs attention" or "Everything is backed up" before the first pass
// has ended. The development host slows each copy step down (--copy-step-delay) so the pass lasts
// long enough to be watched; nothing else about it changes.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readdir } from 'node:fs/promises';
import path from 'node:path';
import {
  Host, eventually, launchBrowser, openPage, removeRoot, screenshot, tempRoot, writeTree,
} from './harness.mjs';

const FILES = 2000;

describe('a first backup shows its progress', () => {
  let root;
  let host;
  let browser;
  let source;
  let destination;

  before(async () => {
    root = await tempRoot();
    host = await Host.start(root, { copyStepDelay: 4 });
    source = path.join(root, 'Documents');
    destination = path.join(root, 'backup-drive', 'Backup');
    const tree = { 'video.bin': Buffer.alloc(8 << 20, 7) };
    for (let i = 0; i < FILES; i++) tree[`folder${i % 20}/note${i}.txt`] = `note ${i}\n`;
    await writeTree(source, tree);
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    const stopped = await host?.stop();
    await removeRoot(root);
    assert.deepEqual(stopped, { code: 0, signal: null }, host?.stderr);
  });

  it('says how far the first copy has got until it has ended, and only then that all is backed up', async () => {
    const added = await host.call('add_job', 'Documents', [source], destination, [], {});
    assert.equal(added.ok, true, JSON.stringify(added));
    // What the bridge says, sampled all along the first pass.
    const samples = [];
    let sampling = true;
    const sampler = (async () => {
      while (sampling) {
        const job = (await host.call('get_state')).jobs[0];
        samples.push(job);
        if (job.tone === 'protected') return;
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
    })();

    const { page, seen } = await openPage(browser, host);
    const card = page.locator('.card');
    const bar = card.locator('.job-progress');
    await eventually('the card to show the copying under way', async () =>
      (await bar.isVisible()) && /^Copying [\d,]+ of 2,001 files/.test(await card.locator('.job-detail').textContent()));
    assert.equal(await card.locator('.status').textContent(), 'Working\u2026');
    await screenshot(page, 'first-copy-progress');
    const dark = await openPage(browser, host, { colorScheme: 'dark' });
    await dark.page.locator('.card .job-progress').waitFor();
    await screenshot(dark.page, 'first-copy-progress-dark');
    await dark.context.close();

    await eventually('the first pass to end', async () => samples.length && samples.at(-1).tone === 'protected');
    sampling = false;
    await sampler;
    const last = samples.at(-1);
    assert.equal(last.detail, 'Everything is backed up.');
    assert.equal(last.first_copy, false);
    assert.equal(last.progress, null);
    const mirrored = (await readdir(destination, { recursive: true })).filter((name) => name.endsWith('.txt'));
    assert.equal(mirrored.length, FILES);

    const before = samples.slice(0, -1);
    for (const job of before) {
      assert.equal(job.tone, 'working', `a verdict before the first pass ended: ${job.status_text} / ${job.detail}`);
      assert.match(job.detail, /^(Making the first copy|Copying [\d,]+ of 2,001 files|Tidying up old versions)/);
    }
    const copying = before.filter((job) => job.progress?.phase === 'copying');
    assert.ok(copying.some((job) => job.progress.files_done > 0 && job.progress.files_done < job.progress.files_total),
      'the copying was seen part-way');
    const estimated = copying.find((job) => job.progress.seconds_left !== null);
    assert.ok(estimated, 'a time left once the copying had run a while');
    assert.match(estimated.detail, /^Copying [\d,]+ of 2,001 files \([^)]+ of [\d.]+ MB\) \u2014 (about|less than) .+ left$/);

    await eventually('the page to say so too', async () =>
      (await card.locator('.job-detail').textContent()) === 'Everything is backed up.' && !(await bar.isVisible()));
    assert.deepEqual(seen.errors, []);
  });
});
