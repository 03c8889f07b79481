// Settings show the room each backup takes on its drive (its backed-up files and its history), say
// so of a drive that isn't connected instead of showing a zero, and save whether a full drive may
// take the oldest history to make room.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import {
  Host, eventually, exists, launchBrowser, openPage, removeRoot, screenshot, tempRoot, waitForText, writeTree,
} from './harness.mjs';

const LABEL = 'When the backup drive is full, remove the oldest history to make room';

describe('space used and making room from history', () => {
  let root;
  let host;
  let browser;
  let page;
  let seen;
  let backup;

  before(async () => {
    root = await tempRoot();
    const letters = path.join(root, 'letters');
    backup = path.join(root, 'backup-drive', 'Letters');
    await writeTree(letters, { 'letter.txt': 'l'.repeat(3072) });
    host = await Host.start(root, {
      config: {
        version: 1,
        jobs: [
          { id: '11111111-1111-4111-8111-111111111111', name: 'Letters', sources: [letters], destination: backup },
          {
            id: '22222222-2222-4222-8222-222222222222',
            name: 'Photos on the USB drive',
            sources: [path.join(root, 'photos')],
            destination: '/media/vellowen-test-unplugged/Backup',
          },
        ],
      },
    });
    await eventually('the first pass to copy letter.txt', () => exists(path.join(backup, 'letter.txt')));
    // Past its tidying too: a pass still under way would take the old deleted file out again.
    await eventually('the first pass to end', async () => {
      const letters = (await host.call('get_state')).jobs.find((job) => job.name === 'Letters');
      return letters?.tone === 'protected';
    });
    // History as passes would have stored it: two earlier versions and a deleted file.
    await writeTree(path.join(backup, '.vellowen'), {
      'versions/letter.txt/2024-03-05T14-07-09.txt': 'v'.repeat(1024),
      'versions/letter.txt/2024-03-06T14-07-09.txt': 'w'.repeat(1024),
      'deleted/old.txt/2024-03-07T14-07-09.txt': 'd'.repeat(512),
    });
    browser = await launchBrowser();
    ({ page, seen } = await openPage(browser, host));
    await waitForText(page.locator('.job-name').first(), 'Letters');
  });

  after(async () => {
    await browser?.close();
    await host?.stop();
    await removeRoot(root);
  });

  it('shows the backed-up files and the history of each backup, and a drive that is away', async () => {
    await page.locator('#nav button[data-screen="settings"]').click();
    const space = page.getByRole('region', { name: 'Space used' });
    const letters = space.locator('dd').first();
    await waitForText(letters.locator('span').first(), 'Backed-up files: 3.0 KB');
    await waitForText(letters.locator('span').nth(1), 'History: 2.5 KB (2 earlier versions and 1 deleted file)');
    assert.match(await letters.locator('span').nth(2).textContent(), /^Free on the drive: [\d,.]+ (KB|MB|GB|TB)$/);
    await waitForText(space.locator('dd').nth(1), "That backup location isn't connected right now.");
    assert.deepEqual(await space.locator('dt').allTextContents(), ['Letters', 'Photos on the USB drive']);
    await screenshot(page, 'settings-space-used', { show: space });
  });

  it('saves the full-drive choice and shows it again', async () => {
    const choice = page.getByLabel(LABEL);
    assert.equal(await choice.isChecked(), true, 'on by default');
    await choice.uncheck();
    await page.getByRole('button', { name: 'Save settings' }).click();
    await waitForText(page.locator('#notice-text'), 'Settings saved.');
    assert.equal((await host.config()).make_room_from_history, false);

    await page.reload();
    await page.locator('#nav button[data-screen="settings"]').click();
    assert.equal(await page.getByLabel(LABEL).isChecked(), false);
    await page.getByLabel(LABEL).check();
    await page.getByRole('button', { name: 'Save settings' }).click();
    await waitForText(page.locator('#notice-text'), 'Settings saved.');
    assert.equal((await host.config()).make_room_from_history, undefined, 'on again: the default, not written');
    assert.deepEqual(seen, { dialogs: [], errors: [] });
  });
});
