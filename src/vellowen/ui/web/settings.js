// Settings: start at sign-in, the weekly update check (and a check on request), how much history
// every backup keeps and whether a full drive may take the oldest of it, the room each backup takes
// on its drive, where the log is; and the update notice, which home shows too.

import { h, fill, setText, uid, actionButton } from './dom.js';
import { BridgeError } from './bridge.js';

let view = null;

export function show(main, ctx) {
  const state = ctx.state();
  const s = state.settings;
  const startId = uid('start');
  const updatesId = uid('updates');
  const keepId = uid('keep');
  const daysId = uid('days');
  const staleId = uid('stale');
  const roomId = uid('room');

  const start = h('input', { type: 'checkbox', id: startId, checked: s.start_with_windows });
  const updates = h('input', { type: 'checkbox', id: updatesId, checked: s.check_for_updates });
  const keep = h('input', { type: 'number', id: keepId, min: 0, step: 1, required: true, inputmode: 'numeric', value: String(s.keep_versions) });
  const days = h('input', { type: 'number', id: daysId, min: 0, step: 1, required: true, inputmode: 'numeric', value: String(s.deleted_retention_days) });
  const stale = h('input', { type: 'number', id: staleId, min: 0, step: 1, required: true, inputmode: 'numeric', value: String(s.stale_after_days) });
  const room = h('input', { type: 'checkbox', id: roomId, checked: s.make_room_from_history });
  const checkResult = h('p', { class: 'check-result', 'aria-live': 'polite' });
  const notice = h('div', { class: 'update-slot' });
  const hasJobs = state.jobs.length > 0;

  const checkNow = actionButton('Check now', 'Checking…', async () => {
    setText(checkResult, '');
    const answer = await ctx.attempt(() => ctx.act('check_for_updates', true));
    if (!answer) return;
    if (answer.message) {
      setText(checkResult, answer.message);
    } else if (answer.available) {
      ctx.update = answer;
      setText(checkResult, '');
      update(ctx);
    } else if (answer.checked) {
      setText(checkResult, `You have the latest version (${state.version}).`);
    } else {
      setText(checkResult, "Couldn't check for updates right now. Try again later.");
    }
  });

  const save = actionButton('Save settings', 'Saving…', async () => {
    const settings = { start_with_windows: start.checked, check_for_updates: updates.checked };
    if (hasJobs) settings.make_room_from_history = room.checked;
    if (!stale.reportValidity()) return;
    settings.stale_after_days = Number(stale.value);
    if (hasJobs) {
      if (!keep.reportValidity() || !days.reportValidity()) return;
      settings.keep_versions = Number(keep.value);
      settings.deleted_retention_days = Number(days.value);
    }
    const answer = await saveAskingFirst(ctx, 'update_settings', [settings]);
    if (answer === null) {
      // Not confirmed: nothing was saved, and the history shows what is kept.
      keep.value = String(s.keep_versions);
      days.value = String(s.deleted_retention_days);
      return;
    }
    if (answer) ctx.notify('Settings saved.');
    await ctx.refresh();
  }, { class: 'primary' });

  main.append(
    h('h1', {}, 'Settings'),
    notice,
    h('fieldset', {},
      h('legend', {}, 'General'),
      h('div', { class: 'check' }, start, h('label', { for: startId }, `Start ${state.app_name} when I sign in`)),
      h('div', { class: 'check' }, updates, h('label', { for: updatesId }, 'Check for updates once a week')),
      h('div', { class: 'actions' }, checkNow),
      checkResult,
      h('div', { class: 'field' }, h('label', { for: staleId }, 'Warn me when a backup hasn\'t run for this many days (0: never)'), stale)),
    hasJobs && h('fieldset', {},
      h('legend', {}, 'History, for every backup'),
      h('div', { class: 'field' }, h('label', { for: keepId }, 'Earlier versions to keep of each file'), keep),
      h('div', { class: 'field' }, h('label', { for: daysId }, 'Days to keep files you delete'), days),
      h('div', { class: 'check' }, room, h('label', { for: roomId }, 'When the backup drive is full, remove the oldest history to make room'))),
    hasJobs && spaceUsed(ctx, state.jobs),
    h('section', { class: 'about', 'aria-label': 'About' },
      h('h2', {}, 'Log file'),
      h('p', {}, 'If something goes wrong, this file has the details:'),
      h('p', { class: 'path selectable' }, s.log_path),
      h('p', { class: 'version' }, `${state.app_name} ${state.version}`)),
    h('div', { class: 'actions finish' }, save),
  );
  view = { notice, shown: undefined };
  update(ctx);
}

// The room each backup takes on its drive: its backed-up files and its history. Figures come in
// one backup at a time, as each is measured (a large history takes a moment to add up), and a
// drive that isn't connected says so.
function spaceUsed(ctx, jobs) {
  const rows = jobs.map((job) => {
    const figures = h('dd', { class: 'space-figures', 'aria-live': 'polite' }, 'Measuring…');
    measure(ctx, job.id, figures);
    return [h('dt', {}, job.name), figures];
  });
  return h('section', { class: 'space-used', 'aria-label': 'Space used' },
    h('h2', {}, 'Space used on the backup drives'),
    h('dl', {}, ...rows.flat()));
}

async function measure(ctx, jobId, figures) {
  let answer;
  try {
    answer = await ctx.call('space_used', jobId);
  } catch {
    answer = null;
  }
  if (!figures.isConnected) return;
  if (!answer || answer.ok === false) {
    setText(figures, (answer && answer.error) || "Couldn't measure this backup right now.");
    return;
  }
  if (!answer.connected) {
    figures.classList.add('offline');
    setText(figures, answer.sentence);
    return;
  }
  fill(figures,
    h('span', {}, `Backed-up files: ${answer.mirror_text}`),
    h('span', {}, `History: ${answer.history_text} (${answer.history_detail})`),
    answer.free_text && h('span', {}, `Free on the drive: ${answer.free_text}`));
}

export function update(ctx) {
  if (!view || !view.notice.isConnected) return;
  if (view.shown === ctx.update) return;
  view.shown = ctx.update;
  fill(view.notice, ctx.update ? updateNotice(ctx) : null);
}

// The notice of a newer version, with "Download" and "Skip this version".
export function updateNotice(ctx) {
  const found = ctx.update;
  const download = actionButton('Download', 'Opening…', () =>
    ctx.attempt(() => ctx.act('open_download_page', found.url)), { class: 'primary' });
  const skip = actionButton('Skip this version', 'Skipping…', async () => {
    const answer = await ctx.attempt(() => ctx.act('skip_update', found.version));
    if (!answer) return;
    ctx.update = null;
    await ctx.refresh(); // takes the notice away wherever it is shown
    document.getElementById('main').focus({ preventScroll: true });
    ctx.notify(`You won't be reminded about version ${found.version} again.`);
  });
  return h('section', { class: 'update', 'aria-label': 'Update available' },
    h('h2', {}, found.headline),
    h('p', {}, found.detail),
    h('div', { class: 'actions' }, download, skip));
}

// Saves through an operation that may first answer with a question ({"ok": false, "confirm": …}:
// the change would remove stored copies). The question is asked in the page's dialog and the call
// made again, confirmed, only when the user agrees. Answers the operation's answer, null when the
// user said no, or undefined when it failed (its sentence is shown).
export async function saveAskingFirst(ctx, operation, args) {
  const first = await ctx.attempt(async () => {
    const answer = await ctx.call(operation, ...args);
    if (answer && answer.ok === false && !answer.confirm) {
      throw new BridgeError(answer.error || '', { reloaded: answer.reloaded === true });
    }
    return answer;
  });
  if (!first || first.ok !== false) return first;
  const { title, question, button } = first.confirm;
  if (!(await ctx.confirm(title, question, button))) return null;
  return ctx.attempt(() => ctx.act(operation, ...args, true));
}
