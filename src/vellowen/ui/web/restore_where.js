// Where a restore writes, chosen before it runs: back where it was, beside the current file (keep
// both), or into another folder. The program says where the copy will go and whether a file there
// will be replaced before the click, and replacing asks first. A folder restore then runs on the
// program's side while this shows how far it has got, and can be stopped between files.

import { h, fill, uid, actionButton } from './dom.js';

const POLL_MS = 300;

// Opens the chooser in host for one item:
//   { name, rel_path, folder: false } a file (or a deleted file): three places;
//   { name, rel_path, folder: true }  a folder (or a group of deleted files): where it was, or
//                                     another folder.
// restore(where) runs the restore and answers the bridge's answer (or undefined when it failed);
// done(answer) is called after a restore that worked, close() when the chooser is left.
export function chooseWhere(ctx, jobId, host, item, { restore, done, close }) {
  const group = uid('where');
  const where = { placement: 'original', folder: null, shownFolder: null };
  const sentence = h('p', { class: 'where-sentence', 'aria-live': 'polite' });
  let plan = null; // the program's answer for the current choice
  let asked = 0;

  const option = (value, label, extra) => {
    const id = uid('where-option');
    const input = h('input', { type: 'radio', name: group, id, value, checked: value === 'original' });
    input.addEventListener('change', () => {
      where.placement = value;
      update();
    });
    return h('div', { class: 'where-option' }, input, h('label', { for: id }, label), extra);
  };
  const folderText = h('span', { class: 'where-folder' });
  const chooseButton = actionButton('Choose folder…', 'Choosing…', async () => {
    const answer = await ctx.attempt(() => ctx.act('browse_folder', 'Choose where to restore to'));
    if (!answer || !answer.path) return;
    where.folder = answer.path;
    where.placement = 'elsewhere';
    host.querySelector(`input[value="elsewhere"]`).checked = true;
    fill(folderText, answer.path);
    update();
  });

  const restoreButton = actionButton('Restore', 'Restoring…', async () => {
    if (!plan) return;
    if (plan.replaces) {
      const yes = await ctx.confirm(`Replace ${item.name}?`, plan.sentence, 'Replace it');
      if (!yes) return;
    }
    const answer = await restore(bridgeWhere());
    if (answer) done(answer);
  }, { class: 'primary' });
  const cancelButton = h('button', { type: 'button', onclick: () => close() }, 'Cancel');

  const options = [
    option('original', 'Back where it was'),
    !item.folder && option('beside', 'Keep both: save it beside the current file'),
    option('elsewhere', 'In another folder', [' ', chooseButton, ' ', folderText]),
  ];
  fill(host,
    h('fieldset', { class: 'where' },
      h('legend', {}, `Where should ${item.name} go?`),
      options,
      sentence,
      h('div', { class: 'actions' }, cancelButton, restoreButton)));

  function bridgeWhere() {
    return where.placement === 'elsewhere' ? { placement: 'elsewhere', folder: where.folder } : { placement: where.placement };
  }

  async function update() {
    const mine = ++asked;
    plan = null;
    restoreButton.disabled = true;
    if (where.placement === 'elsewhere' && !where.folder) {
      fill(sentence, 'Choose the folder to restore to.');
      return;
    }
    let answer;
    try {
      answer = await ctx.act('restore_place', jobId, item.rel_path, bridgeWhere(), Boolean(item.folder));
    } catch (error) {
      if (mine === asked) fill(sentence, h('span', { class: 'refusal' }, error.message));
      return;
    }
    if (mine !== asked) return;
    plan = answer;
    const words = [answer.sentence];
    if (item.folder) {
      words.length = 0;
      words.push(where.placement === 'elsewhere'
        ? `The files will go into '${answer.path}'.`
        : `The files will go back into '${answer.path}'.`);
      words.push('A file there that differs from the backup is kept in your file history first.');
      plan = { ...answer, replaces: false };
    }
    fill(sentence, words.join(' '));
    restoreButton.disabled = false;
  }

  update();
  host.querySelector(`input[value="original"]`).focus({ preventScroll: true });
  host.scrollIntoView({ block: 'nearest' });
}

// Follows a folder restore the program runs (task: its id) in host: a bar, how far it has got and
// a Stop button, then the summary. Answers the final answer.
export async function followRestore(ctx, host, task) {
  const bar = h('progress', { class: 'job-progress', max: 1, value: 0 });
  const line = h('p', { class: 'where-progress', 'aria-live': 'polite' }, 'Starting…');
  const stop = actionButton('Stop', 'Stopping…', async () => {
    await ctx.attempt(() => ctx.act('stop_restore', task));
  });
  fill(host, h('div', { class: 'restore-progress' }, bar, line, h('div', { class: 'actions' }, stop)));
  for (;;) {
    let answer;
    try {
      answer = await ctx.act('restore_task', task);
    } catch (error) {
      fill(host, h('p', { class: 'refusal' }, error.message));
      return undefined;
    }
    if (!answer.running) {
      fill(host, h('p', { class: 'where-done', role: 'status' }, answer.message));
      return answer;
    }
    if (answer.files_total > 0) {
      bar.max = answer.bytes_total > 0 ? answer.bytes_total : answer.files_total;
      bar.value = answer.bytes_total > 0 ? answer.bytes_done : answer.files_done;
    }
    fill(line, answer.text);
    await new Promise((resolve) => setTimeout(resolve, POLL_MS));
  }
}
