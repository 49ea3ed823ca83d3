// The controller's JSON API and its event stream (/api/events).
import { retryAfter401, withToken, token } from './login.js';
import { setServerClock } from './state.js';

function noteServerTime(res) {
  const d = res.headers.get('Date');
  const t = d ? Date.parse(d) : NaN;
  // The header has whole seconds: the middle of that second is closest.
  if (!isNaN(t)) setServerClock(t + 500);
}

// One request: {ok: true, data} or {ok: false, error} with the server's
// own words when it gave any.
export async function send(method, url, body) {
  let res;
  for (;;) {
    const used = token();
    try {
      res = await fetch(url, {
        method: method,
        headers: withToken(body === undefined ? {} : { 'Content-Type': 'application/json' }),
        body: body === undefined ? undefined : JSON.stringify(body),
        cache: 'no-store',
      });
    } catch (e) {
      return { ok: false, error: 'the server cannot be reached' };
    }
    if (res.status !== 401 || !(await retryAfter401(used))) break;
  }
  noteServerTime(res);
  let data = null;
  try {
    data = await res.json();
  } catch (e) {
    data = null;
  }
  if (!res.ok) {
    return { ok: false, error: (data && data.error) || 'HTTP ' + res.status };
  }
  return { ok: true, data: data };
}

// Saves the file at url as name. A plain link cannot send the token, so
// with one the file is fetched with it and saved from memory.
export async function download(url, name) {
  let res;
  for (;;) {
    const used = token();
    try {
      res = await fetch(url, { headers: withToken({}), cache: 'no-store' });
    } catch (e) {
      return;
    }
    if (res.status !== 401 || !(await retryAfter401(used))) break;
  }
  if (!res.ok) return;
  const link = document.createElement('a');
  link.href = URL.createObjectURL(await res.blob());
  link.download = name;
  link.click();
  setTimeout(() => URL.revokeObjectURL(link.href), 60000);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Reads a text/event-stream body, calling on[name] for each event; returns
// when the stream ends. retry(ms) gets the server's reconnection delay.
async function readEvents(body, on, retry) {
  const reader = body.pipeThrough(new TextDecoderStream()).getReader();
  let buffer = '';
  let name = '';
  let data = [];
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    buffer += value;
    let nl;
    while ((nl = buffer.indexOf('\n')) >= 0) {
      const line = buffer.slice(0, nl).replace(/\r$/, '');
      buffer = buffer.slice(nl + 1);
      if (line === '') {
        if (data.length) dispatch(on, name || 'message', data.join('\n'));
        name = '';
        data = [];
        continue;
      }
      if (line.startsWith(':')) continue;
      const colon = line.indexOf(':');
      const field = colon < 0 ? line : line.slice(0, colon);
      const text = colon < 0 ? '' : line.slice(colon + 1).replace(/^ /, '');
      if (field === 'event') name = text;
      else if (field === 'data') data.push(text);
      else if (field === 'retry' && /^[0-9]+$/.test(text)) retry(Number(text));
    }
  }
}

function dispatch(on, name, data) {
  if (name === 'resync') on.resync();
  else if (['client', 'campaign', 'exchange', 'store'].includes(name)) on[name](JSON.parse(data));
}

// Follows the event stream. on: open(), down(closed) when the stream broke
// (closed: refused or unreachable, a new try follows in 5 s; otherwise a new
// stream follows after the server's retry delay), client(c), campaign(k),
// exchange(x), store(s) with the event's JSON, resync() when the server dropped events
// for this page. Read with fetch rather than EventSource, which cannot send
// the token's header.
export async function listen(on) {
  let retryMs = 2000;
  for (;;) {
    const used = token();
    let res;
    try {
      res = await fetch('/api/events', { headers: withToken({ Accept: 'text/event-stream' }), cache: 'no-store' });
    } catch (e) {
      on.down(true);
      await sleep(5000);
      continue;
    }
    if (res.status === 401) {
      on.down(true);
      if (!(await retryAfter401(used))) await sleep(5000);
      continue;
    }
    if (!res.ok || !res.body) {
      on.down(true);
      await sleep(5000);
      continue;
    }
    on.open();
    try {
      await readEvents(res.body, on, (ms) => {
        retryMs = ms;
      });
    } catch (e) {
      // a broken stream: as its end
    }
    on.down(false);
    await sleep(retryMs);
  }
}
