// Setting up a backup (the first one, or another) and editing one: what to back up, where to, the
// program's verdict on that choice, and for an existing job its name, history and on/off switch.
//
// The page judges nothing itself: sizes come from `estimate`, the verdict from
// `check_destination` (once per chosen folder, and once for the picked files), and every refusal
// from the operation that refused. A refusal shown in the notice bar goes away once a new verdict
// no longer gives it.

import { h, append, fill, setText, uid, actionButton } from './dom.js';
import { saveAskingFirst } from './settings.js';

export function show(main, ctx, { mode, arg }) {
  const screen = new Chooser(ctx, mode);
  main.append(screen.root);
  screen.start(arg);
}

class Chooser {
  constructor(ctx, mode) {
    this.ctx = ctx;
    this.mode = mode; // 'first', 'setup' or 'edit'
    this.items = []; // {path, kind, row, checkbox, estimate}
    this.destination = '';
    this.destRows = new Map(); // destination path -> radio
    this.generation = 0; // answers of an older choice are dropped
    this.verdicts = null; // null while checking, else [{folder, labelled, verdict}]
    this.refused = null; // the refusal this screen put in the notice bar
    this.group = uid('destination');
    this.root = h('div', { class: 'chooser' });
  }

  async start(jobId) {
    const { ctx } = this;
    if (this.mode === 'edit') {
      let detail;
      try {
        detail = await ctx.act('job_detail', jobId);
      } catch (error) {
        ctx.notify(error.message, 'error');
        ctx.go('home');
        return;
      }
      this.jobId = jobId;
      this.build(detail);
      for (const item of detail.items) this.addItem(item.path, item.kind, true);
      this.chooseDestination(detail.destination, 'Current location');
    } else {
      this.build(null);
      ctx.call('suggested_sources').then(
        (suggestions) => {
          for (const s of suggestions) this.addItem(s.path, 'folder', false, s);
        },
        (error) => ctx.notify(error.message, 'error'),
      );
      this.recheck();
    }
    ctx.call('destination_options').then(
      (options) => this.addOptions(options),
      (error) => ctx.notify(error.message, 'error'),
    );
  }

  build(detail) {
    const { ctx } = this;
    this.detail = detail;
    const titles = {
      first: ["Let's keep a copy of your files safe", 'Pick what to back up and where to keep the copy. Vellowen then keeps it up to date on its own.'],
      setup: ['Add another backup', 'Pick what to back up and where to keep the copy.'],
      edit: ['Edit backup', null],
    };
    const [title, intro] = titles[this.mode];
    append(this.root, [h('h1', {}, title), intro && h('p', { class: 'intro' }, intro)]);

    if (detail) {
      const nameId = uid('name');
      this.nameInput = h('input', { id: nameId, type: 'text', value: detail.name, autocomplete: 'off', required: true });
      this.root.append(h('div', { class: 'field' }, h('label', { for: nameId }, 'Name'), this.nameInput));
    }

    // What to back up.
    this.itemList = h('ul', { class: 'choices' });
    const addFolder = actionButton('Choose a folder', 'Waiting for your choice…', async () => {
      const answer = await ctx.attempt(() => ctx.act('browse_folder', 'Choose a folder to back up'));
      if (answer && answer.path) this.addItem(answer.path, 'folder', true);
    });
    const addFiles = actionButton('Choose files', 'Waiting for your choice…', async () => {
      const answer = await ctx.attempt(() => ctx.act('browse_files', 'Choose files to back up'));
      for (const path of (answer && answer.paths) || []) this.addItem(path, 'file', true);
    });
    this.root.append(h('fieldset', { class: 'sources' },
      h('legend', {}, 'What to back up'),
      this.itemList,
      h('div', { class: 'actions' }, addFolder, addFiles)));

    // Where to.
    this.destList = h('ul', { class: 'choices', role: 'radiogroup', 'aria-label': 'Backup locations' });
    const chooseDest = actionButton('Choose a folder', 'Waiting for your choice…', async () => {
      const answer = await ctx.attempt(() => ctx.act('browse_folder', 'Choose where to save the backup'));
      if (answer && answer.path) this.chooseDestination(answer.path, 'Chosen folder');
    }, { 'aria-label': 'Choose a folder to save the backup in' });
    this.root.append(h('fieldset', { class: 'destinations' },
      h('legend', {}, 'Where to save the backup'),
      this.destList,
      h('div', { class: 'actions' }, chooseDest)));

    // The verdict.
    this.verdictBox = h('section', { class: 'verdicts', 'aria-live': 'polite', 'aria-label': 'About this choice' });
    this.root.append(this.verdictBox);

    if (detail) {
      const keepId = uid('keep');
      const daysId = uid('days');
      const enabledId = uid('enabled');
      this.keepInput = h('input', { id: keepId, type: 'number', min: 0, step: 1, required: true, value: String(detail.keep_versions), inputmode: 'numeric' });
      this.daysInput = h('input', { id: daysId, type: 'number', min: 0, step: 1, required: true, value: String(detail.deleted_retention_days), inputmode: 'numeric' });
      this.enabledInput = h('input', { id: enabledId, type: 'checkbox', checked: detail.enabled });
      this.root.append(h('fieldset', { class: 'history' },
        h('legend', {}, 'History'),
        h('div', { class: 'field' }, h('label', { for: keepId }, 'Earlier versions to keep of each file'), this.keepInput),
        h('div', { class: 'field' }, h('label', { for: daysId }, 'Days to keep files you delete'), this.daysInput),
        h('div', { class: 'check' }, this.enabledInput, h('label', { for: enabledId }, 'Keep this backup running'))));
    }

    const finish = this.mode === 'edit'
      ? actionButton('Save changes', 'Saving…', () => this.save(), { class: 'primary' })
      : actionButton('Start backing up', 'Starting…', () => this.create(), { class: 'primary' });
    this.finishButton = finish;
    const cancel = this.mode === 'first' ? null
      : h('button', { type: 'button', onclick: () => ctx.go('home') }, 'Cancel');
    this.root.append(h('div', { class: 'actions finish' }, finish, cancel));
  }

  // ---- what to back up ----

  addItem(path, kind, chosen, suggestion) {
    const existing = this.items.find((item) => item.path === path && item.kind === kind);
    if (existing) {
      if (chosen && !existing.checkbox.checked) {
        existing.checkbox.checked = true;
        this.recheck();
      }
      return;
    }
    const id = uid('item');
    const checkbox = h('input', { type: 'checkbox', id, checked: chosen, onchange: () => this.recheck() });
    const estimate = h('span', { class: 'estimate' });
    const label = suggestion
      ? h('label', { for: id },
        h('span', { class: 'choice-name' }, suggestion.name),
        h('span', { class: 'choice-hint' }, suggestion.hint),
        h('span', { class: 'path' }, path))
      : h('label', { for: id },
        h('span', { class: 'choice-name' }, kind === 'file' ? 'File' : 'Folder'),
        h('span', { class: 'path' }, path));
    const row = h('li', { class: 'choice' }, checkbox, h('div', { class: 'choice-text' }, label, estimate));
    const item = { path, kind, row, checkbox, estimate };
    this.items.push(item);
    this.itemList.append(row);
    if (kind === 'folder') this.estimate(item);
    if (chosen) this.recheck();
  }

  // One estimate at a time: they walk the disk, and the first answers should not wait on the last.
  estimate(item) {
    setText(item.estimate, 'Counting…');
    item.estimate.setAttribute('aria-busy', 'true');
    this.estimates = (this.estimates || Promise.resolve()).then(async () => {
      try {
        const answer = await this.ctx.act('estimate', item.path);
        setText(item.estimate, answer.text);
      } catch (error) {
        setText(item.estimate, error.message);
      } finally {
        item.estimate.removeAttribute('aria-busy');
      }
    });
  }

  chosen(kind) {
    return this.items.filter((item) => item.kind === kind && item.checkbox.checked).map((item) => item.path);
  }

  // ---- where to ----

  addOptions(options) {
    for (const option of options) {
      if (this.destRows.has(option.root)) continue;
      const radio = this.destinationRow(option.root, [
        h('span', { class: 'choice-name' }, option.name),
        h('span', { class: 'path' }, option.root),
        h('span', { class: 'space' }, `${option.free_text} · ${option.size_text}`),
        option.warning && h('span', { class: 'warning' }, option.warning),
      ], option.recommended);
      if (option.root === this.destination) radio.checked = true;
    }
  }

  chooseDestination(path, title) {
    let radio = this.destRows.get(path);
    if (!radio) {
      radio = this.destinationRow(path, [
        h('span', { class: 'choice-name' }, title),
        h('span', { class: 'path' }, path),
      ], false, true);
    }
    radio.checked = true;
    this.setDestination(path);
  }

  destinationRow(path, text, recommended, atTop) {
    const id = uid('dest');
    const radio = h('input', { type: 'radio', name: this.group, id, value: path,
      onchange: () => this.setDestination(path) });
    const row = h('li', { class: 'choice' }, radio,
      h('div', { class: 'choice-text' },
        h('label', { for: id }, text),
        recommended && h('span', { class: 'badge' }, 'Recommended')));
    if (atTop) this.destList.prepend(row);
    else this.destList.append(row);
    this.destRows.set(path, radio);
    return radio;
  }

  setDestination(path) {
    this.destination = path;
    this.recheck();
  }

  // ---- the verdict ----

  async recheck() {
    const generation = ++this.generation;
    const folders = this.chosen('folder');
    const files = this.chosen('file');
    if (folders.length === 0 && files.length === 0) {
      this.verdicts = [];
      fill(this.verdictBox, h('p', { class: 'verdict-empty' }, 'Choose at least one folder or file to back up.'));
      this.dropOldRefusal();
      return;
    }
    // One check per folder (the program judges one source at a time), one for the picked files;
    // with no destination yet a single check says what is missing.
    const checks = this.destination
      ? [...folders.map((folder) => [folder, []]), ...(files.length ? [['', files]] : [])]
      : [[folders[0] || '', files]];
    this.verdicts = null;
    this.verdictBox.setAttribute('aria-busy', 'true');
    fill(this.verdictBox, h('p', { class: 'checking' }, 'Checking this choice…'));
    const results = [];
    for (const [folder, picked] of checks) {
      let verdict;
      try {
        verdict = await this.ctx.call('check_destination', folder, this.destination, picked, this.jobId || '');
      } catch (error) {
        verdict = { ok: false, tone: 'bad', headline: '', detail: error.message, error: error.message, space_text: '' };
      }
      if (generation !== this.generation) return;
      results.push({ folder, labelled: checks.length > 1, verdict });
    }
    this.verdicts = results;
    this.verdictBox.removeAttribute('aria-busy');
    fill(this.verdictBox, results.map(({ folder, labelled, verdict }) =>
      h('div', { class: 'verdict', 'data-tone': verdict.tone },
        labelled && h('p', { class: 'verdict-for' }, folder ? h('span', { class: 'path' }, folder) : 'The chosen files'),
        verdict.headline && h('p', { class: 'verdict-headline' }, verdict.headline),
        h('p', { class: 'verdict-detail' }, verdict.detail),
        verdict.note && h('p', { class: 'verdict-note' }, verdict.note),
        verdict.space_text && h('p', { class: 'space' }, verdict.space_text))));
    this.dropOldRefusal();
  }

  // Shows why the choice can't go ahead, in the notice bar.
  refuse(sentence) {
    this.refused = sentence;
    this.ctx.notify(sentence, 'error');
  }

  // Takes the refusal shown earlier away once the choice as it stands no longer gives it (and
  // nothing else has taken its place in the notice bar).
  dropOldRefusal() {
    if (!this.refused || this.refusal() === this.refused) return;
    const shown = document.getElementById('notice-text');
    if (shown && shown.textContent === this.refused) this.ctx.hideNotice();
    this.refused = null;
  }

  // What the notice bar shows after an operation refused, so that it too goes once the choice changes.
  rememberRefusal() {
    const shown = document.getElementById('notice-text');
    if (shown && shown.textContent) this.refused = shown.textContent;
  }

  // The first refusal among the verdicts, or null when the choice may go ahead.
  refusal() {
    if (this.verdicts === null) return 'Still checking this choice. Try again in a moment.';
    if (this.verdicts.length === 0) return 'Choose at least one folder or file to back up.';
    const bad = this.verdicts.find(({ verdict }) => !verdict.ok);
    return bad ? bad.verdict.error || bad.verdict.detail : null;
  }

  async create() {
    const { ctx } = this;
    const refusal = this.refusal();
    if (refusal) {
      this.refuse(refusal);
      return;
    }
    const answer = await ctx.attempt(() =>
      ctx.act('add_job', '', this.chosen('folder'), this.destination, this.chosen('file'), {}));
    if (!answer) {
      this.rememberRefusal();
      return;
    }
    ctx.hideNotice();
    await ctx.refresh();
    ctx.go('home');
  }

  async save() {
    const { ctx } = this;
    for (const input of [this.nameInput, this.keepInput, this.daysInput]) {
      if (!input.reportValidity()) return;
    }
    const refusal = this.refusal();
    if (refusal) {
      this.refuse(refusal);
      return;
    }
    const changes = {
      name: this.nameInput.value,
      sources: this.chosen('folder'),
      files: this.chosen('file'),
      destination: this.destination,
      enabled: this.enabledInput.checked,
      keep_versions: Number(this.keepInput.value),
      deleted_retention_days: Number(this.daysInput.value),
    };
    // Keeping less history asks first; saying no saves nothing and shows the history as stored.
    const answer = await saveAskingFirst(ctx, 'update_job', [this.jobId, changes]);
    if (answer === null) {
      this.keepInput.value = String(this.detail.keep_versions);
      this.daysInput.value = String(this.detail.deleted_retention_days);
      return;
    }
    if (!answer) {
      this.rememberRefusal();
      return;
    }
    ctx.notify(answer.message);
    await ctx.refresh();
    ctx.go('home');
  }
}
