// Where a restore goes, as a newcomer uses it: a folder restored whole with its progress and a
// summary, a file restored into another folder chosen with the picker, and "keep both" beside the
// current file; the place is said before the click and replacing asks first.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, readFile, readdir, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import {
  Host, eventually, exists, launchBrowser, openPage, removeRoot, screenshot, tempRoot, waitForText, writeTree,
} from './harness.mjs';

describe('restoring to where the user chooses', () => {
  let root;
  let host;
  let browser;
  let page;
  let seen;
  let source;
  let destination;
  let jobId;

  before(async () => {
    root = await tempRoot();
    source = path.join(root, 'Documents');
    destination = path.join(root, 'backup-drive', 'Backup');
    const files = { 'report.txt': 'the report as backed up\n' };
    for (let i = 0; i < 120; i++) files[`Trip/photo-${String(i).padStart(3, '0')}.jpg`] = `photo ${i}\n`.repeat(200);
    await writeTree(source, files);
    host = await Host.start(root);
    await host.call('add_job', 'Documents', [source], destination, [], {});
    jobId = (await host.call('get_state')).jobs[0].id;
    browser = await launchBrowser();
    ({ page, seen } = await openPage(browser, host));
    await waitForText(page.locator('.banner-headline'), 'Your files are backed up');
    assert.ok(await exists(path.join(destination, 'Trip', 'photo-119.jpg')));
  });

  after(async () => {
    await browser?.close();
    const stopped = await host?.stop();
    await removeRoot(root);
    assert.deepEqual(stopped, { code: 0, signal: null }, host?.stderr);
    assert.deepEqual(seen?.errors, []);
  });

  it('restores a deleted folder whole, showing how far it has got and what it did', async () => {
    // Paused, so that the backup still holds the folder as it was.
    await host.call('pause', jobId);
    await rm(path.join(source, 'Trip'), { recursive: true });
    await mkdir(path.join(source, 'Trip'));
    await writeFile(path.join(source, 'Trip', 'photo-000.jpg'), 'edited since\n');

    await page.locator('#nav button[data-screen="restore"]').click();
    await page.locator('.entries .entry', { hasText: 'Trip' }).click();
    await page.getByRole('button', { name: 'Restore Trip…' }).click();
    const sentence = page.locator('.where-sentence');
    await waitForText(sentence,
      `The files will go back into '${path.join(source, 'Trip')}'. A file there that differs from the backup is kept in your file history first.`);
    await screenshot(page, 'restore-folder-where');

    // Every line the progress shows is kept, however quickly it passes.
    await page.evaluate(() => {
      window.progressLines = [];
      new MutationObserver(() => {
        const line = document.querySelector('.where-progress');
        if (line && !window.progressLines.includes(line.textContent)) window.progressLines.push(line.textContent);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await page.locator('.where').getByRole('button', { name: 'Restore', exact: true }).click();
    const summary = 'Restored 120 files to \'Trip\'. 1 file that was there has been kept in your file history.';
    await waitForText(page.locator('#notice-text'), summary);
    await screenshot(page, 'restore-folder-done');
    const lines = await page.evaluate(() => window.progressLines);
    assert.ok(lines.some((line) => /^(Starting…|Restoring \d+ of 120 files \(.+ of .+\)…)$/.test(line)), lines.join(' | '));
    assert.equal((await readdir(path.join(source, 'Trip'))).filter((n) => n.endsWith('.jpg')).length, 120);
    assert.equal(await readFile(path.join(source, 'Trip', 'photo-000.jpg'), 'utf8'), 'photo 0\n'.repeat(200));

    await page.locator('#nav button[data-screen="activity"]').click();
    await page.locator('.events', { hasText: summary }).waitFor();
  });

  it('restores a file into another folder chosen with the picker, and beside the current file', async () => {
    await host.call('resume', jobId);
    await writeFile(path.join(source, 'report.txt'), 'changed since\n');
    const elsewhere = path.join(root, 'Recovered');
    await mkdir(elsewhere);
    // Backed up in turn: the copy backed up before is now an earlier version.
    await eventually('the change to reach the backup', async () =>
      (await readFile(path.join(destination, 'report.txt'), 'utf8')) === 'changed since\n');

    await page.locator('#nav button[data-screen="restore"]').click();
    await page.locator('.entries .entry', { hasText: 'report.txt' }).click();
    const rows = page.locator('.versions .row');
    await eventually('the live copy and the earlier version', async () => (await rows.count()) === 2);
    await rows.filter({ has: page.getByRole('button', { name: /^Restore/ }) }).first()
      .getByRole('button', { name: /^Restore/ }).click();
    const where = page.locator('.where');
    await where.waitFor();
    await waitForText(page.locator('.where-sentence'),
      `It will go back to '${path.join(source, 'report.txt')}', replacing the file there. That file will be kept in your file history first.`);

    // Another folder: the picker answers, the sentence follows.
    await host.pick({ folder: elsewhere });
    await where.getByRole('button', { name: 'Choose folder…' }).click();
    await waitForText(page.locator('.where-sentence'), `It will go to '${path.join(elsewhere, 'report.txt')}'.`);
    await screenshot(page, 'restore-where-elsewhere');
    await where.getByRole('button', { name: 'Restore', exact: true }).click();
    await waitForText(page.locator('#notice-text'), `report.txt has been restored to '${path.join(elsewhere, 'report.txt')}'.`);
    assert.equal(await readFile(path.join(elsewhere, 'report.txt'), 'utf8'), 'the report as backed up\n');
    assert.equal(await readFile(path.join(source, 'report.txt'), 'utf8'), 'changed since\n');

    // Keep both.
    await rows.filter({ has: page.getByRole('button', { name: /^Restore/ }) }).first()
      .getByRole('button', { name: /^Restore/ }).click();
    await page.getByLabel('Keep both: save it beside the current file').check();
    await eventually('the beside sentence', async () =>
      /^It will be saved beside the current file as 'report \(restored \d{4}-\d\d-\d\d \d\d-\d\d\)\.txt'\.$/
        .test(await page.locator('.where-sentence').textContent()));
    await page.emulateMedia({ colorScheme: 'dark' });
    await screenshot(page, 'restore-where-beside-dark');
    await page.emulateMedia({ colorScheme: 'light' });
    await page.locator('.where').getByRole('button', { name: 'Restore', exact: true }).click();
    await eventually('the copy beside the file', async () =>
      (await readdir(source)).some((n) => /^report \(restored .+\)\.txt$/.test(n)));
    assert.equal(await readFile(path.join(source, 'report.txt'), 'utf8'), 'changed since\n');

    // Back where it was: replacing asks first, and No leaves the file as it is.
    await rows.filter({ has: page.getByRole('button', { name: /^Restore/ }) }).first()
      .getByRole('button', { name: /^Restore/ }).click();
    await page.locator('.where').getByRole('button', { name: 'Restore', exact: true }).click();
    await page.locator('#confirm').getByRole('button', { name: 'Cancel' }).click();
    assert.equal(await readFile(path.join(source, 'report.txt'), 'utf8'), 'changed since\n');
    await page.locator('.where').getByRole('button', { name: 'Restore', exact: true }).click();
    await page.locator('#confirm').getByRole('button', { name: 'Replace it' }).click();
    await eventually('the file put back', async () =>
      (await readFile(path.join(source, 'report.txt'), 'utf8')) === 'the report as backed up\n');
  });
});
