// The Windows program itself, under wine, driven by a real browser: started with no arguments as a
// double click starts it, it serves its window on 127.0.0.1 (recorded instead of opening a browser
// here), a first backup is set up in that window until the banner says the files are backed up,
// a second start ends at once and shows the first copy's window again, the loopback server refuses
// what does not come from the window, and Quit in the tray ends the program with its database
// checkpointed.
//
//   VELLOWEN_WINDOWS_BUILD  the windows preset's build folder (vellowen.exe, tests/send_command.exe and
//                           the wine prefix "wine" that the Windows tests used)
// wine needs a display: run under xvfb-run.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { cp, readdir, readFile, rm, stat, writeFile } from 'node:fs/promises';
import net from 'node:net';
import path from 'node:path';
import {
  eventually, exists, launchBrowser, openPage, removeRoot, screenshot, tempRoot, waitForText, writeTree,
} from '../harness.mjs';

const BUILD = process.env.VELLOWEN_WINDOWS_BUILD;
const TRAY_WINDOW_CLASS = 'Vellowen.TrayWindow';
const QUIT_COMMAND = '1004';

// The path as the Windows program sees it (wine shows the host's / as drive Z:).
const windowsPath = (p) => `Z:${p.replaceAll('/', '\\')}`;

// A wine prefix of the test's own, copied from the build's: the program's folders in its user
// profile start empty, and nothing of this test stays behind in the build's prefix.
async function ownPrefix(root) {
  const prefix = path.join(root, 'wine');
  await cp(path.join(BUILD, 'wine'), prefix, { recursive: true, verbatimSymlinks: true });
  const users = path.join(prefix, 'drive_c', 'users');
  for (const user of await readdir(users)) {
    for (const folder of ['Roaming', 'Local']) {
      await rm(path.join(users, user, 'AppData', folder, 'Vellowen'), { recursive: true, force: true });
    }
  }
  return prefix;
}

function wine(prefix, args, output) {
  const child = spawn('wine', args, {
    env: { ...process.env, WINEPREFIX: prefix, WINEDEBUG: '-all', WINEDLLOVERRIDES: 'mscoree,mshtml=', WINEARCH: 'win64' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  child.stdout.on('data', (chunk) => { output.text += chunk; });
  child.stderr.on('data', (chunk) => { output.text += chunk; });
  return { child, exited: new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal }))) };
}

async function lines(file) {
  if (!(await exists(file))) return [];
  return (await readFile(file, 'utf8')).split('\n').filter(Boolean).map((line) => JSON.parse(line));
}

// One request written byte for byte (headers a browser's fetch would not let a page set, and no
// length or body where the case says so); answers the status and the headers, lower-cased.
function request(base, { method = 'POST', target = '/api/get_state', headers = {}, body = '' } = {}) {
  const url = new URL(base);
  return new Promise((resolve, reject) => {
    const socket = net.connect(Number(url.port), url.hostname);
    let answer = '';
    socket.setEncoding('latin1');
    socket.on('connect', () => {
      const head = Object.entries(headers).map(([k, v]) => `${k}: ${v}\r\n`).join('');
      socket.write(`${method} ${target} HTTP/1.1\r\n${head}Connection: close\r\n\r\n${body}`);
    });
    socket.on('data', (chunk) => {
      answer += chunk;
      const end = answer.indexOf('\r\n\r\n');
      if (end < 0) return;
      const [status, ...fields] = answer.slice(0, end).split('\r\n');
      socket.destroy();
      resolve({
        status: Number(status.split(' ')[1]),
        headers: Object.fromEntries(fields.map((f) => [f.slice(0, f.indexOf(':')).toLowerCase(), f.slice(f.indexOf(':') + 1).trim()])),
      });
    });
    socket.on('error', reject);
  });
}

describe('the Windows program under wine, in a real browser', { skip: !BUILD && 'VELLOWEN_WINDOWS_BUILD is not set' }, () => {
  let root;
  let prefix;
  let program;
  const output = { text: '' };
  let windowFile;
  let picksFile;
  let address;
  let browser;
  let page;
  let source;
  let destination;
  let localData;

  before(async () => {
    root = await tempRoot();
    prefix = await ownPrefix(root);
    source = path.join(root, 'Documents');
    destination = path.join(root, 'backup-drive', 'Backup');
    await writeTree(source, { 'report.txt': 'first draft\n', 'notes/todo.txt': 'water the plants\n' });
    windowFile = path.join(root, 'window.jsonl');
    picksFile = path.join(root, 'picks.json');
    await writeFile(picksFile, '{}');
    const exe = path.join(BUILD, 'vellowen.exe');
    program = wine(prefix, [exe, 'tray', '--record-window', windowsPath(windowFile), '--pick-answers',
      windowsPath(picksFile), '--record-opens', windowsPath(path.join(root, 'opened.jsonl'))], output);
    const [first] = await eventually('the program to show its window', async () => {
      const shown = await lines(windowFile);
      if (!shown.length && program.child.exitCode !== null) throw new Error(`vellowen.exe ended:\n${output.text}`);
      return shown.length ? shown : null;
    });
    address = first.window;
    assert.match(address, /^http:\/\/127\.0\.0\.1:\d+\/#token=[0-9a-f]{32}$/);
    const users = path.join(prefix, 'drive_c', 'users');
    localData = path.join(users, (await readdir(users)).find((u) => u !== 'Public'), 'AppData', 'Local', 'Vellowen');
    browser = await launchBrowser();
    ({ page } = await openPage(browser, { url: address }));
  });

  after(async () => {
    await browser?.close();
    if (program?.child.exitCode === null) program.child.kill('SIGKILL');
    if (prefix) {
      await new Promise((resolve) =>
        spawn('wineserver', ['-k'], { env: { ...process.env, WINEPREFIX: prefix } }).on('exit', resolve));
    }
    await removeRoot(root);
  });

  it('sets up a first backup in its window until the banner says the files are backed up', async () => {
    await writeFile(picksFile, JSON.stringify({ folder: windowsPath(source) }));
    await page.getByRole('button', { name: 'Choose a folder', exact: true }).first().click();
    await page.locator('.choice', { hasText: windowsPath(source) }).waitFor();

    await writeFile(picksFile, JSON.stringify({ folder: windowsPath(destination) }));
    await page.getByRole('button', { name: 'Choose a folder to save the backup in' }).click();
    const chosen = page.locator('.destinations input[type="radio"]:checked');
    await eventually('the chosen folder to be the destination', async () =>
      (await chosen.count()) === 1 && (await chosen.inputValue()) === windowsPath(destination));
    await screenshot(page, 'windows-first-run');

    await page.getByRole('button', { name: 'Start backing up' }).click();
    await waitForText(page.locator('.banner-headline'), 'Your files are backed up');
    assert.equal(await readFile(path.join(destination, 'report.txt'), 'utf8'), 'first draft\n');
    assert.equal(await readFile(path.join(destination, 'notes', 'todo.txt'), 'utf8'), 'water the plants\n');
    await screenshot(page, 'windows-home');
  });

  it('refuses requests that do not come from its window, before reading them', async () => {
    const { host, origin } = new URL(address);
    const token = new URL(address).hash.slice('#token='.length);
    const json = { 'Content-Type': 'application/json', Host: host };
    const cases = [
      ['no token', { headers: { ...json, 'Content-Length': '2' }, body: '[]' }, 403],
      // Answered without waiting for the 1000 bytes promised: the headers alone decide.
      ['a wrong token, before its body', { headers: { ...json, 'X-Vellowen-Token': '0'.repeat(32), 'Content-Length': '1000' } }, 403],
      ['a wrong token', { headers: { ...json, 'X-Vellowen-Token': '0'.repeat(32), 'Content-Length': '2' }, body: '[]' }, 403],
      ['another Host', { headers: { ...json, Host: `evil.example:${new URL(address).port}`, 'X-Vellowen-Token': token, 'Content-Length': '2' }, body: '[]' }, 403],
      ['another Origin', { headers: { ...json, Origin: 'http://evil.example', 'X-Vellowen-Token': token, 'Content-Length': '2' }, body: '[]' }, 403],
      ['a chunked body', { headers: { ...json, 'X-Vellowen-Token': token, 'Transfer-Encoding': 'chunked' }, body: '2\r\n[]\r\n0\r\n\r\n' }, 411],
      ['no length', { headers: { ...json, 'X-Vellowen-Token': token } }, 411],
      ['a body over 1 MiB', { headers: { ...json, 'X-Vellowen-Token': token, 'Content-Length': String(2 * 1024 * 1024) } }, 413],
    ];
    for (const [what, options, status] of cases) {
      const answer = await request(origin, options);
      assert.equal(answer.status, status, what);
      assert.equal(answer.headers['access-control-allow-origin'], undefined, what);
    }
    const ok = await request(origin, { headers: { ...json, 'X-Vellowen-Token': token, 'Content-Length': '2' }, body: '[]' });
    assert.equal(ok.status, 200);
    const pageAnswer = await request(origin, { method: 'GET', target: '/', headers: { Host: host } });
    assert.match(pageAnswer.headers['content-security-policy'] ?? '', /default-src 'self'/);
  });

  it('shows the first copy\'s window again when started a second time, and the second copy ends with 0', async () => {
    const second = wine(prefix, [path.join(BUILD, 'vellowen.exe')], { text: '' });
    assert.deepEqual(await second.exited, { code: 0, signal: null });
    await eventually('a second window opening', async () => (await lines(windowFile)).length === 2);
  });

  it('ends with 0 and a checkpointed database when Quit is chosen in the tray', async () => {
    const send = wine(prefix, [path.join(BUILD, 'tests', 'send_command.exe'), TRAY_WINDOW_CLASS, QUIT_COMMAND], { text: '' });
    assert.equal((await send.exited).code, 0, 'the tray window was found');
    assert.deepEqual(await program.exited, { code: 0, signal: null }, output.text);
    const wal = path.join(localData, 'state.db-wal');
    if (await exists(wal)) assert.equal((await stat(wal)).size, 0, 'the log was checkpointed into the database');
    assert.ok(await exists(path.join(localData, 'state.db')));
  });

  it('starts again from its sign-in entry, with its backup', async () => {
    const query = { text: '' };
    const reg = wine(prefix, ['reg', 'query', 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run', '/v', 'Vellowen'], query);
    await reg.exited;
    const entry = /Vellowen\s+REG_SZ\s+"([^"]+)" tray\s*$/m.exec(query.text);
    assert.ok(entry, `the Run value: ${query.text}`);
    assert.match(entry[1], /\\vellowen\.exe$/i, 'the windowed program starts at sign-in');
    const again = wine(prefix, [entry[1], 'tray', '--record-window', windowsPath(windowFile)], { text: '' });
    await eventually('the window to open', async () => (await lines(windowFile)).length === 3);
    const [, , third] = await lines(windowFile);
    ({ page } = await openPage(browser, { url: third.window }));
    await waitForText(page.locator('.card .job-name'), 'Documents');
    const send = wine(prefix, [path.join(BUILD, 'tests', 'send_command.exe'), TRAY_WINDOW_CLASS, QUIT_COMMAND], { text: '' });
    assert.equal((await send.exited).code, 0);
    assert.deepEqual(await again.exited, { code: 0, signal: null });
  });
});
