// The card says when its backup copies were last all read back and what was found; "Verify now"
// checks them on the spot, and a byte flipped on the backup drive is found and put right.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { open, readFile, stat, utimes } from 'node:fs/promises';
import path from 'node:path';
import {
  Host, eventually, launchBrowser, openPage, removeRoot, screenshot, tempRoot, waitForText, writeTree,
} from './harness.mjs';

// Flips one byte of a file in place and puts its times back, as a failing drive would.
async function flipByte(file, at = 2) {
  const { atime, mtime } = await stat(file);
  const handle = await open(file, 'r+');
  const one = Buffer.alloc(1);
  await handle.read(one, 0, 1, at);
  one[0] ^= 0x20;
  await handle.write(one, 0, 1, at);
  await handle.close();
  await utimes(file, atime, mtime);
}

describe('verifying the backup copies', () => {
  let root;
  let host;
  let browser;
  let page;
  let seen;
  let destination;

  before(async () => {
    root = await tempRoot();
    host = await Host.start(root);
    const source = path.join(root, 'source');
    destination = path.join(root, 'backup');
    await writeTree(source, { 'report.docx': 'the quarterly report', 'notes.txt': 'notes' });
    const added = await host.call('add_job', 'Papers', [source], destination, [], {});
    assert.equal(added.ok, true, JSON.stringify(added));
    browser = await launchBrowser();
    ({ page, seen } = await openPage(browser, host));
  });

  after(async () => {
    await browser?.close();
    const stopped = await host?.stop();
    await removeRoot(root);
    assert.deepEqual(stopped, { code: 0, signal: null }, host?.stderr);
  });

  it('finds a damaged copy with "Verify now", puts it right and says so on the card', async () => {
    const card = page.locator('.card');
    await waitForText(card.locator('.job-detail'), 'Everything is backed up.');
    await waitForText(card.locator('.job-verification'), 'Not fully verified yet.');
    const mirror = path.join(destination, 'report.docx');
    await flipByte(mirror);

    await card.getByRole('button', { name: 'Verify the backup copies of Papers now' }).click();
    await waitForText(card.locator('.job-verification'),
      'Last fully verified just now; 1 damaged copy was found and copied again in the last 30 days.');
    assert.equal(await readFile(mirror, 'utf8'), 'the quarterly report');
    const events = await host.call('get_events', 50);
    const messages = JSON.stringify(events);
    assert.ok(messages.includes(
      "The backup copy of 'report.docx' was damaged on the backup drive and has been copied again."), messages);
    await screenshot(page, 'verify-card');
    assert.deepEqual(seen.errors, []);
  });

  it('starts a verification from the bridge, and refuses a backup that does not exist', async () => {
    const jobs = (await host.call('get_state')).jobs;
    const first = await host.call('verify_now', jobs[0].id);
    assert.equal(first.ok, true);
    assert.equal(typeof first.started, 'boolean');
    const missing = await host.call('verify_now', 'no-such-job');
    assert.deepEqual(missing, { ok: false, error: 'That backup no longer exists.' });
    await eventually('the verification to end', async () =>
      !(await host.call('get_state')).jobs[0].verification.running);
  });
});
