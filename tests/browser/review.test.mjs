// What the user must answer or act on beyond a pass's own words: deletions held back because most
// of a backup's files disappeared at once (reviewed, then kept, then removed), and a backup whose
// drive has been away for days.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readdir, rm } from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import {
  Host, eventually, exists, launchBrowser, openPage, removeRoot, screenshot, tempRoot, waitForText, writeTree,
} from './harness.mjs';

const run = promisify(execFile);

// 90 files, 30 in each of three folders.
function tree() {
  const files = {};
  for (const folder of ['letters', 'photos', 'music']) {
    for (let i = 0; i < 30; i++) files[`${folder}/${folder}-${String(i).padStart(2, '0')}.txt`] = `${folder} ${i}\n`;
  }
  return files;
}

describe('deletions held back for review', () => {
  let root;
  let host;
  let browser;
  let page;
  let seen;
  let source;
  let destination;

  // The host is restarted around deletions at the source: a pass over a watched folder removes
  // what it is told of, while the full pass at start meets them all at once and holds them.
  async function restartAfter(change) {
    await host.stop();
    await change();
    await host.launch();
    await page.goto(host.url);
  }

  before(async () => {
    root = await tempRoot();
    host = await Host.start(root);
    source = path.join(root, 'source');
    destination = path.join(root, 'backup');
    await writeTree(source, tree());
    await host.call('add_job', 'Papers', [source], destination, [], {});
    browser = await launchBrowser();
    ({ page, seen } = await openPage(browser, host));
    await waitForText(page.locator('.banner-headline'), 'Your files are backed up');
    assert.ok(await exists(path.join(destination, 'letters', 'letters-00.txt')));
  });

  after(async () => {
    await browser?.close();
    const stopped = await host?.stop();
    await removeRoot(root);
    assert.deepEqual(stopped, { code: 0, signal: null }, host?.stderr);
  });

  it('lists what would be removed, and keeping them asks nothing more', async () => {
    await restartAfter(async () => {
      await rm(path.join(source, 'letters'), { recursive: true });
      await rm(path.join(source, 'photos'), { recursive: true });
      await rm(path.join(source, 'music', 'music-00.txt'));
    });
    const card = page.locator('.card');
    const review = card.getByRole('button', { name: 'Review the files gone from Papers' });
    await review.waitFor();
    await waitForText(card.locator('.status'), 'Needs attention');
    await screenshot(page, 'held-home');
    await review.click();

    await waitForText(page.locator('h1'), 'Files gone from Papers');
    await waitForText(page.locator('.review-headline'), '61 files (618 bytes) are gone from the folders you back up.');
    const folders = page.locator('.folders .row');
    await eventually('the three folders, most files first', async () => (await folders.count()) === 3);
    assert.deepEqual(await folders.locator('.entry-name').allTextContents(),
      [path.join(source, 'letters'), path.join(source, 'photos'), path.join(source, 'music')]);
    assert.deepEqual(await folders.locator('.entry-meta').allTextContents(),
      ['30 files (320 bytes)', '30 files (290 bytes)', '1 file (8 bytes)']);
    await waitForText(page.locator('.page-text'), 'Files 1 to 61 of 61');
    assert.equal(await page.locator('.files .row').count(), 61);
    assert.ok((await page.locator('.files .entry-name').allTextContents()).includes(path.join(source, 'music', 'music-00.txt')));
    await screenshot(page, 'review');
    await page.emulateMedia({ colorScheme: 'dark' });
    await screenshot(page, 'review-dark');
    await page.emulateMedia({ colorScheme: 'light' });

    await page.getByRole('button', { name: 'Keep them in the backup' }).click();
    await waitForText(page.locator('#notice-text'), "They'll stay in your backup. You'll be asked again if more files disappear.");
    await waitForText(card.locator('.status'), 'Protected');
    assert.equal(await card.getByRole('button', { name: /^Review/ }).isHidden(), true);
    assert.ok(await exists(path.join(destination, 'letters', 'letters-00.txt')));
    const events = await host.call('get_events', 5);
    assert.ok(events.some((e) => e.message === '61 files deleted from the source will stay in the backup, as you chose.'));

    // Answered, across a restart of the program: still nothing to review.
    await restartAfter(async () => {});
    await waitForText(page.locator('.card .status'), 'Protected');
    assert.equal(await page.locator('.card').getByRole('button', { name: /^Review/ }).isHidden(), true);
  });

  it('asks again once more files go, and removing them takes exactly those into the deleted files', async () => {
    await restartAfter(() => rm(path.join(source, 'music', 'music-01.txt')));
    const card = page.locator('.card');
    await card.getByRole('button', { name: 'Review the files gone from Papers' }).click();
    await waitForText(page.locator('.review-headline'), '62 files (626 bytes) are gone from the folders you back up.');

    await page.getByRole('button', { name: 'Remove them from the backup too' }).click();
    await waitForText(page.locator('#notice-text'), "They're being removed from your backup now.");
    await eventually('the held files to leave the backup', async () =>
      !(await exists(path.join(destination, 'letters'))) && !(await exists(path.join(destination, 'music', 'music-01.txt'))));
    await waitForText(card.locator('.status'), 'Protected');
    // The other music files stay; the removed ones are kept with the deleted files.
    assert.ok(await exists(path.join(destination, 'music', 'music-02.txt')));
    const deleted = path.join(destination, '.vellowen', 'deleted');
    assert.equal((await readdir(path.join(deleted, 'letters'))).length, 30);
    assert.equal((await readdir(path.join(deleted, 'photos'))).length, 30);
    assert.deepEqual((await readdir(path.join(deleted, 'music'))).sort(), ['music-00.txt', 'music-01.txt']);
    assert.deepEqual(seen.errors, []);
  });
});

describe('a backup gone stale', () => {
  let root;
  let host;
  let browser;

  before(async () => {
    root = await tempRoot();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await host?.stop();
    await removeRoot(root);
  });

  it('says how long it has been and which drive to connect', async () => {
    const source = path.join(root, 'source');
    await writeTree(source, { 'a.txt': 'a' });
    // Below /mnt with nothing mounted there: the drive is away, so no pass can finish.
    const drive = `/mnt/vellowen-test-${path.basename(root)}`;
    const destination = path.join(drive, 'Backup');
    host = await Host.start(root);
    const { job_id: id } = await host.call('add_job', 'Pictures', [source], destination, [], {});
    await host.stop();
    // The last finished pass was five days ago, on a drive mounted at `drive`.
    const db = path.join(host.home, 'local', 'Vellowen', 'state.db');
    const fiveDaysAgo = Date.now() / 1000 - 5 * 86400 - 60;
    await run('sqlite3', [db,
      `INSERT OR REPLACE INTO job_state(job_id, status, message, last_scan_at) VALUES('${id}', 'idle', 'Everything is backed up.', ${fiveDaysAgo});` +
      `INSERT OR REPLACE INTO meta(key, value) VALUES('destination_mount:${id}:${destination}', '${drive}');`]);
    await host.launch();
    const { page } = await openPage(browser, host);
    const card = page.locator('.card');
    await waitForText(card.locator('.job-detail'), `Not backed up for 5 days \u2014 connect the backup drive '${path.basename(drive)}'.`);
    await waitForText(card.locator('.status'), 'Needs attention');
    await screenshot(page, 'stale-home');

    // Turned off in Settings: the warning goes.
    await page.locator('#nav button[data-screen="settings"]').click();
    await page.getByLabel(/hasn't run for this many days/).fill('0');
    await page.getByRole('button', { name: 'Save settings' }).click();
    await waitForText(page.locator('#notice-text'), 'Settings saved.');
    assert.equal((await host.config()).stale_after_days, 0);
    await page.locator('#nav button[data-screen="home"]').click();
    await eventually('the stale warning to go', async () =>
      !(await card.locator('.job-detail').textContent()).startsWith('Not backed up'));
  });
});
