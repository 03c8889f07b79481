// What the browser tests share: a development host on a temp home, Debian's chromium driven by
// Playwright, direct bridge calls for setting the scene, and the screenshots kept under the build
// folder.
//
// Waits poll for at most WAIT_MS. The limit only keeps a broken build from hanging the suite; no
// test asserts how long anything took.

import { spawn } from 'node:child_process';
import { mkdtemp, mkdir, readFile, rm, writeFile, access } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

export const WAIT_MS = 60_000;

const DEVHOST = process.env.VELLOWEN_DEVHOST;
const CHROMIUM = process.env.VELLOWEN_CHROMIUM || '/usr/bin/chromium';
const SHOTS = process.env.VELLOWEN_SCREENSHOTS;

// A temp folder for one test file, removed by cleanup().
export async function tempRoot() {
  return mkdtemp(path.join(tmpdir(), 'vellowen-browser-'));
}

export async function writeTree(root, files) {
  for (const [rel, content] of Object.entries(files)) {
    const full = path.join(root, rel);
    await mkdir(path.dirname(full), { recursive: true });
    await writeFile(full, content);
  }
}

export async function exists(file) {
  try {
    await access(file);
    return true;
  } catch {
    return false;
  }
}

// Polls check() until it answers something truthy; fails with the description after WAIT_MS.
export async function eventually(description, check) {
  const end = Date.now() + WAIT_MS;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`never happened: ${description}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// The development host on a home folder of its own below root: every application folder lives
// there, the pickers answer what the test last set with pick() (--pick-answers), and what would
// be opened in a file manager or a browser is recorded instead (--record-opens, read by opened()).
// With plainHttpUpdates the update check also fetches a test's manifest over plain http
// (--plain-http-updates): a server on loopback has no certificate to show. A launcher (a command
// and its arguments, such as setpriv's) runs the host through it, as another user.
export class Host {
  static async start(root, { config, plainHttpUpdates = false, copyStepDelay = 0, launcher = [] } = {}) {
    const home = path.join(root, 'home');
    await mkdir(home, { recursive: true });
    const host = new Host(root, home);
    host.plainHttpUpdates = plainHttpUpdates;
    host.copyStepDelay = copyStepDelay;
    host.launcher = launcher;
    if (config) {
      await mkdir(path.dirname(host.configFile), { recursive: true });
      await writeFile(host.configFile, JSON.stringify(config, null, 2));
    }
    await host.launch();
    return host;
  }

  constructor(root, home) {
    this.root = root;
    this.home = home;
    this.configFile = path.join(home, 'roaming', 'Vellowen', 'config.json');
    this.picksFile = path.join(root, 'picks.json');
    this.opensFile = path.join(root, 'opened.jsonl');
    this.stderr = '';
  }

  env() {
    const env = { ...process.env };
    delete env.XDG_CONFIG_HOME;
    delete env.XDG_STATE_HOME;
    return {
      ...env,
      HOME: this.home,
      APPDATA: path.join(this.home, 'roaming'),
      LOCALAPPDATA: path.join(this.home, 'local'),
    };
  }

  async launch() {
    if (!DEVHOST) throw new Error('VELLOWEN_DEVHOST is not set; run the tests through tests/browser/run');
    await this.pick({});
    const args = ['--port', '0', '--pick-answers', this.picksFile, '--record-opens', this.opensFile];
    if (this.plainHttpUpdates) args.push('--plain-http-updates');
    // Each step of a pass's copies waits this many milliseconds (--copy-step-delay), so a test
    // can watch a pass under way.
    if (this.copyStepDelay) args.push('--copy-step-delay', String(this.copyStepDelay));
    const [command, ...before] = [...(this.launcher || []), DEVHOST];
    this.child = spawn(command, [...before, ...args], { env: this.env(), stdio: ['ignore', 'pipe', 'pipe'] });
    this.child.stderr.on('data', (chunk) => {
      this.stderr += chunk;
    });
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
    const lines = createInterface({ input: this.child.stdout });
    const first = await new Promise((resolve, reject) => {
      lines.once('line', resolve);
      this.exited.then(({ code }) => reject(new Error(`vellowen-devhost ended (${code}) before listening:\n${this.stderr}`)));
    });
    const match = /^listening (http:\/\/127\.0\.0\.1:(\d+)\/)#token=([0-9a-f]{32})$/.exec(first);
    if (!match) throw new Error(`unexpected first line from vellowen-devhost: ${first}`);
    this.url = first.slice('listening '.length);
    this.base = match[1];
    this.token = match[3];
  }

  // What the next folder and file pickers answer: {folder: path or null, files: [paths]}.
  async pick({ folder = null, files = [] }) {
    await writeFile(this.picksFile, JSON.stringify({ folder, files }));
  }

  // Calls a bridge operation directly, as the page would.
  async call(operation, ...args) {
    const response = await fetch(`${this.base}api/${operation}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Vellowen-Token': this.token },
      body: JSON.stringify(args),
    });
    const body = await response.json();
    if (response.status !== 200) throw new Error(`${operation}: ${response.status} ${JSON.stringify(body)}`);
    return body;
  }

  // What the host was asked to open so far: [{folder: path} or {address: url}, …].
  async opened() {
    if (!(await exists(this.opensFile))) return [];
    const text = await readFile(this.opensFile, 'utf8');
    return text.split('\n').filter(Boolean).map((line) => JSON.parse(line));
  }

  async config() {
    return JSON.parse(await readFile(this.configFile, 'utf8'));
  }

  // Stops the host as the application is stopped and answers its exit status.
  async stop() {
    if (!this.child) return null;
    this.child.kill('SIGTERM');
    const result = await this.exited;
    this.child = null;
    return result;
  }
}

// One chromium for a test file.
export async function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true });
}

// A page on the host's address at 760 × 680 that records every dialog (and dismisses it) and every
// uncaught script error; with the answer that brought the page.
export async function openPage(browser, host, { colorScheme = 'light', initScript } = {}) {
  const context = await browser.newContext({ viewport: { width: 760, height: 680 }, colorScheme });
  const page = await context.newPage();
  page.setDefaultTimeout(WAIT_MS);
  const seen = { dialogs: [], errors: [] };
  page.on('dialog', (dialog) => {
    seen.dialogs.push(dialog.message());
    dialog.dismiss().catch(() => {});
  });
  page.on('pageerror', (error) => seen.errors.push(error.message));
  if (initScript) await page.addInitScript(initScript);
  const response = await page.goto(host.url);
  return { page, context, seen, response };
}

// Waits until the element's whole text is exactly `text`.
export async function waitForText(locator, text) {
  await eventually(`${locator} to read ${JSON.stringify(text)}`, async () =>
    (await locator.allTextContents()).some((t) => t === text));
}

// Keeps the screen as the user sees it at 760 × 680 and at 520 × 520 (name-760x680.png, …); with
// `show`, a locator scrolled into view at each size first.
export async function screenshot(page, name, { show } = {}) {
  if (!SHOTS) return;
  await mkdir(SHOTS, { recursive: true });
  const before = page.viewportSize();
  for (const [width, height] of [[760, 680], [520, 520]]) {
    await page.setViewportSize({ width, height });
    if (show) await show.evaluate((el) => el.scrollIntoView({ block: 'center' }));
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    await page.screenshot({ path: path.join(SHOTS, `${name}-${width}x${height}.png`), animations: 'disabled', caret: 'initial' });
  }
  await page.setViewportSize(before);
}

// Presses Tab until the focused element matches the selector; fails when focus wraps around.
export async function tabTo(page, selector, { shift = false } = {}) {
  for (let i = 0; i < 80; i++) {
    await page.keyboard.press(shift ? 'Shift+Tab' : 'Tab');
    if (await page.evaluate((s) => document.activeElement?.matches(s) ?? false, selector)) return;
  }
  throw new Error(`Tab never reached ${selector}`);
}

export async function removeRoot(root) {
  await rm(root, { recursive: true, force: true });
}
