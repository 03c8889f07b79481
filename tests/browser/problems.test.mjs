// Not backed up: a file the user may not read is listed from the card's link with its plain
// sentence and path; "Show in folder" opens its folder, and "Try again" after the permission is
// given back empties the list. The host runs as an ordinary user (as root, permissions never fail).

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { chmod, mkdir, readFile } from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import {
  Host, eventually, exists, launchBrowser, openPage, removeRoot, screenshot, tempRoot, waitForText, writeTree,
} from './harness.mjs';

const NOBODY = 65534;
const SENTENCE = "Couldn't read 'secret.txt': you don't have permission to open it.";

async function giveToNobody(folder) {
  await promisify(execFile)('chown', ['-R', `${NOBODY}:${NOBODY}`, folder]);
}

describe('the list of what is not backed up', () => {
  let root;
  let host;
  let browser;
  let page;
  let seen;
  let source;
  let secret;

  before(async () => {
    root = await tempRoot();
    source = path.join(root, 'source');
    secret = path.join(source, 'private', 'secret.txt');
    await writeTree(source, { 'notes.txt': 'readable', 'private/secret.txt': 'not for this user' });
    await mkdir(path.join(root, 'home'));
    await giveToNobody(root);
    await chmod(secret, 0o000);
    host = await Host.start(root, {
      launcher: ['setpriv', `--reuid=${NOBODY}`, `--regid=${NOBODY}`, '--clear-groups', '--'],
    });
    const added = await host.call('add_job', 'Letters', [source], path.join(root, 'backup'), [], {});
    assert.equal(added.ok, true, JSON.stringify(added));
    browser = await launchBrowser();
    ({ page, seen } = await openPage(browser, host));
  });

  after(async () => {
    await browser?.close();
    await host?.stop();
    await removeRoot(root);
  });

  it('links from the card to the list, which names the file and the cause', async () => {
    const card = page.locator('.card');
    await waitForText(card.locator('.job-detail'), SENTENCE);
    const link = card.getByRole('button', { name: "See what isn't backed up" });
    await screenshot(page, 'problems-card');
    await link.click();
    await waitForText(page.locator('h1'), 'Not backed up');
    await waitForText(page.locator('.problems-summary'), "1 item isn't backed up.");
    const item = page.locator('.problem');
    await waitForText(item.locator('.problem-sentence'), SENTENCE);
    await waitForText(item.locator('.problem-path'), secret);
    assert.match(await item.locator('.problem-time').textContent(), /^Since Today at \d{1,2}:\d\d [AP]M$/);
    await screenshot(page, 'problems');

    const { page: dark, context } = await openPage(browser, host, { colorScheme: 'dark' });
    await dark.getByRole('button', { name: "See what isn't backed up" }).click();
    await waitForText(dark.locator('.problem-sentence'), SENTENCE);
    await screenshot(dark, 'problems-dark');
    await context.close();

    await item.getByRole('button', { name: 'Show in folder' }).click();
    await eventually('the folder holding the file to be opened', async () =>
      (await host.opened()).some((o) => o.folder === path.dirname(secret)));
  });

  it('tries the file again once it can be read, and the list empties', async () => {
    await chmod(secret, 0o644);
    await page.locator('.problem').getByRole('button', { name: 'Try again' }).click();
    await waitForText(page.locator('#notice-text'), "Trying again now. The list changes once it's done.");
    await waitForText(page.locator('.problems-summary'), 'Nothing here needs your attention.');
    assert.equal(await page.locator('.problem').count(), 0);
    await eventually('the file to be copied', () => exists(path.join(root, 'backup', 'private', 'secret.txt')));
    assert.equal(await readFile(path.join(root, 'backup', 'private', 'secret.txt'), 'utf8'), 'not for this user');
    await screenshot(page, 'problems-empty');

    await page.getByRole('button', { name: 'Back to your backups' }).click();
    await eventually('the card to lose its link', async () =>
      !(await page.locator('.card').getByRole('button', { name: "See what isn't backed up" }).isVisible()));
    assert.deepEqual(seen.errors, []);
    assert.deepEqual(seen.dialogs, []);
  });
});
