// The campaigns: the list with their results, the running campaign's panel,
// and the progress bar and stop button that a campaign's page shows too.
import { send } from '../api.js';
import { $, clock, duration, el, planSummary, statePill } from '../format.js';
import { campaigns, nowS } from '../state.js';
import { Table } from '../table.js';
import { showMessage } from './plan_form.js';

let table = null;

export function initCampaigns() {
  table = new Table({
    id: 'campaigns', key: (k) => String(k.id), filter: 'campaigns-filter', shown: 'campaigns-shown',
    empty: 'campaigns-empty', sortIndex: 0, sortDir: -1,
    columns: [
      { label: '#', cls: 'num', text: (k) => '#' + k.id, sort: (k) => k.id, firstDir: -1 },
      {
        label: 'State', text: (k) => k.state, sort: (k) => k.state,
        render: (td, k, r, i) => {
          if (r.cache[i] !== k.state) {
            r.cache[i] = k.state;
            td.replaceChildren(statePill(k.state));
          }
        },
      },
      { label: 'Started', text: (k) => clock(k.started), sort: (k) => k.started, firstDir: -1 },
      {
        label: 'Duration', cls: 'num', tick: true, filter: false,
        text: (k) => duration((k.ended || nowS()) - k.started), sort: (k) => (k.ended || nowS()) - k.started,
      },
      {
        label: 'Plan', cls: 'plan', text: (k) => planSummary(k), sort: (k) => planSummary(k),
        render: (td, k, r, i) => {
          const t = planSummary(k);
          if (r.cache[i] !== t) {
            r.cache[i] = t;
            td.textContent = t;
            td.title = t;
          }
        },
      },
      { label: 'Clients', cls: 'num', text: (k) => String(k.total), sort: (k) => k.total, filter: false },
      { label: 'Completed', cls: 'num', text: (k) => String(k.completed), sort: (k) => k.completed, filter: false },
      {
        label: 'Failed', cls: 'num', text: (k) => String(k.failed), sort: (k) => k.failed, filter: false,
        render: (td, k, r, i) => {
          const t = String(k.failed);
          if (r.cache[i] !== t) {
            r.cache[i] = t;
            td.textContent = t;
            td.style.color = k.failed > 0 ? 'var(--failed)' : '';
            td.style.fontWeight = k.failed > 0 ? '600' : '';
          }
        },
      },
      {
        label: 'Stopped', cls: 'num', text: (k) => String(k.stopped || 0), sort: (k) => k.stopped || 0,
        filter: false,
      },
    ],
  });
  table.tbody.addEventListener('click', (ev) => {
    const tr = ev.target.closest('tr');
    if (tr) location.hash = '#/campaigns/' + tr.dataset.key;
  });
}

export function showCampaigns(list) {
  table.replace(list);
}
export function showCampaign(k) {
  table.upsert(k);
}

export function progressBar(k) {
  const bar = el('div', 'progress');
  bar.setAttribute('role', 'progressbar');
  const total = Math.max(0, k.total || 0);
  const finished = (k.completed || 0) + (k.failed || 0) + (k.stopped || 0);
  bar.setAttribute('aria-valuemin', '0');
  bar.setAttribute('aria-valuemax', String(total));
  bar.setAttribute('aria-valuenow', String(finished));
  const done = el('div', 'done');
  const bad = el('div', 'bad');
  done.style.width = total ? (100 * (k.completed || 0) / total) + '%' : '0';
  bad.style.width = total ? (100 * (k.failed || 0) / total) + '%' : '0';
  const cut = el('div', 'cut');
  cut.style.width = total ? (100 * (k.stopped || 0) / total) + '%' : '0';
  const pct = total ? Math.floor(100 * finished / total) : 0;
  bar.append(done, bad, cut, el('div', 'label', finished + ' of ' + total + ' finished (' + pct + '%)'));
  const legend = el('div', 'progress-legend');
  const item = (cls, text) => {
    const s = el('span');
    s.append(el('i', cls), text);
    return s;
  };
  const rest = Math.max(0, total - finished);
  legend.append(item('k-done', (k.completed || 0) + ' completed'), item('k-bad', (k.failed || 0) + ' failed'),
    ...(k.stopped ? [item('k-cut', k.stopped + ' stopped')] : []),
    item('k-rest', rest + (k.state === 'running' ? ' still running' : ' unfinished')));
  const wrap = el('div', 'progress-wrap');
  wrap.dataset.campaign = k.id;
  wrap.append(bar, legend);
  return wrap;
}

const stopButtons = new Map(); // campaign id -> button, kept across renders
// A stop button that asks once more before it stops.
export function stopButton(id) {
  let b = stopButtons.get(id);
  if (b) return b;
  b = el('button', 'danger', 'Stop campaign');
  b.type = 'button';
  let timer = null;
  b.addEventListener('click', async () => {
    if (!b.classList.contains('confirm')) {
      b.classList.add('confirm');
      b.textContent = 'Click again to stop';
      timer = setTimeout(() => {
        b.classList.remove('confirm');
        b.textContent = 'Stop campaign';
      }, 4000);
      return;
    }
    clearTimeout(timer);
    b.classList.remove('confirm');
    b.disabled = true;
    b.textContent = 'Stopping…';
    const result = await send('POST', '/api/campaigns/' + id + '/stop');
    if (result.ok) {
      b.textContent = 'Stop sent';
    } else {
      b.disabled = false;
      b.textContent = 'Stop campaign';
      b.title = result.error;
      showMessage('error', result.error);
    }
  });
  stopButtons.set(id, b);
  return b;
}

let runningKey = null;
// The running campaign's panel; the form waits while one runs.
export function renderRunning() {
  let running = null;
  for (const k of campaigns.values()) {
    if (k.state === 'running' && (!running || k.id > running.id)) running = k;
  }
  const body = $('running-body');
  const start = $('f-start');
  const note = $('f-note');
  if (!running) {
    if (runningKey !== 'none') {
      runningKey = 'none';
      body.replaceChildren(el('p', 'muted', 'No campaign is running.'));
    }
    start.disabled = false;
    note.textContent = '';
    return;
  }
  start.disabled = true;
  const why = 'while #' + running.id + ' runs';
  if (note.textContent !== why) note.textContent = why;
  const key = JSON.stringify([running.id, running.state, running.total, running.completed, running.failed, running.stopped,
    Math.floor(nowS() - running.started)]);
  if (key === runningKey) return;
  runningKey = key;
  const line = el('div', 'campaign-line');
  const title = el('a', 'title', 'Campaign #' + running.id);
  title.href = '#/campaigns/' + running.id;
  line.append(title, statePill(running.state),
    el('span', 'muted', 'started ' + clock(running.started) + ' · ' + duration(nowS() - running.started)),
    el('span', 'spacer'), stopButton(running.id));
  body.replaceChildren(line, progressBar(running), el('div', 'plan-line', planSummary(running)));
}

// One frame's work for this view.
export function renderCampaigns() {
  table.flush();
  renderRunning();
}
export function tickCampaigns() {
  table.tick();
  renderRunning();
}
