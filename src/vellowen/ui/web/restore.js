// Restore: browse a job's backup folder by folder, list a file's versions newest first and put
// one back, or put back a file that was deleted at the source. Relative paths travel back to the
// program exactly as it sent them; the page never builds or splits one.

import { BridgeError } from './bridge.js';
import { h, fill, uid, actionButton } from './dom.js';
import { chooseWhere, followRestore } from './restore_where.js';
import { findBox } from './find.js';

export function show(main, ctx, { arg }) {
  const jobs = ctx.state().jobs;
  const job = jobs.find((j) => j.id === arg) || jobs[0];
  const screen = {
    ctx,
    jobId: job.id,
    jobName: job.name,
    trail: [], // folders entered below the top: [{name, rel_path}]
    region: h('section', { class: 'restore-view', 'aria-live': 'polite' }),
  };

  main.append(h('h1', {}, 'Restore files'));
  if (jobs.length > 1) {
    const selectId = uid('job');
    const select = h('select', { id: selectId, onchange: () => {
      const chosen = ctx.state().jobs.find((j) => j.id === select.value);
      if (!chosen) return;
      screen.jobId = chosen.id;
      screen.jobName = chosen.name;
      screen.trail = [];
      browse(screen);
    } }, jobs.map((j) => h('option', { value: j.id }, j.name)));
    select.value = job.id;
    main.append(h('div', { class: 'field' }, h('label', { for: selectId }, 'Backup'), select));
  }

  const browseTab = h('button', { type: 'button', 'aria-pressed': 'true', onclick: () => {
    ctx.hideNotice();
    screen.trail = [];
    browse(screen);
  } }, 'Browse the backup');
  const deletedTab = h('button', { type: 'button', 'aria-pressed': 'false', onclick: () => {
    ctx.hideNotice();
    deleted(screen);
  } }, 'Deleted files');
  screen.tabs = { browseTab, deletedTab };
  main.append(findBox(screen));
  main.append(h('div', { class: 'tabs', role: 'group', 'aria-label': 'What to restore' }, browseTab, deletedTab), screen.region);
  browse(screen);
}

function pressed(screen, which) {
  screen.tabs.browseTab.setAttribute('aria-pressed', String(which === 'browse'));
  screen.tabs.deletedTab.setAttribute('aria-pressed', String(which === 'deleted'));
}

// The path bar: the job's top folder, then each folder entered; every step but the last is a
// button that goes back to it.
function pathBar(screen, extra) {
  const steps = [{ name: screen.jobName, depth: 0 }, ...screen.trail.map((step, i) => ({ name: step.name, depth: i + 1 }))];
  const items = steps.map((step, i) => {
    const last = i === steps.length - 1 && !extra;
    return h('li', {}, last
      ? h('span', { 'aria-current': 'location' }, step.name)
      : h('button', { type: 'button', class: 'link', onclick: () => {
        screen.trail = screen.trail.slice(0, step.depth);
        browse(screen);
      } }, step.name));
  });
  if (extra) items.push(h('li', {}, h('span', { 'aria-current': 'location' }, extra)));
  return h('nav', { class: 'pathbar', 'aria-label': 'Folder path' }, h('ol', {}, items));
}

function focusFirst(region) {
  const target = region.querySelector('.entries button, .empty, .refusal');
  if (target) {
    if (!target.matches('button')) target.setAttribute('tabindex', '-1');
    target.focus();
  }
}

// Runs one listing operation with the view marked busy. A refusal takes the view's place, under
// what header() gives, and answers null; so does an answer that a later listing overtook.
export async function ask(screen, header, operation, ...args) {
  const { ctx, region } = screen;
  const mine = (screen.listing = (screen.listing || 0) + 1);
  region.setAttribute('aria-busy', 'true');
  try {
    const answer = await ctx.act(operation, ...args);
    return mine === screen.listing ? answer : null;
  } catch (error) {
    if (!(error instanceof BridgeError)) throw error;
    if (mine === screen.listing) fill(region, header(), h('p', { class: 'refusal' }, error.message));
    return null;
  } finally {
    if (mine === screen.listing) region.removeAttribute('aria-busy');
  }
}

async function browse(screen) {
  const { region } = screen;
  pressed(screen, 'browse');
  const relDir = screen.trail.length ? screen.trail[screen.trail.length - 1].rel_path : '';
  const answer = await ask(screen, () => [pathBar(screen)], 'browse_backup', screen.jobId, relDir);
  if (!answer) return;
  const rows = answer.entries.map((entry) => {
    const open = entry.is_folder
      ? () => {
        screen.trail.push({ name: entry.name, rel_path: entry.rel_path });
        browse(screen).then(() => focusFirst(region));
      }
      : () => versions(screen, entry).then(() => focusFirst(region));
    return h('li', {},
      h('button', { type: 'button', class: 'entry', 'data-kind': entry.is_folder ? 'folder' : 'file', onclick: open },
        h('span', { class: 'entry-name' }, entry.name),
        h('span', { class: 'entry-meta' }, entry.is_folder ? 'Folder' : entry.size_text),
        h('span', { class: 'entry-meta' }, entry.when)));
  });
  const here = screen.trail.length ? screen.trail[screen.trail.length - 1] : null;
  const panel = h('div', { class: 'folder-restore' });
  const folderButton = here && rows.length && h('button', { type: 'button', onclick: () => restoreFolder(screen, here, panel) },
    `Restore ${here.name}…`);
  fill(region, pathBar(screen),
    folderButton && h('div', { class: 'folder-actions' }, folderButton),
    panel,
    rows.length ? h('ul', { class: 'entries' }, rows) : h('p', { class: 'empty' }, 'This folder is empty.'),
    h('p', { class: 'hint' }, 'Choose a file to see its versions.'));
}

// The whole folder as the backup holds it now, file by file, where the user chooses.
function restoreFolder(screen, folder, panel) {
  const { ctx } = screen;
  chooseWhere(ctx, screen.jobId, panel, { name: folder.name, rel_path: folder.rel_path, folder: true }, {
    restore: (where) => ctx.attempt(() => ctx.act('restore_folder', screen.jobId, folder.rel_path, where)),
    done: async (answer) => {
      const final = await followRestore(ctx, panel, answer.task);
      if (!final) return;
      fill(panel);
      ctx.notify(final.message);
    },
    close: () => fill(panel),
  });
}

export async function versions(screen, file) {
  const { ctx, region } = screen;
  const answer = await ask(screen, () => [pathBar(screen, file.name)], 'versions_of', screen.jobId, file.rel_path);
  if (!answer) return;
  const rows = answer.versions.map((version) => {
    const shown = h('div', { class: 'preview', hidden: true });
    const label = version.is_current ? 'the current copy' : `the version from ${version.when}`;
    const where = h('div', { class: 'where-panel' });
    const toggle = actionButton('Preview', 'Opening…', async (button) => {
      if (!shown.hidden) {
        shown.hidden = true;
        button.setAttribute('aria-expanded', 'false');
        button.textContent = 'Preview';
        return;
      }
      const seen = await ctx.attempt(() =>
        ctx.act('preview_version', screen.jobId, file.rel_path, version.version_id));
      if (!seen) return;
      fill(shown, previewOf(seen, answer.name));
      shown.hidden = false;
      button.setAttribute('aria-expanded', 'true');
      button.textContent = 'Hide preview';
    }, { 'aria-expanded': 'false', 'aria-label': `Preview ${label}` });
    return h('li', { class: 'row-block' },
      h('div', { class: 'row' },
        h('div', { class: 'row-text' },
          h('span', { class: 'entry-name' }, version.when),
          h('span', { class: 'entry-meta' }, version.size_text, ' · ',
            version.is_current ? h('span', { class: 'badge' }, 'Current copy') : 'Earlier version')),
        toggle,
        // The current copy is what the file already holds: there is nothing to put back.
        !version.is_current && h('button', {
          type: 'button',
          'aria-label': `Restore the version from ${version.when}`,
          onclick: () => chooseWhere(ctx, screen.jobId, where, { name: answer.name, rel_path: file.rel_path }, {
            restore: (place) => ctx.attempt(() =>
              ctx.act('restore_file', screen.jobId, file.rel_path, version.version_id, place)),
            done: (done) => {
              ctx.notify(done.message);
              versions(screen, file);
            },
            close: () => fill(where),
          }),
        }, 'Restore…')),
      shown,
      where);
  });
  const current = answer.versions.some((v) => v.is_current);
  fill(region, pathBar(screen, answer.name),
    h('h2', {}, `Versions of ${answer.name}`),
    rows.length ? h('ul', { class: 'entries versions' }, rows)
      : h('p', { class: 'empty' }, 'No versions of this file can be read right now.'),
    rows.length > 0 && h('p', { class: 'hint' }, current
      ? 'The current copy comes first, then earlier versions, newest first. Restore asks where that version should go.'
      : 'Newest first. Restore asks where that version should go.'));
}

// What a preview answer shows: the text as text, a picture scaled down to fit, or a sentence.
function previewOf(seen, name) {
  if (seen.kind === 'text') {
    if (seen.text === '') return h('p', { class: 'empty' }, 'This version is empty.');
    return [
      h('pre', { class: 'preview-text', tabindex: '0', 'aria-label': `Beginning of ${name}` }, seen.text),
      seen.cut && h('p', { class: 'hint' }, 'Only the beginning is shown.'),
    ];
  }
  if (seen.kind === 'image') {
    return h('img', { class: 'preview-image', src: `data:${seen.mime};base64,${seen.data}`, alt: `Picture in ${name}` });
  }
  return h('p', { class: 'empty' }, 'This kind of file can\'t be shown here. Restore it to open it.');
}

async function deleted(screen) {
  const { ctx, region } = screen;
  pressed(screen, 'deleted');
  screen.opened = screen.opened || new Set(); // folders of groups the user opened, kept open on reload
  const answer = await ask(screen, () => [], 'deleted_files', screen.jobId);
  if (!answer) return;
  const restoreButton = (file, panel) => h('button', {
    type: 'button',
    'aria-label': `Restore ${file.name}`,
    onclick: () => chooseWhere(ctx, screen.jobId, panel, { name: file.name, rel_path: file.rel_path }, {
      restore: (place) => ctx.attempt(() =>
        ctx.act('restore_deleted_file', screen.jobId, file.rel_path, file.version_id, place)),
      done: async (done) => {
        ctx.notify(done.message);
        await deleted(screen);
      },
      close: () => fill(panel),
    }),
  }, 'Restore…');
  const fileRow = (file, where) => {
    const panel = h('div', { class: 'where-panel' });
    return h('li', { class: 'row-block' },
      h('div', { class: 'row' },
        h('div', { class: 'row-text' },
          h('span', { class: 'entry-name' }, file.name),
          where && where !== file.name && h('span', { class: 'entry-meta path' }, where),
          h('span', { class: 'entry-meta' }, file.size_text, ' · ', file.deleted)),
        restoreButton(file, panel)),
      panel);
  };
  // A whole group in one action: every file deleted with it, where the user chooses.
  const restoreGroup = (group, panel) => chooseWhere(ctx, screen.jobId, panel,
    { name: group.name, rel_path: group.folder_rel, folder: true }, {
      restore: (place) => ctx.attempt(() => ctx.act('restore_deleted_folder', screen.jobId,
        { folder: group.folder_rel, deleted_at: group.deleted_at }, place, group.folder)),
      done: async (answer) => {
        const final = await followRestore(ctx, panel, answer.task);
        if (!final) return;
        ctx.notify(final.message);
        await deleted(screen);
      },
      close: () => fill(panel),
    });

  const rows = answer.groups.map((group) => {
    if (group.kind === 'file') return fileRow(group.files[0], group.files[0].path);
    const id = uid('group');
    const open = screen.opened.has(group.folder);
    const inside = h('ul', { class: 'entries group-files', id, hidden: !open },
      group.files.map((file) => fileRow(file, file.path)),
      group.more > 0 && h('li', { class: 'more' }, `${group.more_text} not shown. Restore the newest ones first.`));
    const head = h('button', {
      type: 'button', class: 'entry group-head', 'data-kind': 'folder', 'aria-expanded': String(open), 'aria-controls': id,
      onclick: () => {
        const now = head.getAttribute('aria-expanded') !== 'true';
        head.setAttribute('aria-expanded', String(now));
        inside.hidden = !now;
        if (now) screen.opened.add(group.folder); else screen.opened.delete(group.folder);
      },
    },
    h('span', { class: 'entry-name' }, group.name),
    h('span', { class: 'entry-meta' }, group.count_text, ' · ', group.size_text, ' · ', group.deleted),
    group.folder !== group.name && h('span', { class: 'entry-meta path' }, group.folder));
    const panel = h('div', { class: 'where-panel' });
    const all = h('button', { type: 'button', class: 'group-restore', onclick: () => restoreGroup(group, panel) },
      `Restore all ${group.count_text}…`);
    return h('li', { class: 'group' }, head, h('div', { class: 'group-actions' }, all), panel, inside);
  });
  fill(region,
    h('h2', {}, 'Deleted files'),
    rows.length ? h('ul', { class: 'entries deleted' }, rows)
      : h('p', { class: 'empty' }, 'No deleted files are being kept for this backup.'),
    h('p', { class: 'hint' }, 'Files deleted from your folders are kept here for a while, newest first.',
      answer.groups.some((g) => g.kind === 'folder')
        && ' Files deleted together from one folder are shown as that folder: restore them all at once, or open it to choose.'));
}
