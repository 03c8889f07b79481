// Find: the search box above the restore screen's tabs. It looks for files by name, or part of
// one ("*" and "?" allowed), across the backup, its earlier versions and its deleted files, and
// shows the hits a page at a time in the screen's region, each with the same actions as browsing:
// a current file opens its versions, an earlier version or a deleted file can be put back.
// Relative paths and version ids travel back to the program exactly as it sent them.

import { h, fill, uid, actionButton } from './dom.js';
import { chooseWhere } from './restore_where.js';
import { ask, versions } from './restore.js';

// The search form for a restore screen (see restore.js for the screen's fields).
export function findBox(screen) {
  const inputId = uid('find');
  const input = h('input', {
    type: 'text', id: inputId, autocomplete: 'off', spellcheck: 'false', enterkeyhint: 'search',
    'aria-describedby': `${inputId}-hint`,
  });
  const form = h('form', { class: 'find', role: 'search', onsubmit: (event) => {
    event.preventDefault();
    screen.ctx.hideNotice();
    search(screen, input.value);
  } },
  h('label', { for: inputId }, 'Find a file by name'),
  h('div', { class: 'find-row' }, input, h('button', { type: 'submit' }, 'Find')),
  h('p', { class: 'hint', id: `${inputId}-hint` },
    'Part of a name is enough. Use * for any run of letters and ? for one letter.'));
  return form;
}

function unpressTabs(screen) {
  for (const tab of Object.values(screen.tabs || {})) tab.setAttribute('aria-pressed', 'false');
}

async function search(screen, query) {
  const { region } = screen;
  unpressTabs(screen);
  const header = () => [h('h2', {}, 'Search results')];
  const answer = await ask(screen, header, 'find_files', screen.jobId, query, 1);
  if (!answer) return;
  const list = h('ul', { class: 'entries found' });
  const more = h('div', { class: 'actions' });
  const found = { query: answer.query, page: 0 };
  showPage(screen, found, list, more, answer);
  fill(region, header(),
    h('p', { class: answer.total ? 'summary' : 'empty' }, answer.summary),
    answer.total > 0 && list, more,
    answer.total > 0 && h('p', { class: 'hint' },
      'Current copies first, then earlier versions, then deleted files; newest first in each.'));
}

// Adds one page of hits to the list, and "Show more" while pages remain.
function showPage(screen, found, list, more, answer) {
  found.page = answer.page;
  list.append(...answer.hits.map((hit) => hitRow(screen, hit)));
  if (answer.page < answer.pages) {
    fill(more, actionButton('Show more', 'Loading…', async () => {
      const next = await ask(screen, () => [h('h2', {}, 'Search results')], 'find_files', screen.jobId,
        found.query, found.page + 1);
      if (!next) return;
      const first = list.children.length;
      showPage(screen, found, list, more, next);
      list.children[first]?.querySelector('button')?.focus();
    }));
  } else {
    fill(more);
  }
}

function hitRow(screen, hit) {
  const { ctx } = screen;
  const where = hit.folder ? `In ${hit.folder}` : `In the top folder of ${screen.jobName}`;
  const panel = h('div', { class: 'where-panel' });
  let action;
  if (hit.kind === 'current') {
    action = h('button', { type: 'button', 'aria-label': `See the versions of ${hit.name}`, onclick: () => {
      screen.trail = [];
      versions(screen, hit).then(() => screen.region.querySelector('.entries button')?.focus());
    } }, 'Versions');
  } else {
    // As from browsing: where it goes is chosen first.
    const operation = hit.kind === 'version' ? 'restore_file' : 'restore_deleted_file';
    const label = hit.kind === 'version'
      ? `Restore the version of ${hit.name} from ${hit.when}`
      : `Restore the deleted ${hit.name} from ${hit.when}`;
    action = h('button', { type: 'button', 'aria-label': label, onclick: () =>
      chooseWhere(ctx, screen.jobId, panel, { name: hit.name, rel_path: hit.rel_path }, {
        restore: (place) => ctx.attempt(() => ctx.act(operation, screen.jobId, hit.rel_path, hit.version_id, place)),
        done: (done) => {
          ctx.notify(done.message);
          fill(panel);
        },
        close: () => fill(panel),
      }) }, 'Restore…');
  }
  return h('li', { class: 'row-block', 'data-kind': hit.kind },
    h('div', { class: 'row', 'data-kind': hit.kind },
      h('div', { class: 'row-text' },
        h('span', { class: 'entry-name' }, hit.name),
        h('span', { class: 'entry-meta path' }, where),
        h('span', { class: 'entry-meta' },
          hit.kind === 'current' ? h('span', { class: 'badge' }, hit.kind_text) : hit.kind_text,
          ' · ', hit.when, ' · ', hit.size_text)),
      action),
    panel);
}
