// A campaign's page (#/campaigns/ID): its plan and progress, its false
// positives (findings.js), and a row per client with each step's outcome,
// failed clients first. The router of the page's views is here too.
import { download, send } from '../api.js';
import { token } from '../login.js';
import {
  $, duration, el, fullTime, machineHref, plural, scanFigure, statePill, outcomeClass, testsOf,
} from '../format.js';
import { nowS, putCampaign, schedule, view } from '../state.js';
import { Table, versionColumns } from '../table.js';
import { progressBar, stopButton } from './campaigns.js';
import { showRerun, syncRerun } from './rerun.js';
import { clearCampaignFindings, followCampaignFindings, showFindingsView } from './findings.js';
import { showMachineView } from './machine.js';
import { showReleaseView, showReleasesView } from './releases.js';

const STEP_ORDER = ['update', 'engine', 'scan', 'status', 'stop', 'findings', 'collect'];
const STEP_LABEL = {
  update: 'Update', engine: 'Engine update', scan: 'Scan', status: 'Status', stop: 'Stop', findings: 'Findings',
  collect: 'Collect',
};
const RESULT_RANK = { failed: 0, stopped: 1, unfinished: 2, running: 3, completed: 4 };
let table = null;
let tableKey = null;

function stepsOf(c, kind) {
  return (c.steps || []).filter((s) => s.step === kind);
}
// completed, failed or stopped once a client's part ended; before: failed
// as soon as a step failed, else running (unfinished when the campaign
// ended without it, as an interrupted one does).
function clientResult(c, k) {
  if (c.outcome) return c.outcome;
  if (c.completed) return 'completed';
  const bad = (c.steps || []).some((s) => s.outcome !== 'done' && s.outcome !== 'skipped');
  if (bad) return 'failed';
  return k.state === 'running' ? 'running' : 'unfinished';
}

// "2 (1 new)": files flagged, and how many of them are new; "" when the
// client's report was not read.
function flaggedText(counts) {
  if (!counts) return '';
  const flagged = counts.new + counts.known;
  return counts.new > 0 ? flagged + ' (' + counts.new + ' new)' : String(flagged);
}

function stepColumn(kind) {
  return {
    label: STEP_LABEL[kind], cls: 'step-' + kind,
    text: (c) => {
      const s = stepsOf(c, kind);
      return s.length ? s[s.length - 1].outcome + ' ' + s[s.length - 1].text : '';
    },
    sort: (c) => {
      const s = stepsOf(c, kind);
      return s.length ? s[s.length - 1].outcome : '';
    },
    render: (td, c, r, i) => {
      const s = stepsOf(c, kind);
      const last = s.length ? s[s.length - 1] : null;
      const key = last ? s.length + '|' + last.outcome + '|' + last.text : '';
      if (r.cache[i] === key) return;
      r.cache[i] = key;
      td.replaceChildren();
      td.removeAttribute('title');
      if (!last) {
        td.textContent = '—';
        return;
      }
      const pill = statePill(last.outcome, outcomeClass(last.outcome));
      td.appendChild(pill);
      if (s.length > 1) td.appendChild(el('span', 'muted small', ' ×' + s.length));
      if (last.text) {
        td.title = last.text;
        if (last.outcome !== 'done') td.appendChild(el('span', 'outcome-text', last.text));
      }
    },
  };
}

// A column per step of the plan (and per step a client went through).
function detailColumns(k) {
  const kinds = new Set();
  const p = k.plan || {};
  if (p.update) kinds.add('update');
  if (p.engine) kinds.add('engine');
  if (p.scan) kinds.add('scan').add('status');
  if (p.collect && p.collect.length) kinds.add('collect');
  for (const c of k.clients || []) for (const s of c.steps || []) kinds.add(s.step);
  const steps = STEP_ORDER.filter((s) => kinds.has(s));
  // The result follows the campaign as it is now, not as it was when the
  // columns were made.
  const result = (c) => clientResult(c, view.detail || k);
  const cols = [
    {
      label: 'Host', text: (c) => c.host || '', sort: (c) => c.host || '',
      render: (td, c, r, i) => {
        if (r.cache[i] === c.id) return;
        r.cache[i] = c.id;
        const a = el('a', '', c.host || c.id);
        a.href = machineHref(c.id);
        td.replaceChildren(a);
      },
    },
    { label: 'Address', cls: 'mono', text: (c) => c.address || '', sort: (c) => c.address || '' },
    {
      label: 'Result', cls: 'result', text: (c) => result(c) + ' ' + (c.cause || ''),
      sort: (c) => RESULT_RANK[result(c)],
      render: (td, c, r, i) => {
        const word = result(c);
        const key = word + '|' + (c.cause || '');
        if (r.cache[i] !== key) {
          r.cache[i] = key;
          td.replaceChildren(statePill(word));
          td.removeAttribute('title');
          // Why it did not complete: the step and its outcome, the client's text.
          if (c.cause && word !== 'completed') {
            td.title = c.cause;
            td.appendChild(el('span', 'outcome-text cause', c.cause));
          }
        }
      },
    },
    ...versionColumns(),
    ...steps.map(stepColumn),
    {
      label: 'Exit code', cls: 'num',
      text: (c) => c.exit_code !== null && c.exit_code !== undefined ? String(c.exit_code) : c.ended ? 'ended' : '—',
      sort: (c) => c.exit_code !== null && c.exit_code !== undefined ? c.exit_code : c.ended ? 9e9 : null,
    },
    // Only where the scanners' reports were read (the controller has --logs).
    ...(kinds.has('findings') ? [{
      label: 'Flagged', cls: 'num',
      text: (c) => flaggedText(c.finding_counts),
      sort: (c) => (c.finding_counts ? c.finding_counts.new * 1e6 + c.finding_counts.known : null),
    }] : []),
    { label: 'Collected', cls: 'wrap mono', text: (c) => (c.collected || []).join(', '), sort: (c) => (c.collected || []).length },
    // The scan's time beside the campaign's median: a slow machine shows.
    {
      label: 'Scan time', cls: 'num scan-time', filter: false, text: (c) => scanFigure(c.scan_s, c.scan_median_s),
      sort: (c) => (typeof c.scan_s === 'number' ? c.scan_s : null),
    },
    { label: 'Time', cls: 'num', filter: false, text: (c) => duration(c.duration_s), sort: (c) => c.duration_s },
  ];
  return { key: steps.join(','), cols: cols };
}

function scanMedian(k) {
  const c = (k.clients || []).find((x) => typeof x.scan_median_s === 'number');
  return c ? duration(c.scan_median_s) : '';
}

function renderDetail() {
  const k = view.detail;
  if (!k) return;
  $('cv-title').textContent = 'Campaign #' + k.id;
  $('cv-state').replaceChildren(statePill(k.state));
  $('cv-json').href = '/api/campaigns/' + k.id;
  const csv = $('cv-csv');
  csv.href = '/api/campaigns/' + k.id + '/csv';
  csv.setAttribute('download', 'campaign-' + k.id + '.csv');
  // A plain link cannot send the token: with one, fetched and saved.
  csv.onclick = (e) => {
    if (!token()) return;
    e.preventDefault();
    download(csv.href, 'campaign-' + k.id + '.csv');
  };
  $('cv-stop-slot').replaceChildren(k.state === 'running' ? stopButton(k.id) : '');
  showRerun(k);
  $('cv-progress').replaceChildren(progressBar(k));
  const p = k.plan || {};
  const facts = [
    ['Started', fullTime(k.started)],
    ['Ended', k.ended ? fullTime(k.ended) : k.state === 'running' ? 'running' : ''],
    ['Median scan', scanMedian(k)],
    ['Duration', duration((k.ended || nowS()) - k.started)],
    ['Clients', k.named_clients ? plural(k.total, 'chosen client', 'chosen clients')
      : 'all connected (' + k.total + ')'],
    ['Definitions update', p.update ? p.update + (p.update === 'full' ? ' (1102)' : ' (1103)') : 'none'],
    ['Engine update', p.engine || 'none'],
    ['Scan', p.scan ? (p.scan_code || '1104') + ', ' + plural(testsOf(p), 'test', 'tests') : 'none'],
    ['Status every', p.scan ? duration(p.poll_s) : ''],
    ['Stop after', p.scan ? duration(p.scan_limit_s) : ''],
    ['Collect', p.collect && p.collect.length ? p.collect.join(', ') : 'none'],
    ['Reply within', duration(p.reply_timeout_s)],
    ['Campaign limit', duration(p.timeout_s)],
  ];
  const dl = $('cv-facts');
  dl.replaceChildren();
  for (const [name, value] of facts) dl.append(el('dt', '', name), el('dd', '', value));
  if (k.rerun_of) {
    const link = el('a', 'rerun-of', 'Campaign #' + k.rerun_of);
    link.href = '#/campaigns/' + k.rerun_of;
    const dd = el('dd');
    dd.appendChild(link);
    dl.prepend(el('dt', '', 'Rerun of'), dd);
  }

  const { key, cols } = detailColumns(k);
  if (!table || tableKey !== key + '#' + k.id) {
    tableKey = key + '#' + k.id;
    // Failed clients first: they are what a person looks for here.
    table = new Table({
      id: 'cv-clients', columns: cols, key: (c) => c.id, filter: 'cv-filter', shown: 'cv-shown',
      empty: 'cv-empty', sortIndex: 2,
    });
  }
  table.replace(k.clients || []);
  table.allDirty();
}

async function loadDetail() {
  const id = view.id;
  const result = await send('GET', '/api/campaigns/' + id);
  if (view.name !== 'campaign' || view.id !== id) return;
  const missing = $('cv-missing');
  if (!result.ok) {
    missing.hidden = false;
    missing.textContent = result.error;
    return;
  }
  missing.hidden = true;
  view.detail = result.data;
  putCampaign(view.detail);
  renderDetail();
  followCampaignFindings(view.detail);
  schedule();
}

let detailTimer = null;
let detailLoading = false;
// Reloads the viewed campaign, at most once a second.
export function refreshDetail(soon) {
  if (view.name !== 'campaign' || detailTimer) return;
  detailTimer = setTimeout(async () => {
    detailTimer = null;
    if (detailLoading) return refreshDetail(true);
    detailLoading = true;
    await loadDetail();
    detailLoading = false;
  }, soon ? 0 : 1000);
}

// Shows the view the address names: the farm, #/campaigns/ID,
// #/clients/ID (a machine), #/findings, #/releases or #/releases/V.
export function route() {
  const m = /^#\/campaigns\/(\d+)$/.exec(location.hash);
  const machine = /^#\/clients\/(.+)$/.exec(location.hash);
  const findings = location.hash === '#/findings';
  const releases = location.hash === '#/releases';
  const release = /^#\/releases\/(.+)$/.exec(location.hash);
  $('farm-view').hidden = !!m || !!machine || findings || releases || !!release;
  $('campaign-view').hidden = !m;
  $('machine-view').hidden = !machine;
  $('findings-view').hidden = !findings;
  $('releases-view').hidden = !releases;
  $('release-view').hidden = !release;
  if (machine) {
    let id = null;
    try {
      id = decodeURIComponent(machine[1]);
    } catch (e) {
      id = machine[1];
    }
    showMachineView(id);
  } else if (m) {
    view.name = 'campaign';
    view.id = Number(m[1]);
    if (!view.detail || view.detail.id !== view.id) {
      view.detail = null;
      $('cv-title').textContent = 'Campaign #' + view.id;
      $('cv-facts').replaceChildren();
      $('cv-progress').replaceChildren();
      $('cv-state').replaceChildren();
      showRerun(null);
      clearCampaignFindings();
      if (table) table.clear();
      table = null;
    }
    refreshDetail(true);
  } else if (findings) {
    view.name = 'findings';
    view.id = null;
    showFindingsView();
  } else if (releases) {
    view.name = 'releases';
    view.id = null;
    showReleasesView();
  } else if (release) {
    view.name = 'release';
    try {
      view.id = decodeURIComponent(release[1]);
    } catch (e) {
      view.id = release[1];
    }
    showReleaseView(view.id);
  } else {
    view.name = 'farm';
    view.id = null;
  }
  document.title = view.name === 'campaign' ? 'Campaign #' + view.id + ' · tq farm'
    : view.name === 'machine' ? 'Machine ' + view.id + ' · tq farm'
    : view.name === 'findings' ? 'False positives · tq farm'
    : view.name === 'releases' ? 'Releases · tq farm'
    : view.name === 'release' ? 'Release ' + view.id + ' · tq farm' : 'tq farm';
}

export function renderCampaignPage() {
  if (table) table.flush();
  syncRerun();
}
