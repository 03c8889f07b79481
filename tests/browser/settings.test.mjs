// Settings: what the user saves reaches config.json and is what the screen shows next time; a
// newer published version is announced, can be skipped, and comes back on "Check now".

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { writeFile } from 'node:fs/promises';
import path from 'node:path';
import {
  Host, eventually, launchBrowser, openPage, removeRoot, screenshot, tempRoot, waitForText, writeTree,
} from './harness.mjs';

describe('settings and the update notice', () => {
  let root;
  let host;
  let manifest;
  let browser;
  let page;
  let seen;

  before(async () => {
    root = await tempRoot();
    // The published manifest, on loopback.
    manifest = createServer((request, response) => {
      response.setHeader('Content-Type', 'application/json');
      response.end(JSON.stringify({ version: '9.9.0', url: 'https://downloads.example/vellowen-9.9.0', notes: 'Restores are faster.' }));
    });
    await new Promise((resolve) => manifest.listen(0, '127.0.0.1', resolve));
    host = await Host.start(root, {
      config: { version: 1, update_url: `http://127.0.0.1:${manifest.address().port}/manifest.json`, jobs: [] },
      plainHttpUpdates: true,
    });
    const source = path.join(root, 'source');
    await writeTree(source, { 'a.txt': 'a' });
    await host.call('add_job', 'Letters', [source], path.join(root, 'backup'), [], {});
    browser = await launchBrowser();
    ({ page, seen } = await openPage(browser, host));
  });

  after(async () => {
    await browser?.close();
    await host?.stop();
    await new Promise((resolve) => manifest?.close(resolve));
    await removeRoot(root);
  });

  it('announces the newer version on the home screen', async () => {
    const notice = page.locator('.update');
    await waitForText(notice.locator('h2'), 'Version 9.9.0 is available');
    await waitForText(notice.locator('p'), 'Restores are faster.');
    await notice.getByRole('button', { name: 'Download' }).click();
    await eventually('the published download page to be opened', async () =>
      (await host.opened()).some((o) => o.address === 'https://downloads.example/vellowen-9.9.0'));
  });

  it('saves every setting into config.json and shows them again after a reload', async () => {
    await page.locator('#nav button[data-screen="settings"]').click();
    await waitForText(page.locator('.about .path'), path.join(host.home, 'local', 'Vellowen', 'logs', 'vellowen.log'));
    await screenshot(page, 'settings');

    await page.getByLabel('Start Vellowen when I sign in').uncheck();
    await page.getByLabel('Check for updates once a week').uncheck();
    await page.getByLabel('Earlier versions to keep of each file').fill('9');
    await page.getByLabel('Days to keep files you delete').fill('14');
    await page.getByRole('button', { name: 'Save settings' }).click();
    await waitForText(page.locator('#notice-text'), 'Settings saved.');

    const config = await host.config();
    assert.equal(config.start_with_windows, false);
    assert.equal(config.check_for_updates, false);
    assert.equal(config.jobs[0].versions.keep, 9);
    assert.equal(config.jobs[0].deleted_retention_days, 14);

    await page.reload();
    await page.locator('#nav button[data-screen="settings"]').click();
    assert.equal(await page.getByLabel('Start Vellowen when I sign in').isChecked(), false);
    assert.equal(await page.getByLabel('Check for updates once a week').isChecked(), false);
    assert.equal(await page.getByLabel('Earlier versions to keep of each file').inputValue(), '9');
    assert.equal(await page.getByLabel('Days to keep files you delete').inputValue(), '14');
  });

  it('skips the announced version, and "Check now" finds it again', async () => {
    await page.reload();
    await page.locator('#nav button[data-screen="settings"]').click();
    // Automatic checks are off now; a check on request still reads the manifest.
    await page.getByRole('button', { name: 'Check now' }).click();
    const notice = page.locator('.update');
    await waitForText(notice.locator('h2'), 'Version 9.9.0 is available');
    await screenshot(page, 'settings-update');

    await notice.getByRole('button', { name: 'Skip this version' }).click();
    await waitForText(page.locator('#notice-text'), "You won't be reminded about version 9.9.0 again.");
    assert.equal(await notice.count(), 0);

    await page.getByRole('button', { name: 'Check now' }).click();
    await waitForText(notice.locator('h2'), 'Version 9.9.0 is available');
    assert.deepEqual(seen, { dialogs: [], errors: [] });
  });

  it('refuses a save over settings changed elsewhere and shows the changed ones', async () => {
    await page.reload();
    await page.locator('#nav button[data-screen="settings"]').click();
    await waitForText(page.locator('h1'), 'Settings');
    // Another program saves meanwhile (in a layout of its own).
    const changed = await host.config();
    changed.jobs[0].versions.keep = 3;
    await writeFile(host.configFile, JSON.stringify(changed));

    await page.getByLabel('Days to keep files you delete').fill('21');
    await page.getByRole('button', { name: 'Save settings' }).click();
    await waitForText(page.locator('#notice-text'),
      'Your settings were changed elsewhere (another Vellowen window or program) and have been reloaded. ' +
      'Please make your change again.');
    // The screen is drawn again from the reloaded settings.
    await eventually('the settings screen to show the file\'s values', async () =>
      (await page.getByLabel('Earlier versions to keep of each file').inputValue()) === '3' &&
      (await page.getByLabel('Days to keep files you delete').inputValue()) === '14');
    assert.deepEqual(await host.config(), changed);

    await page.getByLabel('Days to keep files you delete').fill('21');
    await page.getByRole('button', { name: 'Save settings' }).click();
    await waitForText(page.locator('#notice-text'), 'Settings saved.');
    const saved = await host.config();
    assert.equal(saved.jobs[0].versions.keep, 3);
    assert.equal(saved.jobs[0].deleted_retention_days, 21);
    assert.deepEqual(seen, { dialogs: [], errors: [] });
  });
});
