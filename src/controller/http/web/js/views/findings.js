// False positives: the farm's count of new ones (a tile), a campaign's
// findings grouped by file content with new ones on top (its page shows them
// first), and the farm-level view by definitions version (#/findings). The
// server groups, counts and pages; the page shows one page of rows at a
// time, so a campaign of 10,000 findings stays light. File names and
// detections come from other machines' scanners: shown only as text.
import { download, send } from '../api.js';
import { token } from '../login.js';
import { $, cellWithMore, el, readWell, statePill } from '../format.js';
import { view } from '../state.js';

const CAMPAIGN_PAGE = 50;
const VERSION_PAGE = 50;
const number = new Intl.NumberFormat('en-US');

function bytes(n) {
  if (n === null || n === undefined) return '';
  if (n < 1024) return n + ' B';
  if (n < 1024 * 1024) return (n / 1024).toFixed(n < 10240 ? 1 : 0) + ' KiB';
  return (n / 1024 / 1024).toFixed(1) + ' MiB';
}

function sampleCell(sha, kept) {
  // Not collected: beyond --collect-found, or the collect failed (the
  // client's row says why); not kept: the samples folder was full.
  if (!sha) return el('span', 'muted', 'not collected');
  if (!kept) return el('span', 'muted', 'not kept');
  const a = el('a', 'download', 'download');
  a.href = '/api/samples/' + encodeURIComponent(sha);
  a.setAttribute('download', sha + '.sample');
  a.title = 'SHA-256 ' + sha;
  a.onclick = (e) => {
    if (!token()) return;
    e.preventDefault();
    download(a.href, sha + '.sample');
  };
  return a;
}

// "new 3 · known 10 · gone 2", each state by colour and word.
function countsLine(counts) {
  const line = el('span', 'fp-counts');
  for (const [key, word] of [['new', 'new'], ['known', 'known'], ['gone', 'gone']]) {
    const n = counts && typeof counts[key] === 'number' ? counts[key] : 0;
    const item = el('span', 'fp-count');
    item.append(statePill(word, 'fp-' + key), el('b', '', number.format(n)));
    line.appendChild(item);
  }
  return line;
}

// "‹ previous  51–100 of 10,000 files  next ›"
function pager(offset, limit, total, noun, go) {
  const box = el('div', 'pager');
  const prev = el('button', 'plain', '‹ previous');
  prev.type = 'button';
  prev.disabled = offset <= 0;
  prev.onclick = () => go(Math.max(0, offset - limit));
  const next = el('button', 'plain', 'next ›');
  next.type = 'button';
  next.disabled = offset + limit >= total;
  next.onclick = () => go(offset + limit);
  const last = Math.min(total, offset + limit);
  const where = total === 0 ? '0 ' + noun
    : number.format(offset + 1) + '–' + number.format(last) + ' of ' + number.format(total) + ' ' + noun;
  box.append(prev, el('span', 'muted small', where), next);
  return box;
}

// ------------------------------------------------------ a campaign's page

const shown = { id: null, offset: 0, key: null, loading: false };

function groupRow(g) {
  const tr = el('tr');
  tr.dataset.key = g.key;
  const state = el('td');
  state.appendChild(statePill(g.state, 'fp-' + g.state));
  if (g.state === 'new' && g.baseline) state.appendChild(el('span', 'muted small', ' since ' + g.baseline));
  tr.appendChild(state);
  tr.appendChild(cellWithMore(g.names, 2));
  const paths = cellWithMore(g.paths, 1);
  paths.classList.add('mono');
  tr.appendChild(paths);
  const machines = (g.machines || []).map((m) => m.host || m.address);
  const who = cellWithMore(machines, 3);
  who.prepend(el('b', '', machines.length + ' '));
  tr.appendChild(who);
  tr.appendChild(el('td', 'num', bytes(g.size)));
  const copy = el('td');
  copy.appendChild(sampleCell(g.sha256, g.sample));
  tr.appendChild(copy);
  return tr;
}

function renderCampaignFindings(data) {
  $('cvf-counts').replaceChildren(countsLine(data.finding_counts));
  $('cvf-json').href = '/api/campaigns/' + data.campaign + '/findings';
  const body = $('cvf-table').tBodies[0];
  body.replaceChildren(...data.groups.map(groupRow));
  $('cvf-table').hidden = data.groups_total === 0;
  $('cvf-pager').replaceChildren(data.groups_total > data.limit
    ? pager(data.offset, data.limit, data.groups_total, 'files', (o) => loadCampaignFindings(data.campaign, o))
    : '');
  const empty = $('cvf-empty');
  empty.hidden = data.groups_total > 0;
  const read = view.detail && (view.detail.clients || []).some((c) => c.report);
  empty.textContent = read ? 'The scanners flagged nothing in this campaign.'
    : 'This campaign read no scanner reports (the controller runs without --logs, or no scan ended).';
}

// Loads a page of a campaign's findings (again when its counts changed).
export async function loadCampaignFindings(id, offset) {
  if (offset !== undefined) shown.offset = offset;
  if (shown.id !== id) {
    shown.id = id;
    shown.offset = offset || 0;
  }
  shown.loading = true;
  const result = await send('GET', '/api/campaigns/' + id + '/findings?offset=' + shown.offset + '&limit=' + CAMPAIGN_PAGE);
  shown.loading = false;
  if (view.name !== 'campaign' || view.id !== id) return;
  if (!readWell('cvf-message', result)) return;
  renderCampaignFindings(result.data);
}

// From the campaign page's refresh: loads when what the campaign counts changed.
export function followCampaignFindings(k) {
  const key = k.id + '|' + JSON.stringify(k.finding_counts || null) + '|' + k.state;
  if (shown.key === key && shown.id === k.id) return;
  shown.key = key;
  loadCampaignFindings(k.id, shown.id === k.id ? shown.offset : 0);
}

export function clearCampaignFindings() {
  shown.id = null;
  shown.key = null;
  $('cvf-counts').replaceChildren();
  $('cvf-table').tBodies[0].replaceChildren();
  $('cvf-pager').replaceChildren();
}

// ---------------------------------------------------- by definitions version

const versions = { chosen: null, offset: 0 };

function versionRow(v) {
  const tr = el('tr');
  tr.dataset.key = v.kov_version;
  tr.classList.toggle('selected', v.kov_version === versions.chosen);
  const counts = v.finding_counts || {};
  const cells = [
    el('td', 'version', v.kov_version || '—'),
    el('td', 'mono', v.compiling_date || ''),
    el('td', 'num', number.format(v.campaigns)),
    el('td', 'num', number.format(v.machines)),
    el('td', 'num', number.format(v.files)),
  ];
  for (const key of ['new', 'known', 'gone']) {
    const td = el('td', 'num');
    const n = counts[key] || 0;
    td.appendChild(n > 0 ? statePill(number.format(n), 'fp-' + key) : el('span', 'muted', '0'));
    cells.push(td);
  }
  tr.append(...cells);
  tr.onclick = () => chooseVersion(v.kov_version, 0);
  return tr;
}

function findingRow(f) {
  const tr = el('tr');
  tr.append(el('td', '', f.name), el('td', 'mono wrap', f.path), el('td', '', f.host || f.address));
  const campaign = el('td', 'num');
  const link = el('a', '', '#' + f.campaign);
  link.href = '#/campaigns/' + f.campaign;
  campaign.appendChild(link);
  const since = el('td', 'muted', f.baseline ? 'since ' + f.baseline : 'no earlier definitions');
  const copy = el('td');
  copy.appendChild(sampleCell(f.sha256, !!f.sample));
  tr.append(campaign, since, copy);
  return tr;
}

async function chooseVersion(version, offset) {
  versions.chosen = version;
  versions.offset = offset;
  for (const tr of $('fv-versions').tBodies[0].rows) tr.classList.toggle('selected', tr.dataset.key === version);
  $('fv-new-title').textContent = 'New false positives of ' + version;
  $('fv-new').hidden = false;
  const result = await send('GET', '/api/findings?new=1&version=' + encodeURIComponent(version) +
    '&offset=' + offset + '&limit=' + VERSION_PAGE);
  if (versions.chosen !== version || !result.ok) return;
  const d = result.data;
  $('fv-findings').tBodies[0].replaceChildren(...d.findings.map(findingRow));
  $('fv-pager').replaceChildren(pager(d.offset, d.limit, d.total, d.total === 1 ? 'finding' : 'findings',
    (o) => chooseVersion(version, o)));
  $('fv-empty').hidden = d.total > 0;
}

// Shows the farm-level view (#/findings) with fresh figures.
export async function showFindingsView() {
  const result = await send('GET', '/api/findings/versions');
  if (view.name !== 'findings') return;
  if (!readWell('fv-message', result)) return;
  const list = result.data;
  $('fv-versions').tBodies[0].replaceChildren(...list.map(versionRow));
  $('fv-versions-empty').hidden = list.length > 0;
  const chosen = list.some((v) => v.kov_version === versions.chosen) ? versions.chosen
    : list.length ? list[0].kov_version : null;
  if (chosen) chooseVersion(chosen, chosen === versions.chosen ? versions.offset : 0);
  else $('fv-new').hidden = true;
}
