// Activity: the program's events, newest first, read again with every state poll.

import { h, fill } from './dom.js';

// Only what needs a second look is marked; the rest is the ordinary record.
const LEVEL_WORDS = { warning: 'Warning', error: 'Problem' };
let view = null;

export function show(main, ctx) {
  const list = h('ol', { class: 'events', 'aria-label': 'Recent activity' });
  main.append(h('h1', {}, 'Activity'), list);
  view = { list, last: null };
  update(ctx);
}

export async function update(ctx) {
  if (!view || !view.list.isConnected) return;
  const mine = view;
  let events;
  try {
    events = await ctx.call('get_events', 60);
  } catch (error) {
    ctx.notify(error.message, 'error');
    return;
  }
  if (mine !== view) return;
  // Redraw only when something changed, so reading (and selecting text) is not disturbed.
  const key = JSON.stringify(events);
  if (key === mine.last) return;
  mine.last = key;
  if (events.length === 0) {
    fill(mine.list, h('li', { class: 'empty' }, 'Nothing has happened yet.'));
    return;
  }
  fill(mine.list, events.map((event) =>
    h('li', { class: 'event', 'data-level': event.level },
      LEVEL_WORDS[event.level] && h('span', { class: 'level' }, LEVEL_WORDS[event.level]),
      h('p', { class: 'event-message' }, event.message),
      h('p', { class: 'event-time' },
        event.job && [h('span', { class: 'event-job' }, event.job), ' · '],
        h('time', { title: event.ago }, event.at), ' · ', event.ago))));
}
