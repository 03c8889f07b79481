// Home: the banner and one card per job, with the job's actions. The poll updates the cards in
// place (texts and labels only), so a keyboard user's focus stays where it was.

import { h, fill, setText, busy, actionButton } from './dom.js';
import { updateNotice } from './settings.js';

let view = null; // {banner, headline, detail, notice, list, cards: Map(id -> card)}

export function show(main, ctx) {
  const headline = h('h1', { class: 'banner-headline' });
  const detail = h('p', { class: 'banner-detail' });
  const banner = h('section', { class: 'banner', 'aria-live': 'polite', 'aria-label': 'Backup status' },
    h('span', { class: 'tone-mark', 'aria-hidden': 'true' }),
    h('div', {}, headline, detail));
  const notice = h('div', { class: 'update-slot' });
  const list = h('ul', { class: 'jobs', 'aria-label': 'Your backups' });
  const add = h('button', { type: 'button', class: 'add-job', onclick: () => ctx.go('setup') },
    'Add another backup');
  main.append(banner, notice, list, add);
  view = { banner, headline, detail, notice, noticeFor: undefined, list, cards: new Map() };
  update(ctx);
}

export function update(ctx) {
  if (!view || !view.list.isConnected) return;
  const state = ctx.state();
  view.banner.dataset.tone = state.banner.tone;
  setText(view.headline, state.banner.headline);
  setText(view.detail, state.banner.detail);
  if (view.noticeFor !== ctx.update) {
    view.noticeFor = ctx.update;
    fill(view.notice, ctx.update ? updateNotice(ctx) : null);
  }

  const seen = new Set();
  let previous = null;
  for (const job of state.jobs) {
    seen.add(job.id);
    let card = view.cards.get(job.id);
    if (!card) {
      card = makeCard(ctx, job.id);
      view.cards.set(job.id, card);
    }
    fillCard(card, job);
    const wanted = previous ? previous.root.nextSibling : view.list.firstChild;
    if (wanted !== card.root) view.list.insertBefore(card.root, wanted);
    previous = card;
  }
  for (const [id, card] of view.cards) {
    if (seen.has(id)) continue;
    if (card.root.contains(document.activeElement)) document.getElementById('main').focus();
    card.root.remove();
    view.cards.delete(id);
  }
}

function makeCard(ctx, id) {
  const card = { job: null };
  const nameId = `job-name-${id}`;
  card.name = h('h2', { class: 'job-name', id: nameId });
  card.status = h('span', { class: 'status' });
  card.detail = h('p', { class: 'job-detail' });
  // How far the copying has got; the detail above says it in words.
  card.progress = h('progress', { class: 'job-progress', max: '1000', 'aria-labelledby': nameId, hidden: '' });
  card.summary = h('p', { class: 'job-summary' });
  // When every backup copy was last read back and what was found.
  card.verification = h('p', { class: 'job-verification' });
  card.problems = h('button', { type: 'button', class: 'link problems-link', hidden: true,
    onclick: () => ctx.go('problems', card.job.id) }, 'See what isn\'t backed up');
  card.sources = h('dd');
  card.destination = h('dd');
  card.watching = h('p', { class: 'watching' });

  const job = () => card.job;
  card.runNow = actionButton('Back up now', 'Starting…', async () => {
    await ctx.attempt(() => ctx.act('run_now', job().id));
    await ctx.refresh();
  });
  card.verify = actionButton('Verify now', 'Starting…', async () => {
    const answer = await ctx.attempt(() => ctx.act('verify_now', job().id));
    if (answer && !answer.started) ctx.notify(`${job().name} is already being checked.`);
    await ctx.refresh();
  });
  card.pause = actionButton('Pause', () => (job().paused ? 'Resuming…' : 'Pausing…'), async () => {
    const paused = job().paused;
    await ctx.attempt(() => ctx.act(paused ? 'resume' : 'pause', job().id));
    await ctx.refresh();
  });
  const open = actionButton('Open backup folder', 'Opening…', () =>
    ctx.attempt(() => ctx.act('open_backup_folder', job().id)));
  const restore = h('button', { type: 'button', onclick: () => ctx.go('restore', job().id) }, 'Restore files');
  // Shown while deletions are held back for the user's answer.
  card.review = h('button', { type: 'button', class: 'primary', onclick: () => ctx.go('review', job().id) }, 'Review');
  const edit = h('button', { type: 'button', onclick: () => ctx.go('edit', job().id) }, 'Edit');
  // Asks first; only the removal itself shows as busy.
  const remove = h('button', { type: 'button', class: 'danger' }, 'Remove');
  remove.addEventListener('click', async () => {
    if (remove.getAttribute('aria-busy') === 'true') return;
    const { name, destination } = job();
    const sure = await ctx.confirm(
      `Remove ${name}?`,
      `Vellowen will stop backing this up. The files already backed up stay in ${destination}, ` +
        'and you can delete them yourself if you no longer need them.',
      'Remove',
    );
    if (!sure) {
      remove.focus();
      return;
    }
    await busy(remove, 'Removing…', async () => {
      const answer = await ctx.attempt(() => ctx.act('remove_job', job().id, false));
      if (answer) ctx.notify(`${name} was removed. Its backup is still in ${answer.kept_at}.`);
      await ctx.refresh();
    });
  });

  card.root = h('li', { class: 'card', 'aria-labelledby': nameId },
    h('div', { class: 'card-head' }, card.name, card.status),
    card.detail,
    card.progress,
    card.problems,
    card.summary,
    card.verification,
    h('dl', { class: 'facts' },
      h('dt', {}, 'Backing up'), card.sources,
      h('dt', {}, 'Saved to'), card.destination),
    card.watching,
    h('div', { class: 'actions' }, card.review, card.runNow, card.verify, card.pause, open, restore, edit, remove));
  Object.assign(card, { open, restore, edit, remove });
  return card;
}

function fillCard(card, job) {
  card.job = job;
  card.root.dataset.tone = job.tone;
  card.root.dataset.jobId = job.id;
  setText(card.name, job.name);
  setText(card.status, job.status_text);
  setText(card.detail, job.detail);
  showProgress(card.progress, job.progress);
  setText(card.summary, job.summary);
  setText(card.verification, job.verification ? job.verification.text : '');
  card.verification.hidden = !job.verification;
  card.problems.hidden = !(job.unprotected > 0);
  setText(card.sources, job.source_display);
  setText(card.destination, job.destination);
  let watching = 'Not watching for changes right now';
  if (!job.enabled) watching = 'Turned off';
  else if (job.paused) watching = '';
  else if (job.watching) watching = 'Watching for changes';
  setText(card.watching, watching);
  card.watching.hidden = watching === '';
  setText(card.pause, job.paused ? 'Resume' : 'Pause');
  card.pause.hidden = !job.enabled;
  card.runNow.hidden = !job.enabled;
  card.verify.hidden = !job.enabled;
  card.verify.disabled = !!(job.verification && job.verification.running);
  card.review.hidden = !job.held;
  card.review.setAttribute('aria-label', `Review the files gone from ${job.name}`);
  // Each button names its backup for screen readers, which may read it apart from its card.
  const labels = [
    [card.runNow, `Back up now: ${job.name}`],
    [card.verify, `Verify the backup copies of ${job.name} now`],
    [card.pause, `${job.paused ? 'Resume' : 'Pause'} ${job.name}`],
    [card.open, `Open backup folder of ${job.name}`],
    [card.restore, `Restore files of ${job.name}`],
    [card.edit, `Edit ${job.name}`],
    [card.remove, `Remove ${job.name}`],
  ];
  for (const [button, label] of labels) {
    if (button.getAttribute('aria-label') !== label) button.setAttribute('aria-label', label);
  }
}

// The share done, from files and bytes alike (as the time left is worked out); the bar is shown
// only while copying, and a scan shows it moving without a share.
function showProgress(bar, progress) {
  if (!progress || progress.phase === 'tidying') {
    bar.hidden = true;
    return;
  }
  bar.hidden = false;
  if (progress.phase !== 'copying') {
    bar.removeAttribute('value');
    return;
  }
  const shares = [];
  if (progress.files_total > 0) shares.push(progress.files_done / progress.files_total);
  if (progress.bytes_total > 0) shares.push(progress.bytes_done / progress.bytes_total);
  const done = shares.length ? shares.reduce((a, b) => a + b, 0) / shares.length : 0;
  const value = String(Math.round(done * 1000));
  if (bar.getAttribute('value') !== value) bar.setAttribute('value', value);
}
