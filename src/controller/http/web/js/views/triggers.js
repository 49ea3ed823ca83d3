// The triggers that start campaigns without a person: what starts each, its
// plan, when it last fired (and which campaign), when it fires next. Read
// from /api/triggers when the page loads, after every campaign's change and
// every few seconds (the clocks and the files change without an event).
import { send } from '../api.js';
import { $, ago, clock, el } from '../format.js';

let shown = [];

function starts(t) {
  const td = el('td');
  if (t.kind === 'definitions') {
    td.append(el('span', '', 'new definitions in '), el('span', 'mono', t.file));
    if (t.version) td.append(el('span', 'trigger-note', 'now ' + t.version));
  } else {
    td.append(el('span', '', 'every ' + t.every));
  }
  if (t.source === 'command line') td.append(el('span', 'trigger-note', 'from the command line'));
  if (t.problem) td.append(el('span', 'trigger-note problem', t.problem));
  return td;
}

function fired(t) {
  const td = el('td');
  if (t.last_fired === null) {
    td.textContent = 'never';
    return td;
  }
  td.append(el('span', '', ago(t.last_fired)));
  td.title = clock(t.last_fired);
  if (t.last_campaign !== null) {
    const a = el('a', '', '#' + t.last_campaign);
    a.href = '#/campaigns/' + t.last_campaign;
    td.append(el('span', '', ' '), a);
  }
  if (t.kind === 'definitions' && t.fired_version) td.append(el('span', 'trigger-note', t.fired_version));
  return td;
}

function next(t) {
  const td = el('td');
  if (t.pending) {
    td.append(el('span', 'state s-stopping', 'waiting'));
    const why = t.waiting_for || (t.pending_version ? 'for ' + t.pending_version : 'to start');
    td.append(el('span', 'trigger-note', why));
    return td;
  }
  if (t.kind === 'definitions') {
    td.textContent = 'on a new version';
    td.className = 'muted';
  } else if (t.next !== null) {
    td.textContent = clock(t.next);
  }
  return td;
}

function render() {
  const tbody = $('triggers').tBodies[0];
  const rows = shown.map((t) => {
    const tr = document.createElement('tr');
    tr.dataset.id = t.id;
    // A plan file of the command line by its name; the path on hover.
    const plan = el('td', '', t.source === 'command line' ? t.plan.replace(/^.*\//, '') : t.plan);
    if (t.source === 'command line') plan.title = t.plan;
    tr.append(starts(t), plan, fired(t), next(t));
    return tr;
  });
  tbody.replaceChildren(...rows);
  $('triggers').hidden = shown.length === 0;
  $('triggers-empty').hidden = shown.length !== 0;
}

export async function loadTriggers() {
  const result = await send('GET', '/api/triggers');
  if (!result.ok || !Array.isArray(result.data)) return;
  shown = result.data;
  render();
}

let soon = null;
// A load within a second, however often asked meanwhile (a running
// campaign changes many times a second).
export function refreshTriggers() {
  if (soon !== null) return;
  soon = setTimeout(() => {
    soon = null;
    loadTriggers();
  }, 1000);
}

export function initTriggers() {
  loadTriggers();
  setInterval(() => {
    if (!document.hidden) loadTriggers();
  }, 5000);
}
