// A newcomer's first session, in order: set up a first backup with the keyboard alone, watch it
// finish, see a changed file reach the backup, put back its earlier version and a deleted file,
// pause and resume, edit the backup, read the activity, and remove the backup (which stays on
// the disk).

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFile, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import {
  Host, eventually, exists, launchBrowser, openPage, removeRoot, screenshot, tabTo, tempRoot,
  waitForText, writeTree,
} from './harness.mjs';

describe('a first backup, from set-up to restore', () => {
  let root;
  let host;
  let browser;
  let page;
  let seen;
  let source;
  let destination;

  before(async () => {
    root = await tempRoot();
    host = await Host.start(root);
    source = path.join(host.home, 'Documents');
    destination = path.join(root, 'backup-drive', 'Backup');
    await writeTree(source, {
      'report.txt': 'first draft\n',
      'notes/todo.txt': 'water the plants\n',
    });
    browser = await launchBrowser();
    ({ page, seen } = await openPage(browser, host));
  });

  after(async () => {
    await browser?.close();
    const stopped = await host?.stop();
    await removeRoot(root);
    assert.deepEqual(stopped, { code: 0, signal: null }, host?.stderr);
  });

  it('sets up the suggested Documents folder with the keyboard alone until the banner says it is backed up', async () => {
    const documents = page.locator('.choice', { hasText: source });
    await documents.locator('.estimate', { hasText: 'about 2 files' }).waitFor();

    await tabTo(page, `input[type="checkbox"]#${await documents.locator('input').getAttribute('id')}`);
    const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
    assert.notEqual(outline, 'none', 'the focused control shows its focus');
    await page.keyboard.press('Space');

    await host.pick({ folder: destination });
    await tabTo(page, 'button[aria-label="Choose a folder to save the backup in"]');
    await page.keyboard.press('Enter');
    const chosen = page.locator('.destinations input[type="radio"]:checked');
    await eventually('the chosen folder to be the destination', async () =>
      (await chosen.count()) === 1 && (await chosen.inputValue()) === destination);

    // Both lie on the temp folder's drive: the program warns, and the choice may still go ahead.
    await page.locator('.verdict-headline', { hasText: 'Same drive' }).waitFor();
    await screenshot(page, 'first-run');

    await tabTo(page, 'button.primary');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Start backing up');
    await page.keyboard.press('Enter');

    await waitForText(page.locator('.banner-headline'), 'Your files are backed up');
    const card = page.locator('.card');
    await waitForText(card.locator('.job-name'), 'Documents');
    await waitForText(card.locator('.facts dd').first(), source);
    await waitForText(card.locator('.facts dd').nth(1), destination);
    assert.equal(await readFile(path.join(destination, 'report.txt'), 'utf8'), 'first draft\n');
    assert.equal(await readFile(path.join(destination, 'notes', 'todo.txt'), 'utf8'), 'water the plants\n');
    await screenshot(page, 'home');

    await card.getByRole('button', { name: 'Open backup folder' }).click();
    await eventually('the backup folder to be opened', async () =>
      (await host.opened()).some((o) => o.folder === destination));
  });

  it('shows the home screen in the dark when the system asks for it', async () => {
    await page.emulateMedia({ colorScheme: 'dark' });
    const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    await screenshot(page, 'home-dark');
    await page.emulateMedia({ colorScheme: 'light' });
    const light = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.notEqual(background, light);
  });

  it('backs up a changed file and restores its earlier version from the restore screen', async () => {
    await writeFile(path.join(source, 'report.txt'), 'second draft, much longer\n');
    await eventually('the change to reach the backup', async () =>
      (await readFile(path.join(destination, 'report.txt'), 'utf8')) === 'second draft, much longer\n');

    await page.locator('#nav button[data-screen="restore"]').click();
    const entries = page.locator('.entries .entry');
    await waitForText(entries.locator('.entry-name'), 'report.txt');
    await waitForText(page.locator('.pathbar [aria-current]'), 'Documents');
    await screenshot(page, 'restore-browse');

    // Into a folder and back by the path bar.
    await entries.filter({ hasText: 'notes' }).click();
    await waitForText(page.locator('.entries .entry-name'), 'todo.txt');
    await waitForText(page.locator('.pathbar [aria-current]'), 'notes');
    await page.locator('.pathbar button', { hasText: 'Documents' }).click();
    await waitForText(page.locator('.entries .entry-name'), 'report.txt');

    await page.locator('.entries .entry', { hasText: 'report.txt' }).click();
    await waitForText(page.locator('.restore-view h2'), 'Versions of report.txt');
    const rows = page.locator('.versions .row');
    await eventually('the live copy and one earlier version', async () => (await rows.count()) === 2);
    assert.equal(await rows.first().locator('.badge').textContent(), 'Current copy');
    await screenshot(page, 'restore-versions');

    // Where it goes is said first; replacing the file there asks.
    await rows.nth(1).getByRole('button', { name: /^Restore the version from / }).click();
    await waitForText(page.locator('.where-sentence'),
      `It will go back to '${path.join(source, 'report.txt')}', replacing the file there. That file will be kept in your file history first.`);
    await page.locator('.where').getByRole('button', { name: 'Restore', exact: true }).click();
    await page.locator('#confirm').getByRole('button', { name: 'Replace it' }).click();
    await waitForText(page.locator('#notice-text'),
      'report.txt has been put back. The version that was there has been kept in your file history.');
    assert.equal(await readFile(path.join(source, 'report.txt'), 'utf8'), 'first draft\n');
    await eventually('the restored file to be backed up in turn', async () =>
      (await readFile(path.join(destination, 'report.txt'), 'utf8')) === 'first draft\n');
  });

  it('restores a deleted file from the deleted files list', async () => {
    await rm(path.join(source, 'notes', 'todo.txt'));
    await eventually('the deletion to reach the backup', async () =>
      !(await exists(path.join(destination, 'notes', 'todo.txt'))));

    await page.getByRole('button', { name: 'Deleted files' }).click();
    const row = page.locator('.deleted .row', { hasText: 'todo.txt' });
    await row.waitFor();
    await screenshot(page, 'restore-deleted');
    await row.getByRole('button', { name: 'Restore todo.txt' }).click();
    await waitForText(page.locator('.where-sentence'), `It will go back to '${path.join(source, 'notes', 'todo.txt')}'.`);
    await page.locator('.where').getByRole('button', { name: 'Restore', exact: true }).click();
    await waitForText(page.locator('#notice-text'), 'todo.txt has been put back.');
    assert.equal(await readFile(path.join(source, 'notes', 'todo.txt'), 'utf8'), 'water the plants\n');
  });

  it('pauses and resumes the backup', async () => {
    await page.locator('#nav button[data-screen="home"]').click();
    const card = page.locator('.card');
    await card.getByRole('button', { name: 'Pause' }).click();
    await waitForText(card.locator('.status'), 'Paused');
    await waitForText(page.locator('.banner-headline'), 'Backups are paused');
    assert.equal((await host.call('get_state')).jobs[0].paused, true);

    await card.getByRole('button', { name: 'Resume' }).click();
    await eventually('the job to run again', async () => !(await host.call('get_state')).jobs[0].paused);
    await waitForText(card.locator('.status'), 'Protected');
    await waitForText(page.locator('.banner-headline'), 'Your files are backed up');
  });

  it('edits the backup: a new name and more versions reach config.json', async () => {
    await page.locator('.card').getByRole('button', { name: 'Edit' }).click();
    const name = page.getByLabel('Name', { exact: true });
    await eventually('the job to load', async () => (await name.inputValue()) === 'Documents');
    await page.locator('.verdict-headline').first().waitFor();
    await screenshot(page, 'edit');

    await name.fill('My documents');
    await page.getByLabel('Earlier versions to keep of each file').fill('7');
    await page.getByRole('button', { name: 'Save changes' }).click();
    await waitForText(page.locator('#notice-text'), 'Changes saved.');
    await waitForText(page.locator('.card .job-name'), 'My documents');
    const job = (await host.config()).jobs[0];
    assert.equal(job.name, 'My documents');
    assert.equal(job.versions.keep, 7);
    assert.deepEqual(job.sources, [source]);
    assert.equal(job.destination, destination);
  });

  it('lists what happened on the activity screen', async () => {
    await page.locator('#nav button[data-screen="activity"]').click();
    const messages = page.locator('.event-message');
    await waitForText(messages, 'Now backing up Documents.');
    await waitForText(messages, 'Restored report.txt.');
    await screenshot(page, 'activity');
  });

  it('removes the backup after asking, and the backed-up files stay where they are', async () => {
    await page.locator('#nav button[data-screen="home"]').click();
    const kept = await readFile(path.join(destination, 'report.txt'), 'utf8');
    await page.locator('.card').getByRole('button', { name: 'Remove' }).click();
    const dialog = page.locator('dialog#confirm');
    await waitForText(dialog.locator('h2'), 'Remove My documents?');
    assert.match(await dialog.locator('#confirm-text').textContent(), new RegExp(`stay in ${destination}`));
    await screenshot(page, 'remove-confirm');
    await dialog.getByRole('button', { name: 'Remove' }).click();

    await waitForText(page.locator('#notice-text'), `My documents was removed. Its backup is still in ${destination}.`);
    await page.locator('.chooser h1', { hasText: "Let's keep a copy of your files safe" }).waitFor();
    assert.deepEqual((await host.config()).jobs, []);
    assert.equal(await readFile(path.join(destination, 'report.txt'), 'utf8'), kept);
    assert.deepEqual(seen, { dialogs: [], errors: [] });
  });
});
