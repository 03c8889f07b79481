// The restore screen as a user reads it: a folder deleted in one go shows as that folder with its
// count, opened to restore its files one by one, and a file put back leaves the list and appears in
// Activity under its backup's name; a file's versions list the current copy first (nothing to
// restore there), tell apart by the second two versions saved within one minute, and show a text
// version's beginning in the page.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFile, rm, stat, utimes, writeFile } from 'node:fs/promises';
import path from 'node:path';
import {
  Host, eventually, exists, launchBrowser, openPage, removeRoot, screenshot, tempRoot, waitForText, writeTree,
} from './harness.mjs';

// Whole seconds: a minute's :05 and :25 share that minute; an hour on reads to the minute.
const FIRST = Date.UTC(2026, 0, 15, 10, 30, 5) / 1000;
const SECOND = FIRST + 20;
const THIRD = FIRST + 3600;
const WITH_SECONDS = /\d:\d\d:\d\d [AP]M$/;

describe('the restore views', () => {
  let root;
  let host;
  let browser;
  let page;
  let seen;
  let source;
  let backup;

  // Saves notes.txt with the given text and time and waits until the backup holds exactly that.
  async function save(text, seconds) {
    const file = path.join(source, 'notes.txt');
    await writeFile(file, text);
    await utimes(file, seconds, seconds);
    await eventually(`the backup to hold ${JSON.stringify(text)}`, async () => {
      const copy = path.join(backup, 'notes.txt');
      return (await readFile(copy, 'utf8')) === text && (await stat(copy)).mtimeMs === seconds * 1000;
    });
  }

  before(async () => {
    root = await tempRoot();
    host = await Host.start(root);
    source = path.join(root, 'Documents');
    backup = path.join(root, 'backup-drive', 'Documents');
    await writeTree(source, {
      'Projects/site/index.html': '<h1>Hello</h1>\n',
      'Projects/site/style.css': 'h1 { color: teal; }\n',
      'Projects/site/images/logo.svg': '<svg/>\n',
      'Projects/plan.txt': 'keep me\n',
      'notes.txt': 'Shopping list\n- apples\n',
    });
    await utimes(path.join(source, 'notes.txt'), FIRST, FIRST);
    await host.call('add_job', 'Documents', [source], backup, [], {});
    await eventually('the first copy', () => exists(path.join(backup, 'Projects', 'site', 'images', 'logo.svg')));
    browser = await launchBrowser();
    ({ page, seen } = await openPage(browser, host));
    await waitForText(page.locator('.job-name'), 'Documents');
  });

  after(async () => {
    await browser?.close();
    const stopped = await host?.stop();
    await removeRoot(root);
    assert.deepEqual(stopped, { code: 0, signal: null }, host?.stderr);
    assert.deepEqual(seen.errors, []);
  });

  it('shows a folder deleted in one go as one group, and a restored file leaves it for Activity', async () => {
    await rm(path.join(source, 'Projects', 'site'), { recursive: true });
    await eventually('the deletion to reach the backup', async () =>
      !(await exists(path.join(backup, 'Projects', 'site'))));

    await page.locator('#nav button[data-screen="restore"]').click();
    await page.getByRole('button', { name: 'Deleted files' }).click();
    const group = page.locator('.deleted .group');
    await eventually('one group for the folder', async () => (await group.count()) === 1);
    const head = group.locator('.group-head');
    await waitForText(head.locator('.entry-name'), 'site');
    assert.match(await head.locator('.entry-meta').first().textContent(), /^3 files · 42 bytes · Deleted today at /);
    assert.equal(await head.getAttribute('aria-expanded'), 'false');
    assert.equal(await group.locator('.group-files').isHidden(), true);
    await screenshot(page, 'restore-deleted-group');

    await head.click();
    assert.equal(await head.getAttribute('aria-expanded'), 'true');
    const files = group.locator('.group-files .row');
    assert.deepEqual(await files.locator('.entry-name').allTextContents(), ['logo.svg', 'index.html', 'style.css']);
    assert.equal(await files.first().locator('.path').textContent(), 'images/logo.svg');
    await screenshot(page, 'restore-deleted-open');
    await page.emulateMedia({ colorScheme: 'dark' });
    await screenshot(page, 'restore-deleted-open-dark');
    await page.emulateMedia({ colorScheme: 'light' });

    await files.filter({ hasText: 'index.html' }).getByRole('button', { name: 'Restore index.html' }).click();
    await page.locator('.where').getByRole('button', { name: 'Restore', exact: true }).click();
    await waitForText(page.locator('#notice-text'), 'index.html has been put back.');
    assert.equal(await readFile(path.join(source, 'Projects', 'site', 'index.html'), 'utf8'), '<h1>Hello</h1>\n');
    // Live again: gone from the list, the rest of the group still open.
    await eventually('the group to hold the two others', async () =>
      (await head.locator('.entry-meta').first().textContent()).startsWith('2 files · '));
    assert.deepEqual(await files.locator('.entry-name').allTextContents(), ['logo.svg', 'style.css']);

    await page.locator('#nav button[data-screen="activity"]').click();
    const restored = page.locator('.event', { hasText: "Restored 'index.html'." });
    await restored.waitFor();
    assert.equal(await restored.locator('.event-job').textContent(), 'Documents');
    await screenshot(page, 'activity-restored');
  });

  it('lists the current copy first, to the second where a minute repeats, with a text preview', async () => {
    await save('Shopping list\n- apples\n- pears\n', SECOND);
    await save('Shopping list\n- apples\n- pears\n- bread\n', THIRD);

    await page.locator('#nav button[data-screen="restore"]').click();
    await page.locator('.entries .entry', { hasText: 'notes.txt' }).click();
    await waitForText(page.locator('.restore-view h2'), 'Versions of notes.txt');
    const rows = page.locator('.versions .row');
    await eventually('three versions', async () => (await rows.count()) === 3);
    const times = await rows.locator('.row-text .entry-name').allTextContents();
    assert.doesNotMatch(times[0], WITH_SECONDS, 'an hour apart from the others: to the minute');
    assert.match(times[1], WITH_SECONDS);
    assert.match(times[2], WITH_SECONDS);
    assert.notEqual(times[1], times[2]);

    // The oldest put back from the page.
    await rows.nth(2).getByRole('button', { name: /^Restore the version from / }).click();
    await page.locator('.where').getByRole('button', { name: 'Restore', exact: true }).click();
    await page.locator('#confirm').getByRole('button', { name: 'Replace it' }).click();
    await waitForText(page.locator('#notice-text'),
      'notes.txt has been put back. The version that was there has been kept in your file history.');
    await eventually('the restored copy to be backed up', async () =>
      (await stat(path.join(backup, 'notes.txt'))).mtimeMs === FIRST * 1000);

    await page.locator('.pathbar button', { hasText: 'Documents' }).click();
    await page.locator('.entries .entry', { hasText: 'notes.txt' }).click();
    await eventually('the restored copy listed as current', async () =>
      (await rows.count()) === 3 && (await rows.first().locator('.row-text .entry-name').textContent()) === times[2]);
    assert.equal(await rows.first().locator('.badge').textContent(), 'Current copy');
    assert.equal(await rows.first().getByRole('button', { name: /^Restore/ }).count(), 0, 'nothing to restore');
    assert.equal(await rows.nth(1).getByRole('button', { name: /^Restore the version from / }).count(), 1);
    assert.match(await page.locator('.restore-view .hint').textContent(), /^The current copy comes first, then earlier versions, newest first\./);

    const preview = rows.nth(2).getByRole('button', { name: /^Preview the version from / });
    await preview.click();
    const text = page.locator('.versions .preview-text');
    await waitForText(text, 'Shopping list\n- apples\n- pears\n');
    assert.equal(await preview.getAttribute('aria-expanded'), 'true');
    await screenshot(page, 'restore-versions-preview');
    await page.emulateMedia({ colorScheme: 'dark' });
    await screenshot(page, 'restore-versions-preview-dark');
    await page.emulateMedia({ colorScheme: 'light' });
    await preview.click();
    assert.equal(await text.isHidden(), true);
  });
});
