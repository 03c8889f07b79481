// Review: the files a backup held back from removal because so many disappeared at once. It lists
// how many and how much, the folders they were in and the files, a page at a time, and takes one
// of two answers. The answer carries the fingerprint of the list shown, so the program acts only
// on exactly what the user saw; when the list changed meanwhile it is shown again.

import { h, fill, setText, actionButton } from './dom.js';

export function show(main, ctx, { arg }) {
  const jobs = ctx.state().jobs;
  const job = jobs.find((j) => j.id === arg) || jobs.find((j) => j.held) || jobs[0];
  const screen = { ctx, jobId: job.id, page: 0, region: h('section', { class: 'review-view', 'aria-live': 'polite' }) };
  main.append(h('h1', {}, `Files gone from ${job.name}`), screen.region);
  load(screen);
}

async function load(screen) {
  const { ctx, region } = screen;
  region.setAttribute('aria-busy', 'true');
  let answer;
  try {
    answer = await ctx.attempt(() => ctx.act('held_deletions', screen.jobId, screen.page));
  } finally {
    region.removeAttribute('aria-busy');
  }
  if (!answer) return;
  const back = h('button', { type: 'button', onclick: () => ctx.go('home') }, 'Back to your backups');
  if (!answer.held) {
    fill(region, h('p', { class: 'empty' }, answer.headline), h('div', { class: 'actions' }, back));
    return;
  }
  screen.page = answer.page;

  const folders = answer.folders.map((folder) =>
    h('li', { class: 'row' },
      h('div', { class: 'row-text' },
        h('span', { class: 'entry-name path' }, folder.folder),
        h('span', { class: 'entry-meta' }, folder.text))));
  const files = answer.files.map((file) =>
    h('li', { class: 'row' },
      h('div', { class: 'row-text' },
        h('span', { class: 'entry-name path' }, file.path),
        h('span', { class: 'entry-meta' }, file.size_text))));
  const turn = (page) => {
    screen.page = page;
    load(screen);
  };
  const pager = answer.pages > 1 && h('div', { class: 'actions pager' },
    h('button', { type: 'button', disabled: answer.page === 0, onclick: () => turn(answer.page - 1) }, 'Previous files'),
    h('button', { type: 'button', disabled: answer.page + 1 >= answer.pages, onclick: () => turn(answer.page + 1) }, 'Next files'));

  const respond = (word) => async () => {
    const reply = await ctx.attempt(() => ctx.call('answer_hold', screen.jobId, word, answer.fingerprint));
    if (!reply) return;
    if (reply.ok === false) {
      ctx.notify(reply.error, 'error');
      if (reply.changed) {
        screen.page = 0;
        await load(screen);
      }
      return;
    }
    ctx.notify(reply.message);
    await ctx.refresh();
    ctx.go('home');
  };
  const remove = actionButton('Remove them from the backup too', 'Removing…', respond('remove'), { class: 'danger' });
  const keep = actionButton('Keep them in the backup', 'Keeping…', respond('keep'), { class: 'primary' });

  fill(region,
    h('p', { class: 'review-headline' }, answer.headline),
    h('p', {}, answer.detail),
    h('div', { class: 'actions answers' }, keep, remove),
    h('h2', {}, answer.folders_title),
    h('ul', { class: 'entries folders' }, folders),
    h('h2', {}, 'Files'),
    h('p', { class: 'hint page-text' }, answer.page_text),
    h('ul', { class: 'entries files' }, files),
    pager,
    h('div', { class: 'actions' }, back));
}

export function update() {}
