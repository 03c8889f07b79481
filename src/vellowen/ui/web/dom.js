// Small helpers for building the page. Everything the program sends (file names, sentences,
// paths) enters the document as text nodes only; nothing here parses markup.

// h('button', {class: 'x', onclick: f, 'aria-label': 'y'}, 'text', otherNode, [more], null)
// Strings and numbers become text nodes; null, undefined and false are skipped; arrays are
// flattened. Attributes whose value is false, null or undefined are left off.
export function h(tag, props, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (value === false || value === null || value === undefined) continue;
    if (key.startsWith('on') && typeof value === 'function') {
      el.addEventListener(key.slice(2), value);
    } else if (key === 'class') {
      el.className = value;
    } else if (key === 'checked' || key === 'value' || key === 'disabled') {
      el[key] = value;
    } else {
      el.setAttribute(key, value === true ? '' : String(value));
    }
  }
  append(el, children);
  return el;
}

export function append(el, children) {
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return el;
}

export function clear(el) {
  while (el.firstChild) el.firstChild.remove();
  return el;
}

// Replaces an element's children.
export function fill(el, ...children) {
  return append(clear(el), children);
}

// Sets an element's text only when it changed, so a refresh does not disturb a reader.
export function setText(el, text) {
  const value = text === null || text === undefined ? '' : String(text);
  if (el.textContent !== value) el.textContent = value;
}

let nextId = 1;
export function uid(prefix) {
  return `${prefix}-${nextId++}`;
}

// Runs work() with the control marked busy: aria-busy, a busy label, and clicks ignored until it
// ends. The control keeps keyboard focus (it is not disabled), so a keyboard user stays in place.
export async function busy(control, busyLabel, work) {
  if (control.getAttribute('aria-busy') === 'true') return undefined;
  const label = control.textContent;
  if (typeof busyLabel === 'function') busyLabel = busyLabel();
  control.setAttribute('aria-busy', 'true');
  if (busyLabel) control.textContent = busyLabel;
  try {
    return await work();
  } finally {
    control.removeAttribute('aria-busy');
    // A refresh during the run may have given the control its new label; keep that one.
    if (busyLabel && control.textContent === busyLabel) control.textContent = label;
  }
}

// A button whose click runs an async action with busy state; clicks during the run are ignored.
export function actionButton(label, busyLabel, action, props = {}) {
  const button = h('button', { type: 'button', ...props }, label);
  button.addEventListener('click', () => busy(button, busyLabel, () => action(button)));
  return button;
}
