// How the page calls the program. `call(operation, ...args)` answers the operation's JSON, or
// fails with a BridgeError whose message is a finished sentence for the user. The page never
// builds a request any other way.
//
// The transport is picked once, when the module loads:
//
// 1. In the window: the window host registers a script message handler named "vellowen"
//    (window.webkit.messageHandlers.vellowen). Each call posts one JSON text:
//
//        {"id": 7, "method": "get_state", "params": []}
//
//    "id" is a whole number unique among this page's calls, "method" the operation's name and
//    "params" its positional arguments (missing trailing arguments take their defaults). The host
//    runs the operation on one of its call threads and answers with one JSON text:
//
//        {"id": 7, "ok": true, "result": <the operation's answer>}
//        {"id": 7, "ok": false, "error": "<a finished sentence>"}
//
//    either as the reply to the message (a handler registered with replies: the promise that
//    postMessage returns resolves with that text), or, from a handler without replies, by calling
//    window.vellowenResolve(text) in the page. Answers may arrive in any order; the id pairs each
//    with its call. "ok" false is only for a call that failed outside the operation's own guard (an
//    unguarded operation that failed, a method that is not published); a guarded operation's
//    refusal is an ordinary answer, {"ok": false, "error": …} inside "result".
//
// 2. In a browser against the development host (vellowen-devhost): POST /api/{operation} with the
//    arguments as a JSON array body, Content-Type application/json, and the header
//    X-Vellowen-Token carrying the token the host put in the address's fragment (#token=…).
//    Status 200 carries the answer; 500 carries {"error": sentence}; anything else failed.

// `reloaded` is true when the program refused an edit because its settings had been changed
// elsewhere (another window or program), and now holds those settings instead.
export class BridgeError extends Error {
  constructor(message, { reloaded = false } = {}) {
    super(message);
    this.reloaded = reloaded;
  }
}

const LOST =
  "Vellowen isn't answering. Check that it is still running, then reload this page.";
const REFUSED =
  "This page isn't connected to Vellowen any more. Open it again from the address Vellowen gave.";

const TOKEN_KEY = 'vellowen.token';

function makeWindowTransport(handler) {
  const pending = new Map();
  let next = 1;

  function settle(text) {
    let answer;
    try {
      answer = typeof text === 'string' ? JSON.parse(text) : text;
    } catch {
      return;
    }
    const waiting = answer && pending.get(answer.id);
    if (!waiting) return;
    pending.delete(answer.id);
    if (answer.ok) waiting.resolve(answer.result);
    else waiting.reject(new BridgeError(answer.error || LOST));
  }
  window.vellowenResolve = settle;

  return (method, params) =>
    new Promise((resolve, reject) => {
      const id = next++;
      pending.set(id, { resolve, reject });
      let reply;
      try {
        reply = handler.postMessage(JSON.stringify({ id, method, params }));
      } catch {
        pending.delete(id);
        reject(new BridgeError(LOST));
        return;
      }
      if (reply && typeof reply.then === 'function') {
        reply.then(settle, () => {
          if (pending.delete(id)) reject(new BridgeError(LOST));
        });
      }
    });
}

function takeToken() {
  const match = /(?:^#|&)token=([0-9A-Fa-f]+)/.exec(location.hash);
  if (match) {
    sessionStorage.setItem(TOKEN_KEY, match[1]);
    // The token stays out of the address bar, bookmarks and history; a reload finds it again.
    history.replaceState(null, '', location.pathname + location.search);
    return match[1];
  }
  return sessionStorage.getItem(TOKEN_KEY) || '';
}

function makeHttpTransport() {
  const token = takeToken();
  return async (method, params) => {
    let response;
    try {
      response = await fetch(`/api/${encodeURIComponent(method)}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Vellowen-Token': token },
        body: JSON.stringify(params),
      });
    } catch {
      throw new BridgeError(LOST);
    }
    if (response.status === 403) throw new BridgeError(REFUSED);
    let body = null;
    try {
      body = await response.json();
    } catch {
      throw new BridgeError(LOST);
    }
    if (response.status === 200) return body;
    throw new BridgeError((body && typeof body.error === 'string' && body.error) || LOST);
  };
}

const handler = window.webkit?.messageHandlers?.vellowen;
const transport = handler ? makeWindowTransport(handler) : makeHttpTransport();

export const inWindow = Boolean(handler);

// Calls one operation with positional arguments; answers what the operation answered.
export function call(operation, ...args) {
  return transport(operation, args);
}

// For actions: like call, but a guarded refusal ({"ok": false, "error": …, "reloaded": true?})
// fails with its sentence, so the caller handles every failure in one place.
export async function act(operation, ...args) {
  const answer = await call(operation, ...args);
  if (answer && answer.ok === false) {
    throw new BridgeError(answer.error || LOST, { reloaded: answer.reloaded === true });
  }
  return answer;
}
