// The controller's JSON API and its event stream (/api/events).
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
  try {
    res = await fetch(url, {
      method: method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      cache: 'no-store',
    });
  } catch (e) {
    return { ok: false, error: 'the server cannot be reached' };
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

// Follows the event stream. on: open(), down(closed) when the stream broke
// (closed: the browser gave up; a new stream follows in 5 s), client(c),
// campaign(k), exchange(x), store(s) with the event's JSON, resync() when
// the server dropped events for this page.
export function listen(on) {
  const es = new EventSource('/api/events');
  es.onopen = () => on.open();
  es.onerror = () => {
    const closed = es.readyState === EventSource.CLOSED;
    on.down(closed);
    if (closed) setTimeout(() => listen(on), 5000);
  };
  for (const name of ['client', 'campaign', 'exchange', 'store']) {
    es.addEventListener(name, (e) => on[name](JSON.parse(e.data)));
  }
  es.addEventListener('resync', () => on.resync());
}
