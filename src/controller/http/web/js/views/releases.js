// Releases: the farm's answer per definitions version (#/releases), and one
// release (#/releases/V): its gate with the reasons, its findings with a
// verdict for each, and the machines that count nowhere in it. The server
// decides the states and the gate; the page shows them and sends verdicts
// (POST /api/triage), then reads the release again. Detections, paths,
// hosts and notes come from other machines and people: shown only as text.
import { send } from '../api.js';
import { $, cellWithMore, clock, el, fullTime, plural, readWell, statePill } from '../format.js';
import { campaigns, schedule, view } from '../state.js';

const number = new Intl.NumberFormat('en-US');
const REASONS_SHOWN = 8;

// The verdicts a person can give, as the buttons name them.
const VERDICTS = [
  ['confirmed', 'confirmed', 'A false positive: confirmed (and reported)'],
  ['true_detection', 'true detection', 'The file is not clean: the detection is right'],
  ['ignored', 'ignored', 'Nothing to do about it'],
  ['open', 'reopen', 'Take the verdict back: the finding is open again'],
];
const VERDICT_WORD = { open: 'open', confirmed: 'confirmed', true_detection: 'true detection', ignored: 'ignored' };
const STATE_GROUP = {
  new: 'New: flagged under this release, by no machine under the baseline',
  known: 'Known: flagged under the baseline too',
  fixed: 'Fixed: flagged under the baseline, no longer under this release',
};

function releaseHref(version) {
  return '#/releases/' + encodeURIComponent(version);
}

function gatePill(verdict) {
  return statePill(verdict, 'gate-' + verdict);
}

// A count, as a coloured pill when it is more than 0.
function countCell(n, cls) {
  const td = el('td', 'num');
  td.appendChild(n > 0 ? statePill(number.format(n), cls) : el('span', 'muted', '0'));
  return td;
}

function campaignLinks(ids) {
  const span = el('span', 'campaign-links');
  (ids || []).forEach((id, i) => {
    if (i > 0) span.appendChild(document.createTextNode(', '));
    const a = el('a', '', '#' + id);
    a.href = '#/campaigns/' + id;
    // The row opens the release; the link, the campaign.
    a.onclick = (e) => e.stopPropagation();
    span.appendChild(a);
  });
  return span;
}

// --------------------------------------------------------- the releases

function releaseRow(r) {
  const tr = el('tr');
  tr.dataset.key = r.version;
  const g = r.gate || {};
  const gate = el('td');
  gate.appendChild(gatePill(g.verdict));
  const last = el('td', '', clock(r.last_started));
  last.title = fullTime(r.last_started);
  const campaigns = el('td');
  campaigns.appendChild(campaignLinks(r.campaigns));
  const off = el('td', 'num');
  off.appendChild(r.machines_not_on_release > 0
    ? statePill(number.format(r.machines_not_on_release), 'off-release')
    : el('span', 'muted', '0'));
  tr.append(
    el('td', 'version', r.version), gate, last, campaigns, el('td', 'num', number.format(r.machines)), off,
    // New ones all with a verdict hold nothing: no alarm colour then.
    g.new_without_verdict > 0 ? countCell(g.new, 'fp-new') : el('td', 'num', number.format(g.new || 0)),
    countCell(g.new_without_verdict, 'v-open-new'), countCell(g.known, 'fp-known'),
    countCell(g.fixed, 'fp-gone'), el('td', r.baseline ? 'version' : 'muted', r.baseline || 'none'));
  tr.title = 'Release ' + r.version + ': ' + g.verdict;
  tr.onclick = () => {
    location.hash = releaseHref(r.version);
  };
  return tr;
}

async function loadReleases() {
  const result = await send('GET', '/api/releases');
  if (view.name !== 'releases') return;
  if (!readWell('rl-message', result)) return;
  const list = Array.isArray(result.data) ? result.data : [];
  $('rl-table').tBodies[0].replaceChildren(...list.map(releaseRow));
  $('rl-table').hidden = list.length === 0;
  $('rl-empty').hidden = list.length > 0;
}

// ------------------------------------------------------------ a release

// What the person typed and has not sent yet, and the order the findings
// were first shown in: rows stay where they are while verdicts are given.
const one = { version: null, drafts: new Map(), order: new Map(), busy: new Set(), errors: new Map() };

function findingKey(f) {
  return (f.sha256 || 'path:' + (f.paths || []).join('\n')) + '\u0000' + f.detection;
}

function verdictCell(f) {
  const td = el('td', 'verdict');
  const open = f.verdict === 'open';
  td.appendChild(statePill(VERDICT_WORD[f.verdict] || f.verdict,
    open ? (f.state === 'new' ? 'v-open-new' : 'v-open') : 'v-' + f.verdict));
  if (!open && (f.who || f.at)) {
    const by = [f.who ? 'by ' + f.who : '', f.at ? clock(f.at) : ''].filter((x) => x).join(', ');
    const line = el('span', 'who muted small', by);
    if (f.at) line.title = fullTime(f.at);
    td.appendChild(line);
  }
  return td;
}

function triageCells(f, key) {
  const note = el('td', 'note');
  const actions = el('td', 'triage');
  if (!f.sha256) {
    // A verdict is kept per file content; this one's is unknown.
    note.appendChild(el('span', 'muted small', f.note || ''));
    actions.appendChild(el('span', 'muted small', 'no verdict without the file\u2019s content (not collected)'));
    return [note, actions];
  }
  const input = el('input', 'note-input');
  input.type = 'text';
  input.maxLength = 4000;
  input.spellcheck = false;
  input.placeholder = 'note, sent with the verdict';
  input.setAttribute('aria-label', 'Note on ' + f.detection);
  input.value = one.drafts.has(key) ? one.drafts.get(key) : f.note || '';
  // A note that differs from the one kept is not sent until a verdict is.
  const mark = () => {
    const unsent = input.value !== (f.note || '');
    input.classList.toggle('unsent', unsent);
    input.title = unsent ? 'Not sent yet: a verdict button sends it' : '';
  };
  input.oninput = () => {
    one.drafts.set(key, input.value);
    mark();
  };
  mark();
  note.appendChild(input);
  const busy = one.busy.has(key);
  const buttons = el('div', 'triage-buttons');
  for (const [verdict, word, title] of VERDICTS) {
    const b = el('button', 'plain verdict-button', word);
    b.type = 'button';
    b.dataset.verdict = verdict;
    b.title = title;
    const current = f.verdict === verdict;
    b.setAttribute('aria-pressed', current && verdict !== 'open' ? 'true' : 'false');
    // Reopening an open finding changes nothing; the others can be given
    // again, with a new note.
    b.disabled = busy || (verdict === 'open' && current);
    b.onclick = () => giveVerdict(f, key, verdict, input.value);
    buttons.appendChild(b);
  }
  actions.appendChild(buttons);
  const error = one.errors.get(key);
  if (error) actions.appendChild(el('span', 'message error small triage-error', error));
  return [note, actions];
}

function findingRow(f) {
  const key = findingKey(f);
  const tr = el('tr', 'finding f-' + f.state + (f.verdict === 'open' ? ' open' : ''));
  tr.dataset.key = key;
  tr.dataset.state = f.state;
  tr.dataset.verdict = f.verdict;
  const state = el('td');
  state.appendChild(statePill(f.state, 'fp-' + (f.state === 'fixed' ? 'gone' : f.state)));
  const machines = cellWithMore(f.machines, 3);
  machines.prepend(el('b', '', (f.machines || []).length + ' '));
  // Files of the same name with other contents are other findings: the
  // start of the SHA-256 tells them apart.
  const file = cellWithMore(f.paths, 2, 'mono file');
  file.appendChild(el('span', 'sha muted small', f.sha256 ? 'SHA-256 ' + f.sha256.slice(0, 12) + '\u2026'
    : 'content unknown'));
  tr.append(state, el('td', 'detection wrap', f.detection), file, machines, verdictCell(f), ...triageCells(f, key));
  if (f.sha256) tr.title = 'SHA-256 ' + f.sha256;
  return tr;
}

function groupRow(state, list) {
  const tr = el('tr', 'group');
  const th = el('th');
  th.colSpan = 7;
  th.scope = 'colgroup';
  th.appendChild(statePill(state, 'fp-' + (state === 'fixed' ? 'gone' : state)));
  const open = list.filter((f) => f.verdict === 'open').length;
  let text = ' ' + plural(list.length, 'finding', 'findings');
  if (open > 0 && state === 'new') text += ', ' + open + ' without a verdict';
  th.appendChild(el('b', '', text));
  th.appendChild(el('span', 'muted small', ' \u2014 ' + STATE_GROUP[state]));
  tr.appendChild(th);
  return tr;
}

// The findings in the order they were first shown in: as the server
// orders them (new, known, fixed), the new ones without a verdict first.
function ordered(findings) {
  const rank = { new: 0, known: 1, fixed: 2 };
  const fresh = findings.map((f, i) => ({ f: f, i: i, key: findingKey(f) }));
  if (one.order.size === 0) {
    fresh.sort((a, b) => (rank[a.f.state] - rank[b.f.state]) ||
      ((a.f.state === 'new' && a.f.verdict !== 'open') - (b.f.state === 'new' && b.f.verdict !== 'open')) ||
      a.i - b.i);
    fresh.forEach((x, n) => one.order.set(x.key, n));
    return fresh.map((x) => x.f);
  }
  const at = (x) => (one.order.has(x.key) ? one.order.get(x.key) : one.order.size + x.i);
  fresh.sort((a, b) => (rank[a.f.state] - rank[b.f.state]) || at(a) - at(b));
  for (const x of fresh) if (!one.order.has(x.key)) one.order.set(x.key, one.order.size);
  return fresh.map((x) => x.f);
}

function gateSummary(g, r) {
  if (g.verdict === 'pass') {
    return 'Every new finding has a verdict and every machine on the release had its reports read.';
  }
  if (g.verdict === 'fail') {
    return plural(g.new_without_verdict, 'new finding has', 'new findings have') + ' no verdict yet.';
  }
  return r.machines === 0 ? 'No machine is on the release.' : 'Not every report of the release was read.';
}

function machineRows(list) {
  return (list || []).map((m) => {
    const tr = el('tr');
    const campaign = el('td', 'num');
    const a = el('a', '', '#' + m.campaign);
    a.href = '#/campaigns/' + m.campaign;
    campaign.appendChild(a);
    tr.append(el('td', '', m.host || ''), el('td', 'mono', m.address || ''), el('td', 'version', m.definitions || '—'),
      campaign, el('td', 'wrap', m.why || ''));
    return tr;
  });
}

function renderRelease(r) {
  const g = r.gate || {};
  $('r1-title').textContent = 'Release ' + r.version;
  $('r1-verdict').replaceChildren(gatePill(g.verdict));
  $('r1-json').href = '/api/releases/' + encodeURIComponent(r.version);
  const panel = $('r1-gate');
  panel.className = 'panel gate gate-' + g.verdict;
  $('r1-summary').textContent = gateSummary(g, r);
  // The first reasons; the findings below have the rest.
  const reasons = g.reasons || [];
  const items = reasons.slice(0, REASONS_SHOWN).map((text) => el('li', '', text));
  if (reasons.length > REASONS_SHOWN) {
    items.push(el('li', 'muted more', 'and ' + plural(reasons.length - REASONS_SHOWN, 'more reason', 'more reasons') +
      ': the findings below'));
  }
  $('r1-reasons').replaceChildren(...items);
  $('r1-reasons').hidden = !reasons.length;
  const facts = [
    ['Exit status', g.exit_code + ', as gate and run --fail-on-new end'],
    ['Baseline', r.baseline || 'none (the first release scanned)'],
    ['Campaigns', campaignLinks(r.campaigns)],
    ['Last tested', fullTime(r.last_started)],
    ['Machines on it', String(r.machines) + (g.machines_read !== r.machines ? ', ' + g.machines_read + ' with their reports read' : '')],
    ['Not on it', String((r.not_on_release || []).length)],
    ['New', String(g.new) + ', ' + g.new_without_verdict + ' without a verdict'],
    ['Known, fixed', g.known + ', ' + g.fixed],
  ];
  const dl = $('r1-facts');
  dl.replaceChildren();
  for (const [name, value] of facts) {
    const dd = el('dd');
    if (typeof value === 'string') dd.textContent = value;
    else dd.appendChild(value);
    dl.append(el('dt', '', name), dd);
  }

  const findings = ordered(r.findings || []);
  const rows = [];
  for (const state of ['new', 'known', 'fixed']) {
    const list = findings.filter((f) => f.state === state);
    if (!list.length) continue;
    rows.push(groupRow(state, list), ...list.map(findingRow));
  }
  // The note being typed keeps its focus and caret across the redraw.
  const focused = document.activeElement;
  const focusKey = focused && focused.classList.contains('note-input') ? focused.closest('tr').dataset.key : null;
  const caret = focusKey ? [focused.selectionStart, focused.selectionEnd] : null;
  const body = $('r1-findings').tBodies[0];
  body.replaceChildren(...rows);
  if (focusKey) {
    for (const tr of body.rows) {
      if (tr.dataset.key !== focusKey) continue;
      const input = tr.querySelector('input.note-input');
      if (input) {
        input.focus();
        input.setSelectionRange(caret[0], caret[1]);
      }
    }
  }
  $('r1-findings').hidden = findings.length === 0;
  $('r1-findings-empty').hidden = findings.length > 0;

  const off = r.not_on_release || [];
  $('r1-off').tBodies[0].replaceChildren(...machineRows(off));
  $('r1-off').hidden = off.length === 0;
  $('r1-off-empty').hidden = off.length > 0;
  const unread = r.unread || [];
  $('r1-unread').tBodies[0].replaceChildren(...machineRows(unread));
  $('r1-unread').hidden = unread.length === 0;
  $('r1-unread-empty').hidden = unread.length > 0;
}

let loads = 0;
async function loadRelease() {
  const version = view.id;
  const n = ++loads;
  const result = await send('GET', '/api/releases/' + encodeURIComponent(version));
  // Only the newest answer for the release still shown counts.
  if (view.name !== 'release' || view.id !== version || n !== loads) return;
  if (!readWell('r1-message', result)) return;
  renderRelease(result.data);
}

async function giveVerdict(f, key, verdict, noteText) {
  one.busy.add(key);
  one.errors.delete(key);
  for (const b of document.querySelectorAll('#r1-findings tr.finding')) {
    if (b.dataset.key === key) b.querySelectorAll('button').forEach((x) => (x.disabled = true));
  }
  const result = await send('POST', '/api/triage', {
    sha256: f.sha256, detection: f.detection, verdict: verdict, note: noteText,
  });
  one.busy.delete(key);
  if (result.ok) one.drafts.delete(key);
  else one.errors.set(key, result.error);
  if (result.ok) loadTile();
  if (view.name === 'release') await loadRelease();
}

// ---------------------------------------------------------- the farm tile

// The farm's false-positive tile: the new findings of the newest release
// that nobody has given a verdict yet (the ones its gate fails on). Read
// again a little after the campaigns change (a state, what the newest one
// found) and after a verdict from this page.
const tile = { key: null, timer: null, release: null };

async function loadTile() {
  const result = await send('GET', '/api/releases');
  if (!result.ok || !Array.isArray(result.data)) return;
  tile.release = result.data.length > 0 ? result.data[0] : null;
  schedule();
}

export function followReleaseTile() {
  let newest = null;
  let key = '';
  for (const k of campaigns.values()) {
    key += k.id + ':' + k.state + ' ';
    if (!newest || k.id > newest.id) newest = k;
  }
  key += JSON.stringify(newest ? newest.finding_counts || null : null);
  if (key === tile.key || tile.timer) return;
  tile.key = key;
  tile.timer = setTimeout(() => {
    tile.timer = null;
    loadTile();
  }, tile.release ? 2000 : 0);
}

export function renderReleaseTile() {
  const r = tile.release;
  const n = r && r.gate ? r.gate.new_without_verdict || 0 : 0;
  const b = $('n-new-fp');
  if (b.textContent !== String(n)) b.textContent = String(n);
  const a = b.parentNode;
  a.classList.toggle('alert', n > 0);
  a.title = r ? `New false positives of release ${r.version} without a verdict (click: the release)`
    : 'No release scanned yet';
  const href = r ? releaseHref(r.version) : '#/releases';
  if (a.getAttribute('href') !== href) a.setAttribute('href', href);
}

// ----------------------------------------------------------------- views

// #/releases with fresh figures.
export function showReleasesView() {
  loadReleases();
}

// #/releases/V, in the server's order again; notes typed and not sent are
// kept while the same release is shown.
export function showReleaseView(version) {
  one.order.clear();
  one.errors.clear();
  if (one.version !== version) {
    one.version = version;
    one.drafts.clear();
    $('r1-title').textContent = 'Release ' + version;
    $('r1-verdict').replaceChildren();
    $('r1-summary').textContent = '';
    $('r1-reasons').replaceChildren();
    $('r1-facts').replaceChildren();
    $('r1-findings').tBodies[0].replaceChildren();
    $('r1-off').tBodies[0].replaceChildren();
    $('r1-unread').tBodies[0].replaceChildren();
  }
  loadRelease();
}

let followTimer = null;
// A campaign changed: what the releases say may have too. Read again at
// most every two seconds while a releases view is shown.
export function followReleases() {
  if ((view.name !== 'releases' && view.name !== 'release') || followTimer) return;
  followTimer = setTimeout(() => {
    followTimer = null;
    if (view.name === 'releases') loadReleases();
    else if (view.name === 'release') loadRelease();
  }, 2000);
}
