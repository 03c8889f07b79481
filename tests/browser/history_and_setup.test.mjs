// Settings that keep less history ask before anything stored is removed (Cancel keeps it, the
// confirming button lets the next pass remove it); the set-up screen judges a folder another
// backup uses at once and drops its old refusal once the choice is fixed; the cards' buttons name
// their backup; and at 200 % zoom in a 520 × 520 window long paths wrap instead of widening the page.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readdir } from 'node:fs/promises';
import path from 'node:path';
import {
  Host, eventually, exists, launchBrowser, openPage, removeRoot, screenshot, tempRoot, waitForText, writeTree,
} from './harness.mjs';

// The name a pass gives a version stored `minutesAgo` minutes ago: its local time stamp, then the
// file's extension.
function versionName(minutesAgo, ext) {
  const t = new Date(Date.now() - minutesAgo * 60_000);
  const two = (n) => String(n).padStart(2, '0');
  return `${t.getFullYear()}-${two(t.getMonth() + 1)}-${two(t.getDate())}T${two(t.getHours())}-${two(t.getMinutes())}-${two(t.getSeconds())}${ext}`;
}

async function versionsOf(destination, rel) {
  const folder = path.join(destination, '.vellowen', 'versions', rel);
  return (await exists(folder)) ? readdir(folder) : [];
}

describe('keeping less history, and the set-up verdicts', () => {
  let root;
  let host;
  let browser;
  let page;
  let seen;
  let letters;
  let backup;
  let jobId;

  before(async () => {
    root = await tempRoot();
    host = await Host.start(root);
    letters = path.join(root, 'letters');
    backup = path.join(root, 'backup-drive', 'Letters');
    await writeTree(letters, { 'a.txt': 'now' });
    jobId = (await host.call('add_job', 'Letters', [letters], backup, [], {})).job_id;
    await eventually('the first pass to copy a.txt', () => exists(path.join(backup, 'a.txt')));
    // Three earlier versions of a.txt, as passes would have stored them.
    const stored = {};
    for (const minutes of [3, 2, 1]) stored[path.join('a.txt', versionName(minutes, '.txt'))] = 'x'.repeat(600);
    await writeTree(path.join(backup, '.vellowen', 'versions'), stored);
    browser = await launchBrowser();
    ({ page, seen } = await openPage(browser, host));
    await waitForText(page.locator('.job-name'), 'Letters');
  });

  after(async () => {
    await browser?.close();
    await host?.stop();
    await removeRoot(root);
  });

  it('asks before Settings remove earlier versions: Cancel keeps them, confirming removes them', async () => {
    await page.locator('#nav button[data-screen="settings"]').click();
    const keep = page.getByLabel('Earlier versions to keep of each file');
    await keep.fill('1');
    await page.getByRole('button', { name: 'Save settings' }).click();
    const dialog = page.locator('#confirm');
    await waitForText(dialog.locator('#confirm-title'), 'Keep less history?');
    await waitForText(dialog.locator('#confirm-text'),
      'This removes 2 earlier versions (1.2 KB) from your backups. Remove them?');
    await screenshot(page, 'settings-keep-less');
    await page.emulateMedia({ colorScheme: 'dark' });
    await screenshot(page, 'settings-keep-less-dark');
    await page.emulateMedia({ colorScheme: 'light' });

    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await eventually('the field to show what is stored', async () => (await keep.inputValue()) === '5');
    assert.equal((await host.config()).jobs[0].versions.keep, 5);
    assert.equal((await versionsOf(backup, 'a.txt')).length, 3);

    await keep.fill('1');
    await page.getByRole('button', { name: 'Save settings' }).click();
    await dialog.getByRole('button', { name: 'Remove them' }).click();
    await waitForText(page.locator('#notice-text'), 'Settings saved.');
    assert.equal((await host.config()).jobs[0].versions.keep, 1);
    await host.call('run_now', jobId);
    await eventually('the next pass to leave one version', async () =>
      (await versionsOf(backup, 'a.txt')).length === 1);
    assert.deepEqual(seen, { dialogs: [], errors: [] });
  });

  it('asks on the edit screen before keeping no versions, and Cancel leaves the field as stored', async () => {
    await page.locator('#nav button[data-screen="home"]').click();
    await page.locator('.card').getByRole('button', { name: 'Edit Letters' }).click();
    const keep = page.getByLabel('Earlier versions to keep of each file');
    await eventually('the stored value to show', async () => (await keep.inputValue()) === '1');
    await keep.fill('0');
    await page.getByRole('button', { name: 'Save changes' }).click();
    await waitForText(page.locator('#confirm-text'),
      'This removes 1 earlier version (600 bytes) from this backup. No earlier versions will be kept from now on. ' +
      'Remove it?');
    await screenshot(page, 'edit-keep-less');
    await page.locator('#confirm').getByRole('button', { name: 'Cancel' }).click();
    await eventually('the field to show what is stored', async () => (await keep.inputValue()) === '1');
    assert.equal((await host.config()).jobs[0].versions.keep, 1);
    assert.equal((await versionsOf(backup, 'a.txt')).length, 1);
    await page.getByRole('button', { name: 'Cancel' }).click();
  });

  it('judges a folder another backup uses at once, and drops the refusal once another is chosen', async () => {
    const photos = path.join(root, 'photos');
    await writeTree(photos, { 'beach.jpg': 'sand' });
    await page.locator('#nav button[data-screen="home"]').click();
    await page.getByRole('button', { name: 'Add another backup' }).click();
    await host.pick({ folder: photos });
    await page.locator('.sources').getByRole('button', { name: 'Choose a folder' }).click();
    await host.pick({ folder: backup });
    await page.getByRole('button', { name: 'Choose a folder to save the backup in' }).click();
    const detail = page.locator('.verdict-detail');
    const clash = "The backup 'Letters' already keeps its copy in that folder. Give each backup a folder of its " +
      "own, so they don't overwrite each other's files.";
    await waitForText(detail, clash);

    await page.getByRole('button', { name: 'Start backing up' }).click();
    await waitForText(page.locator('#notice-text'), clash);
    assert.equal(await page.locator('#notice').isHidden(), false);

    const fresh = path.join(root, 'backup-drive', 'Photos');
    await host.pick({ folder: fresh });
    await page.getByRole('button', { name: 'Choose a folder to save the backup in' }).click();
    await waitForText(page.locator('.verdict-note'), "The folder 'Photos' will be created when the first backup runs.");
    await eventually('the old refusal to go', () => page.locator('#notice').isHidden());
    await page.locator('.verdicts').evaluate((box) => box.scrollIntoView({ block: 'end' }));
    await screenshot(page, 'setup-verdict-note');
    await page.emulateMedia({ colorScheme: 'dark' });
    await screenshot(page, 'setup-verdict-note-dark');
    await page.emulateMedia({ colorScheme: 'light' });

    await page.getByRole('button', { name: 'Start backing up' }).click();
    await waitForText(page.locator('.job-name'), 'photos');
    await eventually('the new backup folder to be made', () => exists(path.join(fresh, 'beach.jpg')));
    assert.deepEqual(seen, { dialogs: [], errors: [] });
  });

  it("names each card's backup in its buttons for screen readers", async () => {
    const card = page.locator('.card', { hasText: 'Letters' });
    for (const name of ['Back up now: Letters', 'Pause Letters', 'Open backup folder of Letters',
      'Restore files of Letters', 'Edit Letters', 'Remove Letters']) {
      assert.equal(await card.getByRole('button', { name, exact: true }).count(), 1, name);
    }
  });

  it('wraps long paths at 200 % zoom in a 520 × 520 window instead of scrolling sideways', async () => {
    // Without blanks, hyphens or other places where a line may break.
    const long = 'AFolderWithARatherLongNameThatHasNoPlaceToBreakAnywhereInItsName';
    const deep = path.join(root, long, `${long}-too`);
    await writeTree(deep, { 'notes.txt': 'n' });
    const holiday = await host.call('add_job', `HolidayPhotographsAndVideos${long}`, [deep],
      path.join(root, 'backup-drive', long), [], {});
    await eventually('its first pass to copy notes.txt', () =>
      exists(path.join(root, 'backup-drive', long, 'notes.txt')));
    assert.equal(holiday.ok, true);
    // 200 % zoom: the 520 × 520 window lays the page out in 260 × 260 CSS pixels at twice the density.
    const context = await browser.newContext({ viewport: { width: 260, height: 260 }, deviceScaleFactor: 2 });
    const zoomed = await context.newPage();
    await zoomed.goto(host.url);
    const fits = async (screen) => {
      const sizes = await zoomed.evaluate(() =>
        [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
      assert.ok(sizes[0] <= sizes[1], `${screen}: the page is ${sizes[0]} px wide in a ${sizes[1]} px window`);
    };
    await zoomed.locator('.facts dd', { hasText: long }).first().waitFor();
    await fits('home');

    await zoomed.locator('.card', { hasText: 'Holiday' }).getByRole('button', { name: /^Edit / }).click();
    await zoomed.locator('.verdict').first().waitFor();
    await fits('edit');

    await zoomed.locator('#nav button[data-screen="home"]').click();
    await zoomed.getByRole('button', { name: 'Add another backup' }).click();
    await host.pick({ folder: deep });
    await zoomed.locator('.sources').getByRole('button', { name: 'Choose a folder' }).click();
    // A refusal that quotes both long paths.
    await host.pick({ folder: path.join(deep, 'backup') });
    await zoomed.getByRole('button', { name: 'Choose a folder to save the backup in' }).click();
    await zoomed.locator('.verdict[data-tone="bad"]').waitFor();
    await fits('set-up, refused');
    await host.pick({ folder: path.join(root, 'backup-drive', `${long}-new`) });
    await zoomed.getByRole('button', { name: 'Choose a folder to save the backup in' }).click();
    await zoomed.locator('.verdict-note').waitFor();
    await fits('set-up');

    await zoomed.locator('#nav button[data-screen="home"]').click();
    await zoomed.locator('.card', { hasText: 'Holiday' }).getByRole('button', { name: /^Restore files of / }).click();
    await zoomed.locator('.restore-view .entries').waitFor();
    await fits('restore');

    await zoomed.locator('#nav button[data-screen="settings"]').click();
    await zoomed.locator('.about .path').waitFor();
    await fits('settings');
    await context.close();
  });
});
