// The farm's clients: the count tiles (each a filter), the table with its
// selection for the plan form, and the clients' states and versions.
import { $, ago, clientState, el, fullTime, machineHref, statePill } from '../format.js';
import { clients, nowS, selected } from '../state.js';
import { Table, versionColumns } from '../table.js';

// The server decides whether a client is outdated (definitions or engine
// older than the newest in the farm).
function isOutdated(c) {
  return c.outdated === true;
}

// State filters from the count tiles.
const tileFilters = {
  all: null,
  connected: (c) => c.connected,
  scanning: (c) => c.connected && c.state === 'scanning',
  updating: (c) => c.connected && c.state === 'updating',
  failed: (c) => c.state === 'failed',
  offline: (c) => !c.connected,
  outdated: (c) => isOutdated(c),
};
let tileShown = 'all';
let table = null;

function columns(selectAll) {
  return [
    {
      label: '', cls: 'sel', filter: false,
      header: (th) => th.appendChild(selectAll),
      render: (td, c, r) => {
        let box = td.firstChild;
        if (!box) {
          box = el('input');
          box.type = 'checkbox';
          box.setAttribute('aria-label', 'Select ' + (c.host || c.id));
          td.appendChild(box);
        }
        const on = selected.has(c.id);
        if (box.checked !== on) box.checked = on;
        r.tr.classList.toggle('selected', on);
      },
    },
    {
      // The host leads to the machine's page; a client that failed its last
      // campaign links to it too.
      label: 'Host', text: (c) => c.host || '', sort: (c) => c.host || '',
      render: (td, c, r, i) => {
        const key = c.id + '|' + (c.failed_campaign || '');
        if (r.cache[i] === key) return;
        r.cache[i] = key;
        const a = el('a', '', c.host || c.id);
        a.href = machineHref(c.id);
        td.replaceChildren(a);
        if (c.failed_campaign) {
          const f = el('a', 'failed-link small', 'failed in #' + c.failed_campaign);
          f.href = '#/campaigns/' + c.failed_campaign;
          td.append(' ', f);
        }
      },
    },
    {
      // A client whose reported address is not where its connection comes
      // from (a translating router, or another machine's address) is marked.
      label: 'Address', cls: 'mono',
      text: (c) => (c.address || '') + (c.address_mismatch ? ' address mismatch' : ''),
      sort: (c) => c.address || '',
      render: (td, c, r, i) => {
        const key = (c.address || '') + '|' + (c.address_mismatch ? c.peer_address : '');
        if (r.cache[i] === key) return;
        r.cache[i] = key;
        td.textContent = c.address || '';
        td.removeAttribute('title');
        if (c.address_mismatch) {
          td.appendChild(el('span', 'mismatch', 'address mismatch'));
          td.title = 'Reports ' + (c.address || '') + ', connects from ' + (c.peer_address || '?');
        }
      },
    },
    ...versionColumns(),
    {
      label: 'State', cls: 'state-cell', text: (c) => clientState(c) + (isOutdated(c) ? ' outdated' : ''),
      sort: (c) => clientState(c),
      render: (td, c, r, i) => {
        const word = clientState(c);
        const note = !c.connected && word === 'failed' ? ' · offline' : '';
        const key = word + note;
        if (r.cache[i] === key) return;
        r.cache[i] = key;
        td.replaceChildren(statePill(word));
        if (note) td.appendChild(el('span', 'muted small', note));
      },
    },
    { label: 'Step', text: (c) => c.step || '', sort: (c) => c.step || '' },
    {
      label: 'Last contact', cls: 'num', tick: true, filter: false, firstDir: -1,
      text: (c) => ago(c.last_contact), sort: (c) => c.last_contact || 0,
      render: (td, c, r, i) => {
        const t = c.connected && c.last_contact && nowS() - c.last_contact < 1.5 ? 'now' : ago(c.last_contact);
        if (r.cache[i] !== t) {
          td.textContent = t;
          r.cache[i] = t;
          td.title = fullTime(c.last_contact);
        }
      },
    },
    {
      label: 'Offline since', cls: 'num', tick: true, filter: false, firstDir: -1,
      text: (c) => (c.connected || !c.offline_since ? '' : ago(c.offline_since)),
      sort: (c) => (c.connected ? 0 : c.offline_since || 0),
      render: (td, c, r, i) => {
        const t = c.connected || !c.offline_since ? '' : ago(c.offline_since);
        if (r.cache[i] !== t) {
          td.textContent = t;
          r.cache[i] = t;
          td.title = t ? fullTime(c.offline_since) : '';
        }
      },
    },
  ];
}

export function initClients() {
  const selectAll = el('input');
  selectAll.type = 'checkbox';
  selectAll.title = 'Select every client shown';
  selectAll.setAttribute('aria-label', 'Select every client shown');
  table = new Table({
    id: 'clients', columns: columns(selectAll), key: (c) => c.id, filter: 'clients-filter',
    shown: 'clients-shown', empty: 'clients-empty', sortIndex: 1,
    rowClass: (c) => (c.connected ? '' : 'offline') + (isOutdated(c) ? ' outdated' : ''),
  });

  table.tbody.addEventListener('change', (ev) => {
    if (ev.target.type !== 'checkbox') return;
    const key = ev.target.closest('tr').dataset.key;
    if (ev.target.checked) selected.add(key);
    else selected.delete(key);
    table.touch(key);
    selectionChanged();
  });
  selectAll.addEventListener('change', () => {
    for (const k of table.visibleKeys()) {
      if (selectAll.checked) selected.add(k);
      else selected.delete(k);
    }
    table.allDirty();
    selectionChanged();
  });

  for (const b of document.querySelectorAll('#counts .tile')) {
    b.addEventListener('click', () => showTile(b.dataset.show));
  }
  $('clients-chip').lastChild.addEventListener('click', () => showTile(tileShown));
}

export function showClients(list) {
  table.replace(list);
}
export function showClient(c) {
  table.upsert(c);
}
export function hideClient(id) {
  table.remove(id);
}
// A client's row whose data changed in place (its last contact).
export function touchClient(id) {
  table.touch(id);
}

// After the user changed the selection: the form follows it.
function selectionChanged() {
  $('plan-form').elements.who.value = selected.size > 0 ? 'selected' : 'all';
  renderSelection();
}
// Clients that left the farm leave the selection too.
function renderSelection() {
  for (const k of Array.from(selected)) if (!clients.has(k)) selected.delete(k);
  const t = String(selected.size);
  if ($('f-selected-count').textContent !== t) $('f-selected-count').textContent = t;
}

function showTile(name) {
  tileShown = tileShown === name ? 'all' : name;
  table.setPredicate(tileFilters[tileShown]);
  for (const b of document.querySelectorAll('#counts .tile')) {
    b.setAttribute('aria-pressed', b.dataset.show === tileShown && tileShown !== 'all' ? 'true' : 'false');
  }
  const chip = $('clients-chip');
  chip.hidden = tileShown === 'all';
  chip.firstChild.textContent = 'only ' + tileShown;
}

function renderCounts() {
  const n = { all: 0, connected: 0, scanning: 0, updating: 0, failed: 0, offline: 0, outdated: 0 };
  for (const c of clients.values()) {
    n.all++;
    for (const k in tileFilters) if (k !== 'all' && tileFilters[k](c)) n[k]++;
  }
  for (const k in n) {
    const b = $('n-' + k);
    if (b.textContent !== String(n[k])) b.textContent = n[k];
  }
  $('n-failed').parentNode.classList.toggle('alert', n.failed > 0);
  $('n-outdated').parentNode.classList.toggle('warn', n.outdated > 0);
  $('f-all-count').textContent = n.connected;
}

// One frame's work for this view.
export function renderClients() {
  table.flush();
  renderCounts();
  renderSelection();
}
export function tickClients() {
  table.tick();
}
