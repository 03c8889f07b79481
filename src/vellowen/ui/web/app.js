// The window's page: start-up, the state poll, moving between screens, the notice bar and the
// confirmation dialog. Each screen lives in its own module and receives the context below.
//
// Nothing is pushed to the page: it asks for the whole state every POLL_MS and redraws what is on
// screen from it. Every sentence, size, time and tone word comes from the program and is shown as
// it came.

import { call, act, BridgeError, inWindow } from './bridge.js';
import { h, fill, setText } from './dom.js';
import * as home from './home.js';
import * as setup from './setup.js';
import * as restore from './restore.js';
import * as settings from './settings.js';
import * as activity from './activity.js';
import * as review from './review.js';
import * as problems from './problems.js';

const POLL_MS = 2500;
const SCREENS = { home, setup, edit: setup, restore, settings, activity, review, problems };

// ---- script failures go to the activity log ----

// A failure that repeats (in the poll, say) is reported a few times, not every 2.5 s for hours.
const REPEATS_REPORTED = 3;
const reported = new Map();

function reportError(text) {
  const times = (reported.get(text) || 0) + 1;
  reported.set(text, times);
  if (times > REPEATS_REPORTED) return;
  // A failed report is dropped: reporting it would only fail again.
  call('log_js_error', text).catch(() => {});
}

// The stack's frames without its first line, which repeats the message.
function frames(error) {
  const stack = error && typeof error.stack === 'string' ? error.stack : '';
  const lines = stack.split('\n');
  return lines.length > 1 ? `\n${lines.slice(1).join('\n')}` : '';
}

window.onerror = (message, source, line, column, error) => {
  const where = source ? ` (${source}:${line}:${column})` : '';
  reportError(`${message}${where}${frames(error)}`);
};
window.addEventListener('unhandledrejection', (event) => {
  const reason = event.reason;
  if (reason instanceof BridgeError) {
    notify(reason.message, 'error');
    return;
  }
  const text = reason instanceof Error ? `${reason.name}: ${reason.message}` : String(reason);
  reportError(`Unhandled rejection: ${text}${frames(reason)}`);
});

// ---- notice bar ----

const noticeBox = document.getElementById('notice');
const noticeText = document.getElementById('notice-text');
document.getElementById('notice-close').addEventListener('click', () => {
  noticeBox.hidden = true;
});

// Shows one sentence at the bottom of the window until it is dismissed or replaced.
export function notify(text, kind = 'info') {
  noticeBox.className = `notice notice-${kind}`;
  noticeText.setAttribute('role', kind === 'error' ? 'alert' : 'status');
  noticeText.textContent = '';
  // A fresh node makes screen readers announce a repeated sentence too.
  noticeText.append(document.createTextNode(text));
  noticeBox.hidden = false;
}

function hideNotice() {
  noticeBox.hidden = true;
}

// ---- confirmation ----

const confirmDialog = document.getElementById('confirm');

// Asks a yes/no question in the page's own dialog; answers true for the confirming button.
function confirm(title, text, okLabel) {
  setText(document.getElementById('confirm-title'), title);
  setText(document.getElementById('confirm-text'), text);
  setText(document.getElementById('confirm-ok'), okLabel);
  confirmDialog.returnValue = 'cancel';
  confirmDialog.showModal();
  document.getElementById('confirm-cancel').focus();
  return new Promise((resolve) => {
    confirmDialog.addEventListener('close', () => resolve(confirmDialog.returnValue === 'ok'), {
      once: true,
    });
  });
}

// ---- state and screens ----

const main = document.getElementById('main');
const nav = document.getElementById('nav');
let state = null;
let current = null; // {name, module, arg}
let offline = false;

const ctx = {
  call,
  act,
  notify,
  hideNotice,
  confirm,
  state: () => state,
  go,
  refresh,
  // Runs an action; its failure sentence goes to the notice bar. Answers the action's answer, or
  // undefined when it failed.
  async attempt(work) {
    try {
      return await work();
    } catch (error) {
      if (error instanceof BridgeError) {
        notify(error.message, 'error');
        if (error.reloaded) await showReloaded();
        return undefined;
      }
      throw error;
    }
  },
};

// After an edit refused because the settings were changed elsewhere, the program holds those
// settings: the state is read again, and a screen showing stored values (settings, a backup being
// edited) is drawn again from them. A new backup being set up keeps the user's choices.
async function showReloaded() {
  await refresh();
  if (current && (current.shown === 'settings' || current.shown === 'edit')) go(current.name, current.arg);
}

function screenFor(name) {
  if (name === 'home' && state && state.first_run) return 'setup';
  if (name === 'restore' && state && state.jobs.length === 0) return 'setup';
  return name;
}

// Shows a screen. arg is the screen's own (a job id for edit and restore, the mode for setup).
// Before the first state has come the choice is kept and shown once it has.
let wanted = { name: 'home' };
function go(name, arg) {
  if (!state) {
    wanted = { name, arg };
    return;
  }
  const shown = screenFor(name);
  const module = SCREENS[shown];
  current = { name, shown, module, arg: shown === name ? arg : undefined };
  for (const button of nav.querySelectorAll('button')) {
    const here = button.dataset.screen === name || (button.dataset.screen === 'home' && shown === 'setup' && name === 'home');
    if (here) button.setAttribute('aria-current', 'page');
    else button.removeAttribute('aria-current');
  }
  fill(main);
  window.scrollTo(0, 0);
  main.className = `screen-${shown}`;
  module.show(main, ctx, { mode: shown === name ? shown : 'first', arg: current.arg });
  updateNav();
  // Keyboard users start at the top of the new screen rather than on a control that is gone.
  main.focus({ preventScroll: true });
}

function updateNav() {
  const restoreButton = nav.querySelector('[data-screen="restore"]');
  restoreButton.hidden = !state || state.jobs.length === 0;
}

for (const button of nav.querySelectorAll('button')) {
  button.addEventListener('click', () => {
    hideNotice(); // a message about the screen being left
    go(button.dataset.screen);
  });
}

// Reads the state once and redraws what the current screen shows of it.
async function refresh() {
  let fresh;
  try {
    fresh = await call('get_state');
  } catch (error) {
    if (!(error instanceof BridgeError)) throw error;
    if (!offline) notify(error.message, 'error');
    offline = true;
    return;
  }
  if (offline) {
    offline = false;
    hideNotice();
  }
  const before = state;
  state = fresh;
  setText(document.getElementById('app-name'), state.app_name);
  document.title = state.app_name;
  updateNav();
  if (!current) return;
  // The home screen turns into set-up when the last job goes, and back once one exists.
  if (current.name === 'home' && screenFor('home') !== current.shown) {
    go('home');
  } else if (current.module.update) {
    current.module.update(ctx, before);
  }
}

async function pollForever() {
  try {
    await refresh();
  } finally {
    setTimeout(pollForever, POLL_MS);
  }
}

// The update notice: what check_for_updates answered when it found a newer version, until the user
// downloads or skips it.
ctx.update = null;

async function start() {
  await call('log_startup', `window page: script started (${inWindow ? 'window' : 'browser'})`).catch(() => {});
  await refresh();
  if (!state) {
    fill(main, h('p', { class: 'loading' }, 'Waiting for Vellowen…'));
  } else {
    go(wanted.name, wanted.arg);
    await call('log_startup', `window page: first screen shown (${state.jobs.length} backups)`).catch(() => {});
  }
  setTimeout(pollForever, POLL_MS);
  try {
    const answer = await call('check_for_updates');
    if (answer && answer.available) {
      ctx.update = answer;
      if (current && current.module.update) current.module.update(ctx, state);
    }
    await call('log_startup', 'window page: update check answered');
  } catch (error) {
    if (!(error instanceof BridgeError)) throw error;
  }
  if (!current) {
    // The first state never came; the poll keeps asking and shows home once it does.
    const waitForState = setInterval(() => {
      if (state) {
        clearInterval(waitForState);
        go(wanted.name, wanted.arg);
      }
    }, POLL_MS);
  }
}

start();
