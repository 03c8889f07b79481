// Not backed up: one job's list of what isn't protected, newest first, a page at a time. Each item
// shows its sentence, its path and since when, with "Show in folder" and "Try again". The list is
// read again with every state poll; paths go back to the program exactly as it sent them.

import { h, fill, setText, actionButton } from './dom.js';

let view = null; // {ctx, jobId, page, summary, list, pager, last}

export function show(main, ctx, { arg }) {
  const jobs = ctx.state().jobs;
  const job = jobs.find((j) => j.id === arg) || jobs[0];
  const heading = h('h1', {}, 'Not backed up');
  const summary = h('p', { class: 'problems-summary', 'aria-live': 'polite' });
  const list = h('ol', { class: 'problems', 'aria-label': 'Items not backed up' });
  const pager = h('nav', { class: 'pager', 'aria-label': 'Pages' });
  const back = h('button', { type: 'button', class: 'back', onclick: () => ctx.go('home') }, 'Back to your backups');
  main.append(back, heading, h('p', { class: 'problems-job' }, job ? job.name : ''), summary, list, pager);
  view = { ctx, jobId: job ? job.id : null, page: 1, summary, list, pager, last: null };
  load(view);
}

export function update(ctx) {
  if (!view || !view.list.isConnected) return;
  // A backup removed meanwhile has no list any more.
  if (!ctx.state().jobs.some((j) => j.id === view.jobId)) {
    ctx.go('home');
    return;
  }
  load(view);
}

async function load(screen) {
  if (!screen.jobId) return;
  let answer;
  try {
    answer = await screen.ctx.act('unprotected', screen.jobId, screen.page);
  } catch (error) {
    screen.ctx.notify(error.message, 'error');
    return;
  }
  if (screen !== view) return;
  screen.page = answer.page;
  // Redraw only when something changed, so reading and keyboard focus are not disturbed.
  const key = JSON.stringify(answer);
  if (key === screen.last) return;
  screen.last = key;
  setText(screen.summary, answer.summary);
  if (answer.total === 0) {
    fill(screen.list);
    fill(screen.pager);
    return;
  }
  fill(screen.list, answer.items.map((item) => itemView(screen, item)));
  drawPager(screen, answer);
}

function itemView(screen, item) {
  const { ctx } = screen;
  const actions = [];
  if (item.path) {
    actions.push(actionButton('Show in folder', 'Opening…', () =>
      ctx.attempt(() => ctx.act('show_in_folder', screen.jobId, item.path))));
    actions.push(actionButton('Try again', 'Trying…', async () => {
      const answer = await ctx.attempt(() => ctx.act('retry_item', screen.jobId, item.path));
      if (!answer) return;
      ctx.notify(answer.message);
      await ctx.refresh();
    }));
  }
  return h('li', { class: 'problem', 'data-kind': item.kind },
    h('p', { class: 'problem-sentence' }, item.sentence),
    item.path && h('p', { class: 'problem-path' }, item.path),
    h('p', { class: 'problem-time' }, 'Since ', h('time', { title: item.ago }, item.since)),
    actions.length > 0 && h('div', { class: 'actions' }, actions));
}

function drawPager(screen, answer) {
  if (answer.pages <= 1) {
    fill(screen.pager);
    return;
  }
  const to = (page) => () => {
    screen.page = page;
    load(screen);
  };
  fill(screen.pager,
    h('button', { type: 'button', disabled: answer.page <= 1, onclick: to(answer.page - 1) }, 'Newer'),
    h('span', {}, `Page ${answer.page} of ${answer.pages}`),
    h('button', { type: 'button', disabled: answer.page >= answer.pages, onclick: to(answer.page + 1) }, 'Older'));
}
