// What the page must hold to whatever the program hands it: names that look like markup stay
// text, script failures reach the activity list, refusals read exactly as the program wrote them,
// and inside the window the same page works over the script message handler.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import {
  Host, eventually, launchBrowser, openPage, removeRoot, screenshot, tempRoot, waitForText, writeTree,
} from './harness.mjs';

const HOSTILE_FILE = '<img src=x onerror=alert(1)>.txt';
const HOSTILE_JOB = '<b onmouseover=alert(2)>Bold</b>';

describe('the page and what the program hands it', () => {
  let root;
  let host;
  let browser;
  let jobId;

  before(async () => {
    root = await tempRoot();
    host = await Host.start(root);
    const source = path.join(root, 'source');
    await writeTree(source, { [HOSTILE_FILE]: 'not markup', 'plain.txt': 'plain' });
    await writeTree(path.join(root, 'photos'), { 'cat.jpg': 'meow' });
    jobId = (await host.call('add_job', HOSTILE_JOB, [source], path.join(root, 'backup'), [], {})).job_id;
    await host.call('add_job', 'Photos', [path.join(root, 'photos')], path.join(root, 'photo-backup'), [], {});
    await eventually('the first backup to finish', async () =>
      (await host.call('get_state')).jobs[0].tone === 'protected');
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await host?.stop();
    await removeRoot(root);
  });

  it('shows a file and a backup named like markup as text, and runs nothing', async () => {
    const { page, seen } = await openPage(browser, host);
    await waitForText(page.locator('.card .job-name'), HOSTILE_JOB);
    await page.locator('.card', { hasText: HOSTILE_JOB }).getByRole('button', { name: 'Restore files' }).click();
    await waitForText(page.locator('.entries .entry-name'), HOSTILE_FILE);
    await page.locator('.entries .entry', { hasText: HOSTILE_FILE }).hover();
    await page.locator('.entries .entry', { hasText: HOSTILE_FILE }).click();
    await waitForText(page.locator('.restore-view h2'), `Versions of ${HOSTILE_FILE}`);

    assert.equal(await page.locator('img, b').count(), 0);
    assert.deepEqual(seen, { dialogs: [], errors: [] });
  });

  it('shows a refusal exactly as the program words it', async () => {
    const { page } = await openPage(browser, host);
    await page.locator('.card', { hasText: 'Photos' }).getByRole('button', { name: 'Edit' }).click();
    const name = page.getByLabel('Name', { exact: true });
    await eventually('the job to load', async () => (await name.inputValue()) === 'Photos');
    await name.fill(HOSTILE_JOB.toUpperCase());
    await page.getByRole('button', { name: 'Save changes' }).click();
    await waitForText(page.locator('#notice-text'), `There's already a backup called '${HOSTILE_JOB.toUpperCase()}'.`);
    assert.equal((await host.config()).jobs[1].name, 'Photos');
  });

  it('reports a script error and a rejected promise to the activity list', async () => {
    const { page } = await openPage(browser, host);
    await page.locator('.card').first().waitFor();
    await page.evaluate(() => {
      setTimeout(() => {
        throw new Error('thrown on purpose 41');
      }, 0);
      Promise.reject(new Error('rejected on purpose 42'));
    });
    await page.locator('#nav button[data-screen="activity"]').click();
    const messages = page.locator('.event-message');
    await eventually('both failures to be listed', async () => {
      const texts = await messages.allTextContents();
      return texts.some((t) => t.startsWith('Window error: ') && t.includes('thrown on purpose 41'))
        && texts.some((t) => t.startsWith('Window error: ') && t.includes('rejected on purpose 42'));
    });
    await screenshot(page, 'activity-problems');
  });

  it('works on every screen under the security policy it is served with, which no page may frame', async () => {
    const { page, context, seen, response } = await openPage(browser, host, {
      initScript: () => {
        window.violations = [];
        document.addEventListener('securitypolicyviolation', (e) =>
          window.violations.push(`${e.effectiveDirective} ${e.blockedURI}`));
      },
    });
    const policy = response.headers()['content-security-policy'] || '';
    for (const directive of ["default-src 'self'", "frame-ancestors 'none'", "base-uri 'none'", "form-action 'none'"]) {
      assert.ok(policy.split(/;\s*/).includes(directive), `${directive} in: ${policy}`);
    }
    assert.ok(!/unsafe-inline|unsafe-eval/.test(policy), policy);
    assert.equal(response.headers()['x-content-type-options'], 'nosniff');
    assert.equal(response.headers()['referrer-policy'], 'no-referrer');

    await waitForText(page.locator('.card .job-name'), 'Photos');
    const screens = { restore: '.restore-view .entry', activity: '.event-message', settings: '.about .path', home: '.card' };
    for (const [screen, shown] of Object.entries(screens)) {
      await page.locator(`#nav button[data-screen="${screen}"]`).click();
      await page.locator(shown).first().waitFor({ state: 'attached' });
    }
    assert.deepEqual(await page.evaluate(() => window.violations), []);
    assert.deepEqual(seen, { dialogs: [], errors: [] });

    // The listener hears a violation: an inline script, refused and never run.
    const ran = await page.evaluate(() => new Promise((resolve) => {
      document.addEventListener('securitypolicyviolation', () => resolve(window.inlineRan === true), { once: true });
      const script = document.createElement('script');
      script.textContent = 'window.inlineRan = true;';
      document.head.append(script);
    }));
    assert.equal(ran, false);

    // Another page can't frame it (the page's own <meta> policy can't say this; the header does).
    const framing = await context.newPage();
    await framing.setContent(`<iframe src="${host.url}"></iframe>`);
    const frame = await eventually('the frame to settle', async () => framing.frames()[1]);
    await frame.waitForLoadState();
    assert.equal(await frame.locator('#app-name').count(), 0, 'the page loaded inside another page');
    await context.close();
  });

  // Stands in for the window host: takes each {id, method, params} message, runs it on the
  // development host, and answers either as the message's reply or through
  // window.vellowenResolve, later calls first.
  const windowHost = ({ token, style }) => {
    const queue = [];
    const messages = [];
    window.vellowenMessages = messages;
    const run = (message) => fetch(`/api/${message.method}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Vellowen-Token': token },
      body: JSON.stringify(message.params),
    }).then(async (response) => {
      const body = await response.json();
      return response.status === 200
        ? { id: message.id, ok: true, result: body }
        : { id: message.id, ok: false, error: body.error };
    });
    window.webkit = {
      messageHandlers: {
        vellowen: {
          postMessage(text) {
            const message = JSON.parse(text);
            messages.push(message);
            if (style === 'reply') return run(message).then((answer) => JSON.stringify(answer));
            queue.push(run(message));
            if (queue.length === 1) {
              setTimeout(async () => {
                const answers = await Promise.all(queue.splice(0));
                for (const answer of answers.reverse()) window.vellowenResolve(JSON.stringify(answer));
              }, 20);
            }
            return undefined;
          },
        },
      },
    };
  };

  for (const style of ['reply', 'resolve']) {
    it(`works inside the window through the script message handler (answers by ${style})`, async () => {
      const context = await browser.newContext({ viewport: { width: 760, height: 680 } });
      const page = await context.newPage();
      await page.addInitScript(windowHost, { token: host.token, style });
      // In the window there is no token in the address.
      await page.goto(host.base);
      await waitForText(page.locator('.card .job-name'), 'Photos');
      await page.locator('#nav button[data-screen="activity"]').click();
      await waitForText(page.locator('.event-message'), 'Now backing up Photos.');
      const messages = await page.evaluate(() => window.vellowenMessages);
      assert.ok(messages.some((m) => m.method === 'get_state' && Array.isArray(m.params) && m.params.length === 0));
      assert.ok(messages.some((m) => m.method === 'get_events' && m.params[0] === 60));
      const ids = messages.map((m) => m.id);
      assert.equal(new Set(ids).size, ids.length, 'every call has its own id');
      await context.close();
    });
  }
});
