// A machine's page (#/clients/ID): who it is and how it is now, its
// campaigns (newest first, paged) with what each came to and its scan time
// beside the campaign's median, and the versions it ran over time. An
// offline machine can be forgotten here (it leaves the farm's list; its
// history stays).
import { send } from '../api.js';
import { $, ago, clientState, duration, el, fullTime, scanFigure, statePill } from '../format.js';
import { clients, view } from '../state.js';

const PAGE = 50;
let offset = 0;
let history = null;

function api(id) {
  return '/api/clients/' + encodeURIComponent(id);
}

function flagged(counts) {
  if (!counts) return '';
  const n = counts.new + counts.known;
  return counts.new > 0 ? n + ' (' + counts.new + ' new)' : String(n);
}

function renderFacts() {
  const id = view.id;
  const live = clients.get(id);
  const known = (history && history.client) || {};
  const c = live || known;
  $('mv-title').textContent = 'Machine ' + (c.host || id);
  const word = live ? clientState(live) : 'not in the list';
  $('mv-state').replaceChildren(statePill(word, live ? undefined : 'offline'));
  const facts = [
    ['Host', c.host || ''],
    ['Address', c.address || ''],
    ['Definitions', (c.kov_version || '—') + (c.compiling_date ? ' of ' + c.compiling_date : '')],
    ['Engine', c.engine_version || '—'],
    ['Connection from', live ? live.peer_address || '' : ''],
    ['Last contact', live && live.last_contact ? ago(live.last_contact) + ' (' + fullTime(live.last_contact) + ')' : ''],
    ['Offline since', live && !live.connected && live.offline_since
      ? ago(live.offline_since) + ' (' + fullTime(live.offline_since) + ')' : ''],
    // Not in the farm's list: forgotten, or not back since the controller started.
    ['Last seen', !live && known.last_seen ? fullTime(known.last_seen) : ''],
    ['First seen', known.first_seen ? fullTime(known.first_seen) : ''],
  ];
  const dl = $('mv-facts');
  dl.replaceChildren();
  for (const [name, value] of facts) if (value) dl.append(el('dt', '', name), el('dd', '', value));
  // Only an offline machine can be forgotten, and only one in the list.
  const slot = $('mv-forget-slot');
  slot.replaceChildren();
  if (live && !live.connected && !live.campaign) {
    const b = el('button', 'danger', 'Forget');
    b.type = 'button';
    b.title = 'Take this offline machine off the farm\'s list; its history stays';
    b.onclick = () => forget(id, b);
    slot.appendChild(b);
  }
}

async function forget(id, button) {
  if (!window.confirm('Forget ' + id + '? It leaves the list; its history stays.')) return;
  button.disabled = true;
  const result = await send('DELETE', api(id));
  const msg = $('mv-message');
  msg.hidden = false;
  msg.classList.toggle('error', !result.ok);
  msg.textContent = result.ok ? 'Forgotten: the machine left the list; its history stays.' : result.error;
  // The farm's event takes it off the list (and this page then says so).
  if (result.ok) $('mv-forget-slot').replaceChildren();
  else button.disabled = false;
}

function cell(text, cls) {
  return el('td', cls || '', text);
}

function renderHistory() {
  const body = $('mv-history').tBodies[0];
  body.replaceChildren();
  const rows = (history && history.campaigns) || [];
  for (const h of rows) {
    const tr = el('tr');
    const link = el('a', '', '#' + h.campaign);
    link.href = '#/campaigns/' + h.campaign;
    const first = el('td', 'num');
    first.appendChild(link);
    const result = el('td');
    result.appendChild(statePill(h.outcome || (h.campaign_state === 'running' ? 'running' : 'unfinished')));
    if (h.campaign_state !== 'done' && h.campaign_state !== 'running') {
      result.appendChild(el('span', 'muted small', ' · campaign ' + h.campaign_state));
    }
    const scan = cell(scanFigure(h.scan_s, h.scan_median_s), 'num');
    if (typeof h.scan_median_s === 'number') scan.title = 'median of the campaign: ' + duration(h.scan_median_s);
    tr.append(first, cell(fullTime(h.started)), result,
      cell((h.kov_version || '—') + (h.compiling_date ? ' · ' + h.compiling_date : ''), 'mono'),
      cell(h.engine_version || '—', 'mono'),
      cell(h.exit_code !== null && h.exit_code !== undefined ? String(h.exit_code) : h.ended ? 'ended' : '—', 'num'),
      scan, cell(flagged(h.finding_counts), 'num'), cell(duration(h.duration_s), 'num'),
      cell(h.cause || '', 'wrap'));
    body.appendChild(tr);
  }
  const total = history ? history.total : 0;
  $('mv-history-empty').hidden = rows.length > 0;
  $('mv-shown').textContent = total > rows.length
    ? (offset + 1) + '–' + (offset + rows.length) + ' of ' + total : total ? String(total) : '';
  const pager = $('mv-pager');
  pager.replaceChildren();
  if (offset > 0) pager.appendChild(pageButton('newer', Math.max(0, offset - PAGE)));
  if (offset + rows.length < total) pager.appendChild(pageButton('older', offset + PAGE));
}

function pageButton(label, at) {
  const b = el('button', 'plain', label);
  b.type = 'button';
  b.onclick = () => {
    offset = at;
    load();
  };
  return b;
}

function renderVersions() {
  const body = $('mv-versions').tBodies[0];
  body.replaceChildren();
  const spans = (history && history.versions) || [];
  for (const v of spans) {
    const tr = el('tr');
    const range = v.first_campaign === v.last_campaign ? '#' + v.first_campaign
      : '#' + v.first_campaign + ' – #' + v.last_campaign;
    tr.append(cell(v.kov_version || '—', 'mono'), cell(v.compiling_date || ''), cell(v.engine_version || '—', 'mono'),
      cell(range + ' (' + v.campaigns + ')'), cell(fullTime(v.first_started)), cell(fullTime(v.last_started)));
    body.appendChild(tr);
  }
  $('mv-versions-empty').hidden = spans.length > 0;
}

async function load() {
  const id = view.id;
  const result = await send('GET', api(id) + '/history?limit=' + PAGE + '&offset=' + offset);
  if (view.name !== 'machine' || view.id !== id) return;
  const msg = $('mv-message');
  if (!result.ok) {
    msg.hidden = false;
    msg.classList.add('error');
    msg.textContent = result.error;
    history = null;
  } else {
    history = result.data;
  }
  renderFacts();
  renderHistory();
  renderVersions();
}

// Shows the machine the address names.
export function showMachineView(id) {
  if (view.name !== 'machine' || view.id !== id) {
    history = null;
    offset = 0;
    $('mv-message').hidden = true;
    $('mv-history').tBodies[0].replaceChildren();
    $('mv-versions').tBodies[0].replaceChildren();
  }
  view.name = 'machine';
  view.id = id;
  $('mv-json').href = api(id) + '/history';
  renderFacts();
  load();
}

// A client event: the facts of the machine shown follow it; a campaign's
// end adds a row.
export function machineUpdate(c) {
  if (view.name !== 'machine' || view.id !== c.id) return;
  renderFacts();
  if (c.state === 'idle' || c.state === 'failed') load();
}
