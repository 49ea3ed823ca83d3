// A sortable, filterable table that renders only rows whose data changed.
//
// columns: {label, cls, text(row) -> string, sort(row) -> value (optional;
// false: not sortable), render(td, row, r, i) (optional), filter: false to
// leave out of the filter, tick: re-rendered every second, firstDir: the
// first sort direction, header(th) (optional)}
import { $, collator, compareValues, el, plural } from './format.js';
import { schedule } from './state.js';

export class Table {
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
  // Marks one row (by key) for rendering at the next frame.
  touch(k) {
    const r = this.rows.get(k);
    if (r) this.dirty.add(r);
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

// The columns of a client's versions, the same on the farm's and on a
// campaign's table. The server decides what is old (definitions_outdated,
// engine_outdated); the page only shows its word.
function versionCell(get, isOld) {
  return function (td, c, r, i) {
    const v = get(c) || '';
    const old = v !== '' && isOld(c) === true;
    const key = v + '|' + old;
    if (r.cache[i] === key) return;
    r.cache[i] = key;
    td.textContent = v || '—';
    td.classList.toggle('is-old', old);
    td.removeAttribute('title');
    if (old) {
      td.appendChild(el('span', 'old', 'old'));
      td.title = 'Older than the newest in the farm';
    }
  };
}
export function versionColumns() {
  return [
    {
      label: 'Definitions', cls: 'version', text: (c) => c.kov_version || '', sort: (c) => c.kov_version || '',
      render: versionCell((c) => c.kov_version, (c) => c.definitions_outdated),
    },
    { label: 'Definitions date', cls: 'mono date', text: (c) => c.compiling_date || '', sort: (c) => c.compiling_date || '' },
    {
      label: 'Engine', cls: 'version', text: (c) => c.engine_version || '', sort: (c) => c.engine_version || '',
      render: versionCell((c) => c.engine_version, (c) => c.engine_outdated),
    },
  ];
}
