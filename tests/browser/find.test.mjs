// The restore screen's search box: a name or part of one finds current files, earlier versions and
// deleted files of the backup, a page at a time; a found earlier version and a found deleted file
// are put back from the results, a found current file opens its versions, and a search that finds
// nothing or has nothing to look for says so.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFile, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import {
  Host, eventually, exists, launchBrowser, openPage, removeRoot, screenshot, tempRoot, waitForText, writeTree,
} from './harness.mjs';

const MANY = 60; // more than one page of results

describe('finding a file on the restore screen', () => {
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
    host = await Host.start(root);
    source = path.join(root, 'Papers');
    destination = path.join(root, 'backup-drive', 'Papers');
    const tree = {
      'Letters/report-march.txt': 'first draft\n',
      'Letters/Report-April.txt': 'april\n',
      'plans/garden.txt': 'roses\n',
      'old-report.txt': 'keep me\n',
    };
    for (let i = 0; i < MANY; i++) tree[`many/report-${String(i).padStart(2, '0')}.txt`] = `${i}\n`;
    await writeTree(source, tree);
    jobId = (await host.call('add_job', 'Papers', [source], destination, [], {})).job_id;
    await eventually('the first pass to copy everything', async () =>
      exists(path.join(destination, 'many', `report-${MANY - 1}.txt`)) &&
      exists(path.join(destination, 'old-report.txt')));
    // An earlier version of report-march.txt, and old-report.txt deleted, as passes keep them.
    await writeFile(path.join(source, 'Letters', 'report-march.txt'), 'second draft, longer\n');
    await rm(path.join(source, 'old-report.txt'));
    await host.call('run_now', jobId);
    await eventually('the change and the deletion to reach the backup', async () =>
      (await readFile(path.join(destination, 'Letters', 'report-march.txt'), 'utf8')) === 'second draft, longer\n' &&
      !(await exists(path.join(destination, 'old-report.txt'))));
    browser = await launchBrowser();
    ({ page, seen } = await openPage(browser, host));
    await waitForText(page.locator('.job-name'), 'Papers');
    await page.locator('#nav button[data-screen="restore"]').click();
    await page.locator('.restore-view .entries').waitFor();
  });

  after(async () => {
    await browser?.close();
    const stopped = await host?.stop();
    await removeRoot(root);
    assert.deepEqual(stopped, { code: 0, signal: null }, host?.stderr);
  });

  async function find(query) {
    await page.getByLabel('Find a file by name').fill(query);
    await page.getByLabel('Find a file by name').press('Enter');
  }

  it('finds current files, an earlier version and a deleted file, a page at a time', async () => {
    const total = MANY + 2 + 1 + 1;
    await find('REPORT');
    await waitForText(page.locator('.restore-view .summary'), `${total} results for 'REPORT'.`);
    const rows = page.locator('.found .row');
    assert.equal(await rows.count(), 50);
    // Neither tab is the view now.
    assert.equal(await page.locator('.tabs button[aria-pressed="true"]').count(), 0);
    // The file changed last comes first.
    const march = rows.first();
    assert.equal(await march.locator('.entry-name').textContent(), 'report-march.txt');
    assert.equal(await march.locator('.badge').textContent(), 'Current copy');
    assert.equal(await march.locator('.path').textContent(), 'In Letters');
    await screenshot(page, 'find-results');
    await page.emulateMedia({ colorScheme: 'dark' });
    await screenshot(page, 'find-results-dark');
    await page.emulateMedia({ colorScheme: 'light' });

    await page.getByRole('button', { name: 'Show more' }).click();
    await eventually('the second page to be added', async () => (await rows.count()) === total);
    assert.equal(await page.getByRole('button', { name: 'Show more' }).count(), 0);
    // The file unchanged the longest is the last current copy.
    const april = rows.filter({ hasText: 'Report-April.txt' });
    assert.equal(await april.getAttribute('data-kind'), 'current');
    assert.equal(await rows.nth(total - 3).locator('.entry-name').textContent(), 'Report-April.txt');
    // Earlier versions after every current copy, deleted files last.
    const kinds = await rows.evaluateAll((items) => items.map((item) => item.dataset.kind));
    assert.deepEqual(kinds.slice(-2), ['version', 'deleted']);
    await page.locator('.found .row[data-kind="deleted"]').scrollIntoViewIfNeeded();
    await screenshot(page, 'find-more');
    assert.deepEqual(seen, { dialogs: [], errors: [] });
  });

  it('puts back a found earlier version and a found deleted file', async () => {
    const version = page.locator('.found .row[data-kind="version"]');
    assert.equal(await version.locator('.entry-name').textContent(), 'report-march.txt');
    await version.getByRole('button', { name: /^Restore the version of report-march\.txt from / }).click();
    await page.locator('.where').getByRole('button', { name: 'Restore', exact: true }).click();
    await page.locator('#confirm').getByRole('button', { name: 'Replace it' }).click();
    await waitForText(page.locator('#notice-text'),
      'report-march.txt has been put back. The version that was there has been kept in your file history.');
    assert.equal(await readFile(path.join(source, 'Letters', 'report-march.txt'), 'utf8'), 'first draft\n');

    const deleted = page.locator('.found .row[data-kind="deleted"]');
    assert.equal(await deleted.locator('.path').textContent(), 'In the top folder of Papers');
    await deleted.getByRole('button', { name: /^Restore the deleted old-report\.txt from / }).click();
    await page.locator('.where').getByRole('button', { name: 'Restore', exact: true }).click();
    await waitForText(page.locator('#notice-text'), 'old-report.txt has been put back.');
    assert.equal(await readFile(path.join(source, 'old-report.txt'), 'utf8'), 'keep me\n');
    assert.deepEqual(seen, { dialogs: [], errors: [] });
  });

  it('opens the versions of a found current file, and matches a whole name with wildcards', async () => {
    await find('garden.*');
    await waitForText(page.locator('.restore-view .summary'), "1 result for 'garden.*'.");
    const garden = page.locator('.found .row');
    assert.equal(await garden.locator('.path').textContent(), 'In plans');
    await garden.getByRole('button', { name: 'See the versions of garden.txt' }).click();
    await waitForText(page.locator('.restore-view h2'), 'Versions of garden.txt');
    assert.equal(await page.locator('.versions .row .badge').textContent(), 'Current copy');

    await find('arden');  // a part of the name, without wildcards
    await waitForText(page.locator('.restore-view .summary'), "1 result for 'arden'.");
    await find('arden*');  // with them, the whole name must match
    await waitForText(page.locator('.restore-view .empty'), "No files match 'arden*'.");
  });

  it('says so when nothing matches or there is nothing to look for', async () => {
    await find('no such file');
    await waitForText(page.locator('.restore-view .empty'), "No files match 'no such file'.");
    await screenshot(page, 'find-nothing');
    assert.equal(await page.locator('.found').count(), 0);

    await find('   ');
    await waitForText(page.locator('.restore-view .refusal'), "Type a file's name, or part of it, to look for.");

    // The tabs still lead back to browsing.
    await page.getByRole('button', { name: 'Browse the backup' }).click();
    await waitForText(page.locator('.pathbar [aria-current]'), 'Papers');
    assert.deepEqual(seen, { dialogs: [], errors: [] });
  });

  it('answers the page with paths it takes back, and a page past the end with no hits', async () => {
    const first = await host.call('find_files', jobId, 'report-0', 1);
    assert.equal(first.ok, true);
    assert.equal(first.total, 10);
    assert.deepEqual([first.page, first.pages], [1, 1]);
    const hit = first.hits.find((h) => h.name === 'report-03.txt');
    assert.deepEqual(
      { folder: hit.folder, rel_path: hit.rel_path, kind: hit.kind, version_id: hit.version_id, size: hit.size_text },
      { folder: 'many', rel_path: path.join('many', 'report-03.txt'), kind: 'current', version_id: '', size: '2 bytes' });
    const versions = await host.call('versions_of', jobId, hit.rel_path);
    assert.equal(versions.versions[0].is_current, true);

    const past = await host.call('find_files', jobId, 'report-0', 5);
    assert.deepEqual([past.ok, past.total, past.hits.length], [true, 10, 0]);
    const missing = await host.call('find_files', 'no-such-job', 'report', 1);
    assert.deepEqual(missing, { ok: false, error: 'That backup no longer exists.' });
  });
});
