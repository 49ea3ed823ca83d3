// The farm dashboard: a live view of the farm from the controller's JSON API
// and its event stream (/api/events). Plain JavaScript, no outside address.
//
// Updates are batched: events only change the data and mark rows dirty; one
// animation frame then renders the dirty rows and, only when the order or
// the filter result changed, reorders the table. Everything from the farm
// (host names, texts of clients) reaches the page as text, never as markup.
'use strict';

(function () {
  const $ = (id) => document.getElementById(id);
  const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

  // ------------------------------------------------------------------ data
  const clients = new Map(); // id -> Client
  const campaigns = new Map(); // id -> Campaign (without per-client rows)
  const selected = new Set(); // client ids chosen for a campaign
  const exchanges = []; // newest last, at most EXCHANGES_KEPT
  const EXCHANGES_KEPT = 200;
  let exchangesReceived = 0;
  let pendingExchanges = 0;
  let serverOffsetMs = 0; // the server's clock minus this browser's
  let newest = { kov: null, engine: null };
  let newestDirty = true;
  let view = { name: 'farm', id: null };
  let detail = null; // the viewed campaign, with its clients
  const stats = { flushes: 0, lastFlushMs: 0, maxFlushMs: 0, events: 0, snapshots: 0, resyncs: 0 };
  window.tqDashboard = { stats: stats };

  // --------------------------------------------------------------- helpers
  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = text;
    return e;
  }
  function nowS() {
    return (Date.now() + serverOffsetMs) / 1000;
  }
  function ago(t) {
    if (t === null || t === undefined) return 'never';
    const s = Math.max(0, Math.round(nowS() - t));
    if (s < 60) return s + ' s ago';
    if (s < 3600) return Math.floor(s / 60) + ' min ago';
    if (s < 86400) return Math.floor(s / 3600) + ' h ago';
    return Math.floor(s / 86400) + ' d ago';
  }
  function duration(s) {
    if (s === null || s === undefined || isNaN(s)) return '';
    s = Math.max(0, s);
    if (s < 10 && Math.round(s * 10) % 10 !== 0) return s.toFixed(1) + ' s';
    s = Math.round(s);
    if (s < 60) return s + ' s';
    if (s < 3600) return Math.floor(s / 60) + ' min' + (s % 60 ? ' ' + (s % 60) + ' s' : '');
    const m = Math.floor((s % 3600) / 60);
    return Math.floor(s / 3600) + ' h' + (m ? ' ' + m + ' min' : '');
  }
  function pad(n) {
    return n < 10 ? '0' + n : '' + n;
  }
  function clock(t) {
    if (t === null || t === undefined) return '';
    const d = new Date(t * 1000);
    const hms = pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds());
    const today = new Date();
    if (d.toDateString() === today.toDateString()) return hms;
    return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + ' ' + hms;
  }
  function fullTime(t) {
    if (t === null || t === undefined) return '';
    const d = new Date(t * 1000);
    return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + ' ' +
      pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds());
  }
  function plural(n, one, many) {
    return n + ' ' + (n === 1 ? one : many);
  }
  // Dotted versions compare part by part as numbers ("7.10" > "7.9").
  function compareVersions(a, b) {
    const pa = String(a).split(/[^0-9]+/).filter((x) => x !== '');
    const pb = String(b).split(/[^0-9]+/).filter((x) => x !== '');
    for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
      const x = i < pa.length ? Number(pa[i]) : -1;
      const y = i < pb.length ? Number(pb[i]) : -1;
      if (x !== y) return x < y ? -1 : 1;
    }
    return collator.compare(String(a), String(b));
  }
  // Definitions: the version, then the compile date ("YYYY-MM-DD hh:mm:ss").
  function compareDefinitions(a, b) {
    return compareVersions(a.kov_version, b.kov_version) ||
      String(a.compiling_date || '').localeCompare(String(b.compiling_date || ''));
  }
  function compareValues(a, b) {
    const an = a === null || a === undefined || a === '';
    const bn = b === null || b === undefined || b === '';
    if (an || bn) return an === bn ? 0 : an ? 1 : -1;
    if (typeof a === 'number' && typeof b === 'number') return a - b;
    return collator.compare(String(a), String(b));
  }

  function oldDefinitions(c) {
    return !!(newest.kov && c.kov_version && compareDefinitions(c, newest.kov) < 0);
  }
  function oldEngine(c) {
    return !!(newest.engine && c.engine_version &&
      compareVersions(c.engine_version, newest.engine) < 0);
  }
  function isOutdated(c) {
    return !!c.outdated || oldDefinitions(c) || oldEngine(c);
  }
  function computeNewest() {
    let kov = null;
    let engine = null;
    for (const c of clients.values()) {
      if (c.kov_version && (!kov || compareDefinitions(c, kov) > 0)) kov = c;
      if (c.engine_version && (!engine || compareVersions(c.engine_version, engine) > 0)) {
        engine = c.engine_version;
      }
    }
    const kovKey = kov ? kov.kov_version + '|' + kov.compiling_date : null;
    const oldKey = newest.kov ? newest.kov.kov_version + '|' + newest.kov.compiling_date : null;
    const changed = kovKey !== oldKey || engine !== newest.engine;
    newest = {
      kov: kov ? { kov_version: kov.kov_version, compiling_date: kov.compiling_date } : null,
      engine: engine,
    };
    return changed;
  }

  // The word shown for a client's state (and the colour class that goes with it).
  function clientState(c) {
    if (!c.connected && c.state !== 'failed') return 'offline';
    return c.state || 'idle';
  }
  function statePill(word, cls) {
    return el('span', 'state s-' + (cls || word).replace(/[^a-z]/g, ''), word);
  }
  function outcomeClass(outcome) {
    switch (outcome) {
      case 'done': return 'done';
      case 'error reply': return 'error';
      case 'no reply': return 'noreply';
      case 'protocol error': return 'protocol';
      case 'disconnected': return 'disconnected';
      default: return 'skipped';
    }
  }
  // number_tests: how many of the configured scan paths a scan runs.
  function testsOf(p) {
    return p.tests === undefined || p.tests === null ? 9 : p.tests;
  }
  function planSummary(p) {
    if (!p) return '';
    const parts = [];
    if (p.update) parts.push(p.update + ' update');
    if (p.engine) parts.push('engine update');
    if (p.scan) {
      parts.push('scan ' + (p.scan_code || '1104') + ' (' + plural(testsOf(p), 'test', 'tests') + ')');
    }
    if (p.collect && p.collect.length) parts.push('collect ' + plural(p.collect.length, 'file', 'files'));
    if (!parts.length) parts.push('registration only');
    parts.push(Array.isArray(p.clients) ? plural(p.clients.length, 'chosen client', 'chosen clients')
      : 'all connected clients');
    return parts.join(' · ');
  }

  // ------------------------------------------------------------- scheduling
  let frameRequested = false;
  function schedule() {
    if (!frameRequested) {
      frameRequested = true;
      requestAnimationFrame(flush);
    }
  }

  // ------------------------------------------------------------------ table
  // A sortable, filterable table that renders only rows whose data changed.
  // columns: {label, cls, text(row) -> string, sort(row) -> value (optional;
  // false: not sortable), render(td, row, r) (optional), filter: false to
  // leave out of the filter, tick: re-rendered every second}
  class Table {
    constructor(opts) {
      this.table = $(opts.id);
      this.tbody = this.table.tBodies[0];
      this.columns = opts.columns;
      this.key = opts.key;
      this.rowClass = opts.rowClass || null;
      this.shownEl = opts.shown ? $(opts.shown) : null;
      this.emptyEl = opts.empty ? $(opts.empty) : null;
      this.rows = new Map();
      this.dirty = new Set();
      this.orderDirty = true;
      this.predicate = null;
      this.query = [];
      this.sortIndex = opts.sortIndex === undefined ? null : opts.sortIndex;
      this.sortDir = opts.sortDir || 1;
      this.tbody.replaceChildren();
      const head = this.table.tHead.rows[0];
      head.replaceChildren();
      this.ths = this.columns.map((c, i) => {
        const th = el('th', c.cls ? c.cls.split(' ').filter((x) => x === 'num' || x === 'sel').join(' ') : '');
        th.scope = 'col';
        if (c.header) c.header(th);
        else th.textContent = c.label;
        if (c.sort !== false && c.sort !== undefined) {
          th.classList.add('sortable');
          th.title = 'Sort by ' + c.label;
          th.addEventListener('click', (ev) => {
            if (ev.target.tagName === 'INPUT') return;
            this.setSort(i);
          });
        }
        head.appendChild(th);
        return th;
      });
      if (opts.filter) {
        const input = $(opts.filter);
        const apply = () => {
          this.query = input.value.toLowerCase().split(/\s+/).filter((q) => q !== '');
          this.orderDirty = true;
          schedule();
        };
        input.oninput = apply;
        apply();
      }
      this.showSort();
    }
    setSort(i) {
      if (this.sortIndex === i) this.sortDir = -this.sortDir;
      else {
        this.sortIndex = i;
        this.sortDir = this.columns[i].firstDir || 1;
      }
      this.showSort();
      this.orderDirty = true;
      schedule();
    }
    showSort() {
      this.ths.forEach((th, i) => {
        if (i === this.sortIndex) th.setAttribute('aria-sort', this.sortDir > 0 ? 'ascending' : 'descending');
        else th.removeAttribute('aria-sort');
      });
    }
    setPredicate(fn) {
      this.predicate = fn;
      this.orderDirty = true;
      schedule();
    }
    replace(list) {
      const seen = new Set();
      for (const d of list) {
        seen.add(this.key(d));
        this.upsert(d);
      }
      for (const k of Array.from(this.rows.keys())) {
        if (!seen.has(k)) this.remove(k);
      }
    }
    upsert(d) {
      const k = this.key(d);
      let r = this.rows.get(k);
      if (!r) {
        r = this.make(k);
        this.rows.set(k, r);
        this.orderDirty = true;
      }
      r.data = d;
      this.dirty.add(r);
      schedule();
    }
    remove(k) {
      const r = this.rows.get(k);
      if (r) {
        this.rows.delete(k);
        this.dirty.delete(r);
        r.tr.remove();
        this.orderDirty = true;
        schedule();
      }
    }
    clear() {
      this.rows.clear();
      this.dirty.clear();
      this.tbody.replaceChildren();
      this.orderDirty = true;
      schedule();
    }
    allDirty() {
      for (const r of this.rows.values()) this.dirty.add(r);
      schedule();
    }
    make(k) {
      const tr = document.createElement('tr');
      tr.dataset.key = k;
      const cells = this.columns.map((c) => {
        const td = document.createElement('td');
        if (c.cls) td.className = c.cls;
        tr.appendChild(td);
        return td;
      });
      return { key: k, tr: tr, cells: cells, data: null, cache: [], hay: '', sortValue: undefined, visible: false };
    }
    renderCell(r, i) {
      const c = this.columns[i];
      if (c.render) {
        c.render(r.cells[i], r.data, r, i);
        return;
      }
      const t = c.text(r.data);
      if (r.cache[i] !== t) {
        r.cells[i].textContent = t;
        r.cache[i] = t;
      }
    }
    renderRow(r) {
      for (let i = 0; i < this.columns.length; i++) this.renderCell(r, i);
      let hay = '';
      for (const c of this.columns) {
        if (c.filter !== false && c.text) hay += ' ' + c.text(r.data);
      }
      r.hay = hay.toLowerCase();
      if (this.rowClass) {
        const cls = this.rowClass(r.data);
        if (r.tr.className !== cls) r.tr.className = cls;
      }
    }
    tick() {
      this.columns.forEach((c, i) => {
        if (c.tick) for (const r of this.rows.values()) this.renderCell(r, i);
      });
    }
    matches(r) {
      if (this.predicate && !this.predicate(r.data)) return false;
      for (const q of this.query) if (r.hay.indexOf(q) < 0) return false;
      return true;
    }
    sortValue(r) {
      return this.sortIndex === null ? undefined : this.columns[this.sortIndex].sort(r.data);
    }
    flush() {
      if (!this.dirty.size && !this.orderDirty) return;
      for (const r of this.dirty) {
        this.renderRow(r);
        const value = this.sortValue(r);
        if (value !== r.sortValue || this.matches(r) !== r.visible) this.orderDirty = true;
        r.sortValue = value;
      }
      this.dirty.clear();
      if (this.orderDirty) this.reorder();
    }
    reorder() {
      this.orderDirty = false;
      const list = [];
      for (const r of this.rows.values()) {
        r.visible = this.matches(r);
        r.sortValue = this.sortValue(r);
        if (r.visible) list.push(r);
      }
      if (this.sortIndex !== null) {
        const dir = this.sortDir;
        list.sort((a, b) => dir * compareValues(a.sortValue, b.sortValue) || collator.compare(a.key, b.key));
      }
      // Touch the DOM only when the visible order changed.
      const kids = this.tbody.children;
      let same = kids.length === list.length;
      for (let i = 0; same && i < list.length; i++) same = kids[i] === list[i].tr;
      if (!same) {
        const frag = document.createDocumentFragment();
        for (const r of list) frag.appendChild(r.tr);
        this.tbody.replaceChildren(frag);
      }
      if (this.shownEl) {
        this.shownEl.textContent = list.length === this.rows.size ? plural(this.rows.size, 'row', 'rows')
          : list.length + ' of ' + this.rows.size + ' shown';
      }
      if (this.emptyEl) this.emptyEl.hidden = this.rows.size > 0;
    }
    visibleKeys() {
      const keys = [];
      for (const r of this.rows.values()) if (r.visible) keys.push(r.key);
      return keys;
    }
  }

  // Renders a version with an "old" mark when it is older than the newest.
  function versionCell(get, isOld, newestText) {
    return function (td, c, r, i) {
      const v = get(c) || '';
      const old = v !== '' && isOld(c);
      const key = v + '|' + old;
      if (r.cache[i] === key) return;
      r.cache[i] = key;
      td.textContent = v || '—';
      td.classList.toggle('is-old', old);
      td.removeAttribute('title');
      if (old) {
        const mark = el('span', 'old', 'old');
        td.appendChild(mark);
        td.title = 'Older than the newest in the farm (' + newestText() + ')';
      }
    };
  }

  // ---------------------------------------------------------- clients table
  const selectAll = el('input');
  selectAll.type = 'checkbox';
  selectAll.title = 'Select every client shown';
  selectAll.setAttribute('aria-label', 'Select every client shown');

  const clientColumns = [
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
    { label: 'Host', text: (c) => c.host || '', sort: (c) => c.host || '' },
    { label: 'Address', cls: 'mono', text: (c) => c.address || '', sort: (c) => c.address || '' },
    {
      label: 'Definitions', cls: 'version', text: (c) => c.kov_version || '',
      sort: (c) => c.kov_version || '',
      render: versionCell((c) => c.kov_version, oldDefinitions,
        () => newest.kov ? newest.kov.kov_version + ', ' + newest.kov.compiling_date : ''),
    },
    { label: 'Definitions date', cls: 'mono', text: (c) => c.compiling_date || '', sort: (c) => c.compiling_date || '' },
    {
      label: 'Engine', cls: 'version', text: (c) => c.engine_version || '', sort: (c) => c.engine_version || '',
      render: versionCell((c) => c.engine_version, oldEngine, () => newest.engine || ''),
    },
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
      text: (c) => ago(c.last_seen), sort: (c) => c.last_seen || 0,
      render: (td, c, r, i) => {
        const t = c.connected && c.last_seen && nowS() - c.last_seen < 1.5 ? 'now' : ago(c.last_seen);
        if (r.cache[i] !== t) {
          td.textContent = t;
          r.cache[i] = t;
          td.title = fullTime(c.last_seen);
        }
      },
    },
  ];
  const clientTable = new Table({
    id: 'clients', columns: clientColumns, key: (c) => c.id, filter: 'clients-filter',
    shown: 'clients-shown', empty: 'clients-empty', sortIndex: 1,
    rowClass: (c) => (c.connected ? '' : 'offline') + (isOutdated(c) ? ' outdated' : ''),
  });

  clientTable.tbody.addEventListener('change', (ev) => {
    if (ev.target.type !== 'checkbox') return;
    const key = ev.target.closest('tr').dataset.key;
    if (ev.target.checked) selected.add(key);
    else selected.delete(key);
    const r = clientTable.rows.get(key);
    if (r) clientTable.dirty.add(r);
    selectionChanged();
    schedule();
  });
  selectAll.addEventListener('change', () => {
    const keys = clientTable.visibleKeys();
    for (const k of keys) {
      if (selectAll.checked) selected.add(k);
      else selected.delete(k);
    }
    clientTable.allDirty();
    selectionChanged();
  });
  // After the user changed the selection: the form follows it.
  function selectionChanged() {
    $('plan-form').elements.who.value = selected.size > 0 ? 'selected' : 'all';
    updateSelection();
  }
  function updateSelection() {
    for (const k of Array.from(selected)) if (!clients.has(k)) selected.delete(k);
    const t = String(selected.size);
    if ($('f-selected-count').textContent !== t) $('f-selected-count').textContent = t;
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
  function showTile(name) {
    tileShown = tileShown === name ? 'all' : name;
    clientTable.setPredicate(tileFilters[tileShown]);
    for (const b of document.querySelectorAll('#counts .tile')) {
      b.setAttribute('aria-pressed', b.dataset.show === tileShown && tileShown !== 'all' ? 'true' : 'false');
    }
    const chip = $('clients-chip');
    chip.hidden = tileShown === 'all';
    chip.firstChild.textContent = 'only ' + tileShown;
  }
  for (const b of document.querySelectorAll('#counts .tile')) {
    b.addEventListener('click', () => showTile(b.dataset.show));
  }
  $('clients-chip').lastChild.addEventListener('click', () => showTile(tileShown));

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

  // -------------------------------------------------------- campaigns table
  const campaignTable = new Table({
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
        label: 'Plan', cls: 'plan', text: (k) => planSummary(k.plan), sort: (k) => planSummary(k.plan),
        render: (td, k, r, i) => {
          const t = planSummary(k.plan);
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
    ],
  });
  campaignTable.tbody.addEventListener('click', (ev) => {
    const tr = ev.target.closest('tr');
    if (tr) location.hash = '#/campaigns/' + tr.dataset.key;
  });

  // ------------------------------------------------------ progress and stop
  function progressBar(k) {
    const bar = el('div', 'progress');
    bar.setAttribute('role', 'progressbar');
    const total = Math.max(0, k.total || 0);
    const finished = (k.completed || 0) + (k.failed || 0);
    bar.setAttribute('aria-valuemin', '0');
    bar.setAttribute('aria-valuemax', String(total));
    bar.setAttribute('aria-valuenow', String(finished));
    const done = el('div', 'done');
    const bad = el('div', 'bad');
    done.style.width = total ? (100 * (k.completed || 0) / total) + '%' : '0';
    bad.style.width = total ? (100 * (k.failed || 0) / total) + '%' : '0';
    const pct = total ? Math.floor(100 * finished / total) : 0;
    bar.append(done, bad, el('div', 'label', finished + ' of ' + total + ' finished (' + pct + '%)'));
    const legend = el('div', 'progress-legend');
    const item = (cls, text) => {
      const s = el('span');
      s.append(el('i', cls), text);
      return s;
    };
    const rest = Math.max(0, total - finished);
    legend.append(item('k-done', (k.completed || 0) + ' completed'), item('k-bad', (k.failed || 0) + ' failed'),
      item('k-rest', rest + (k.state === 'running' ? ' still running' : ' unfinished')));
    const wrap = el('div', 'progress-wrap');
    wrap.dataset.campaign = k.id;
    wrap.append(bar, legend);
    return wrap;
  }

  const stopButtons = new Map(); // campaign id -> button, kept across renders
  function stopButton(id) {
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
        alertMessage(result.error);
      }
    });
    stopButtons.set(id, b);
    return b;
  }
  function alertMessage(text) {
    const m = $('f-message');
    m.className = 'message error';
    m.textContent = text;
  }

  let runningKey = null;
  function renderRunning() {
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
    const key = JSON.stringify([running.id, running.state, running.total, running.completed, running.failed,
      Math.floor(nowS() - running.started)]);
    if (key === runningKey) return;
    runningKey = key;
    const line = el('div', 'campaign-line');
    const title = el('a', 'title', 'Campaign #' + running.id);
    title.href = '#/campaigns/' + running.id;
    line.append(title, statePill(running.state),
      el('span', 'muted', 'started ' + clock(running.started) + ' · ' + duration(nowS() - running.started)),
      el('span', 'spacer'), stopButton(running.id));
    body.replaceChildren(line, progressBar(running), el('div', 'plan-line', planSummary(running.plan)));
  }

  // ------------------------------------------------------------ exchanges
  function renderExchanges() {
    $('exchanges-count').textContent = exchangesReceived ? '(' + exchangesReceived + ' received)' : '';
    if (!pendingExchanges || !$('exchanges-panel').open) return;
    const tbody = $('exchanges').tBodies[0];
    const fresh = exchanges.slice(-Math.min(pendingExchanges, EXCHANGES_KEPT));
    pendingExchanges = 0;
    const frag = document.createDocumentFragment();
    for (let i = fresh.length - 1; i >= 0; i--) {
      const x = fresh[i];
      const tr = document.createElement('tr');
      const c = clients.get(x.client);
      tr.append(el('td', 'mono', clock(x.time)), el('td', '', c ? c.host || x.client : x.client),
        el('td', 'mono', x.direction), el('td', 'mono', x.code), el('td', 'mono', x.status),
        el('td', 'text', x.text), el('td', 'num', x.latency_ms === null || x.latency_ms === undefined ? ''
          : Math.round(x.latency_ms)));
      frag.appendChild(tr);
    }
    tbody.insertBefore(frag, tbody.firstChild);
    while (tbody.children.length > EXCHANGES_KEPT) tbody.lastChild.remove();
  }
  $('exchanges-panel').addEventListener('toggle', () => {
    pendingExchanges = exchanges.length;
    $('exchanges').tBodies[0].replaceChildren();
    schedule();
  });

  // --------------------------------------------------------- campaign view
  const STEP_ORDER = ['update', 'engine', 'scan', 'status', 'stop', 'collect'];
  const STEP_LABEL = {
    update: 'Update', engine: 'Engine update', scan: 'Scan', status: 'Status', stop: 'Stop', collect: 'Collect',
  };
  let detailTable = null;
  let detailColumnsKey = null;

  function stepsOf(c, kind) {
    return (c.steps || []).filter((s) => s.step === kind);
  }
  const RESULT_RANK = { failed: 0, running: 1, completed: 2 };
  let detailNewest = { kov: null, engine: null };
  function computeDetailNewest(k) {
    let kov = null;
    let engine = null;
    for (const c of k.clients || []) {
      if (c.kov_version && (!kov || compareDefinitions(c, kov) > 0)) kov = c;
      if (c.engine_version && (!engine || compareVersions(c.engine_version, engine) > 0)) engine = c.engine_version;
    }
    detailNewest = { kov: kov, engine: engine };
  }
  function detailOldDefinitions(c) {
    return !!(detailNewest.kov && c.kov_version && compareDefinitions(c, detailNewest.kov) < 0);
  }
  function detailOldEngine(c) {
    return !!(detailNewest.engine && c.engine_version && compareVersions(c.engine_version, detailNewest.engine) < 0);
  }
  function clientResult(c, k) {
    if (c.completed) return 'completed';
    const bad = (c.steps || []).some((s) => s.outcome !== 'done' && s.outcome !== 'skipped');
    if (!bad && k.state === 'running') return 'running';
    return 'failed';
  }
  function detailColumns(k) {
    const kinds = new Set();
    const p = k.plan || {};
    if (p.update) kinds.add('update');
    if (p.engine) kinds.add('engine');
    if (p.scan) kinds.add('scan').add('status');
    if (p.collect && p.collect.length) kinds.add('collect');
    for (const c of k.clients || []) for (const s of c.steps || []) kinds.add(s.step);
    const steps = STEP_ORDER.filter((s) => kinds.has(s));
    const cols = [
      { label: 'Host', text: (c) => c.host || '', sort: (c) => c.host || '' },
      { label: 'Address', cls: 'mono', text: (c) => c.address || '', sort: (c) => c.address || '' },
      {
        label: 'Result', text: (c) => clientResult(c, detail || k), sort: (c) => RESULT_RANK[clientResult(c, detail || k)],
        render: (td, c, r, i) => {
          const word = clientResult(c, detail || k);
          if (r.cache[i] !== word) {
            r.cache[i] = word;
            td.replaceChildren(statePill(word));
          }
        },
      },
      {
        label: 'Definitions', cls: 'version', text: (c) => c.kov_version || '', sort: (c) => c.kov_version || '',
        render: versionCell((c) => c.kov_version, detailOldDefinitions,
          () => detailNewest.kov ? detailNewest.kov.kov_version + ', ' + detailNewest.kov.compiling_date : ''),
      },
      { label: 'Definitions date', cls: 'mono', text: (c) => c.compiling_date || '', sort: (c) => c.compiling_date || '' },
      {
        label: 'Engine', cls: 'version', text: (c) => c.engine_version || '', sort: (c) => c.engine_version || '',
        render: versionCell((c) => c.engine_version, detailOldEngine, () => detailNewest.engine || ''),
      },
    ];
    for (const kind of steps) {
      cols.push({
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
      });
    }
    cols.push(
      {
        label: 'Exit code', cls: 'num',
        text: (c) => c.exit_code !== null && c.exit_code !== undefined ? String(c.exit_code) : c.ended ? 'ended' : '—',
        sort: (c) => c.exit_code !== null && c.exit_code !== undefined ? c.exit_code : c.ended ? 9e9 : null,
      },
      { label: 'Collected', cls: 'wrap mono', text: (c) => (c.collected || []).join(', '), sort: (c) => (c.collected || []).length },
      { label: 'Time', cls: 'num', filter: false, text: (c) => duration(c.duration_s), sort: (c) => c.duration_s });
    return { key: steps.join(','), cols: cols };
  }

  function renderDetail() {
    const k = detail;
    if (!k) return;
    $('cv-title').textContent = 'Campaign #' + k.id;
    $('cv-state').replaceChildren(statePill(k.state));
    $('cv-json').href = '/api/campaigns/' + k.id;
    $('cv-stop-slot').replaceChildren(k.state === 'running' ? stopButton(k.id) : '');
    $('cv-progress').replaceChildren(progressBar(k));
    const p = k.plan || {};
    const facts = [
      ['Started', fullTime(k.started)],
      ['Ended', k.ended ? fullTime(k.ended) : k.state === 'running' ? 'running' : ''],
      ['Duration', duration((k.ended || nowS()) - k.started)],
      ['Clients', Array.isArray(p.clients) ? plural(p.clients.length, 'chosen client', 'chosen clients')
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

    const { key, cols } = detailColumns(k);
    computeDetailNewest(k);
    if (!detailTable || detailColumnsKey !== key + '#' + k.id) {
      detailColumnsKey = key + '#' + k.id;
      // Failed clients first: they are what a person looks for here.
      detailTable = new Table({
        id: 'cv-clients', columns: cols, key: (c) => c.id, filter: 'cv-filter', shown: 'cv-shown',
        empty: 'cv-empty', sortIndex: 2,
      });
    }
    detailTable.replace(k.clients || []);
    detailTable.allDirty();
  }

  let detailTimer = null;
  let detailLoading = false;
  // Reloads the viewed campaign, at most once a second.
  function refreshDetail(soon) {
    if (view.name !== 'campaign' || detailTimer) return;
    detailTimer = setTimeout(async () => {
      detailTimer = null;
      if (detailLoading) return refreshDetail(true);
      detailLoading = true;
      await loadDetail();
      detailLoading = false;
    }, soon ? 0 : 1000);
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
    detail = result.data;
    campaigns.set(detail.id, Object.assign({}, detail, { clients: undefined }));
    renderDetail();
    schedule();
  }

  function route() {
    const m = /^#\/campaigns\/(\d+)$/.exec(location.hash);
    if (m) {
      view = { name: 'campaign', id: Number(m[1]) };
      $('farm-view').hidden = true;
      $('campaign-view').hidden = false;
      if (!detail || detail.id !== view.id) {
        detail = null;
        $('cv-title').textContent = 'Campaign #' + view.id;
        $('cv-facts').replaceChildren();
        $('cv-progress').replaceChildren();
        $('cv-state').replaceChildren();
        if (detailTable) detailTable.clear();
        detailTable = null;
      }
      refreshDetail(true);
    } else {
      view = { name: 'farm', id: null };
      $('farm-view').hidden = false;
      $('campaign-view').hidden = true;
    }
    document.title = view.name === 'campaign' ? 'Campaign #' + view.id + ' · tq farm' : 'tq farm';
  }
  window.addEventListener('hashchange', route);

  // ------------------------------------------------------------------ form
  const form = $('plan-form');
  function syncForm() {
    const scan = form.elements.scan.checked;
    form.elements.scan_code.disabled = !scan;
    form.elements.tests.disabled = !scan;
    form.elements.poll_s.disabled = !scan;
    form.elements.scan_limit_min.disabled = !scan;
  }
  form.addEventListener('change', syncForm);
  syncForm();

  function number(name, min, max, label) {
    const v = Number(form.elements[name].value);
    if (form.elements[name].value === '' || !isFinite(v) || v < min || (max !== undefined && v > max)) {
      throw new Error(label + ' must be a number' + (max !== undefined ? ' from ' + min + ' to ' + max : ' of at least ' + min));
    }
    return v;
  }
  function planFromForm() {
    const f = form.elements;
    const plan = {
      update: f.update.value || null,
      engine: f.engine.value.trim() || null,
      scan: f.scan.checked,
      scan_code: f.scan_code.value,
      tests: f.scan.checked ? Math.trunc(number('tests', 0, 9, 'Tests')) : 9,
      poll_s: f.scan.checked ? number('poll_s', 0.1, undefined, 'The status interval') : 1,
      scan_limit_s: f.scan.checked ? number('scan_limit_min', 0.1 / 60, undefined, 'The scan limit') * 60 : 1800,
      collect: f.collect.value.split('\n').map((s) => s.trim()).filter((s) => s !== ''),
      reply_timeout_s: number('reply_timeout_s', 1, undefined, 'The reply timeout'),
      timeout_s: number('timeout_min', 1 / 60, undefined, 'The campaign limit') * 60,
    };
    if (plan.engine !== null && plan.engine.indexOf('|') < 0) {
      throw new Error('An engine update is FOLDER|PARAMETERS');
    }
    if (f.who.value === 'selected') {
      if (!selected.size) throw new Error('Select clients in the table first, or choose all connected');
      plan.clients = Array.from(selected);
    }
    return plan;
  }
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const m = $('f-message');
    let plan;
    try {
      plan = planFromForm();
    } catch (e) {
      m.className = 'message error';
      m.textContent = e.message;
      return;
    }
    const start = $('f-start');
    start.disabled = true;
    m.className = 'message';
    m.textContent = 'Starting…';
    const result = await send('POST', '/api/campaigns', plan);
    start.disabled = false;
    if (result.ok) {
      m.className = 'message ok';
      m.textContent = 'Campaign #' + result.data.id + ' started.';
      if (result.data && result.data.state) campaignUpdate(result.data);
    } else {
      m.className = 'message error';
      m.textContent = result.error;
    }
    schedule();
  });

  // --------------------------------------------------------------- network
  function noteServerTime(res) {
    const d = res.headers.get('Date');
    const t = d ? Date.parse(d) : NaN;
    // The header has whole seconds: the middle of that second is closest.
    if (!isNaN(t)) serverOffsetMs = t + 500 - Date.now();
  }
  async function send(method, url, body) {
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

  function clientUpdate(c) {
    const old = clients.get(c.id);
    clients.set(c.id, c);
    if (!old || old.kov_version !== c.kov_version || old.compiling_date !== c.compiling_date ||
      old.engine_version !== c.engine_version) {
      newestDirty = true;
    }
    clientTable.upsert(c);
    if (view.name === 'campaign' && detail && detail.state === 'running') refreshDetail(false);
  }
  function campaignUpdate(k) {
    const copy = Object.assign({}, k);
    delete copy.clients;
    campaigns.set(k.id, copy);
    campaignTable.upsert(copy);
    if (view.name === 'campaign' && view.id === k.id) refreshDetail(false);
    schedule();
  }

  let loading = null;
  async function loadAll() {
    if (loading) return loading;
    loading = (async () => {
      const [cs, ks] = await Promise.all([send('GET', '/api/clients'), send('GET', '/api/campaigns')]);
      if (cs.ok && Array.isArray(cs.data)) {
        clients.clear();
        for (const c of cs.data) clients.set(c.id, c);
        newestDirty = true;
        clientTable.replace(cs.data);
      }
      if (ks.ok && Array.isArray(ks.data)) {
        campaigns.clear();
        for (const k of ks.data) campaigns.set(k.id, k);
        campaignTable.replace(ks.data);
      }
      stats.snapshots++;
      if (!cs.ok || !ks.ok) setLive('down', cs.error || ks.error);
      if (view.name === 'campaign') refreshDetail(true);
      schedule();
    })();
    try {
      await loading;
    } finally {
      loading = null;
    }
  }

  function setLive(state, why) {
    const live = $('live');
    live.dataset.live = state;
    live.textContent = state === 'live' ? 'live' : state === 'reconnecting' ? 'reconnecting…'
      : state === 'down' ? 'no connection to the server' : 'connecting';
    live.title = why || '';
  }

  function connect() {
    const es = new EventSource('/api/events');
    es.onopen = () => {
      setLive('live');
      // Whatever happened while the stream was away: load it all again.
      loadAll();
    };
    es.onerror = () => {
      setLive(es.readyState === EventSource.CLOSED ? 'down' : 'reconnecting');
      if (es.readyState === EventSource.CLOSED) setTimeout(connect, 5000);
    };
    es.addEventListener('client', (e) => {
      stats.events++;
      clientUpdate(JSON.parse(e.data));
    });
    es.addEventListener('campaign', (e) => {
      stats.events++;
      campaignUpdate(JSON.parse(e.data));
    });
    es.addEventListener('exchange', (e) => {
      stats.events++;
      const x = JSON.parse(e.data);
      if (typeof x.time === 'number') {
        // The farm stamps exchanges as they happen: the best clock there is.
        serverOffsetMs = x.time * 1000 - Date.now();
      }
      exchanges.push(x);
      if (exchanges.length > EXCHANGES_KEPT) exchanges.splice(0, exchanges.length - EXCHANGES_KEPT);
      exchangesReceived++;
      pendingExchanges++;
      schedule();
    });
    es.addEventListener('resync', () => {
      stats.resyncs++;
      loadAll();
    });
  }

  // -------------------------------------------------------------- rendering
  function flush() {
    frameRequested = false;
    const t0 = performance.now();
    if (newestDirty) {
      newestDirty = false;
      if (computeNewest()) clientTable.allDirty();
    }
    clientTable.flush();
    campaignTable.flush();
    if (detailTable) detailTable.flush();
    renderCounts();
    renderRunning();
    renderExchanges();
    updateSelection();
    const ms = performance.now() - t0;
    stats.flushes++;
    stats.lastFlushMs = ms;
    stats.maxFlushMs = Math.max(stats.maxFlushMs, ms);
    if (stats.snapshots > 0) document.body.dataset.loaded = '1';
  }

  setInterval(() => {
    if (document.hidden) return;
    clientTable.tick();
    campaignTable.tick();
    renderRunning();
  }, 1000);

  route();
  setLive('connecting');
  connect();
})();
