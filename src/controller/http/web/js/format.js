// How the farm's values are shown: times, durations, plans, states. Text
// from the farm always goes in as text (textContent), never as markup.
import { nowS } from './state.js';

export const $ = (id) => document.getElementById(id);
export const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

export function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = text;
  return e;
}

export function ago(t) {
  if (t === null || t === undefined) return 'never';
  const s = Math.max(0, Math.round(nowS() - t));
  if (s < 60) return s + ' s ago';
  if (s < 3600) return Math.floor(s / 60) + ' min ago';
  if (s < 86400) return Math.floor(s / 3600) + ' h ago';
  return Math.floor(s / 86400) + ' d ago';
}
export function duration(s) {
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
// The time of day, with the date when it is not today.
export function clock(t) {
  if (t === null || t === undefined) return '';
  const d = new Date(t * 1000);
  const hms = pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds());
  const today = new Date();
  if (d.toDateString() === today.toDateString()) return hms;
  return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + ' ' + hms;
}
export function fullTime(t) {
  if (t === null || t === undefined) return '';
  const d = new Date(t * 1000);
  return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + ' ' +
    pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds());
}
export function plural(n, one, many) {
  return n + ' ' + (n === 1 ? one : many);
}
// Sort order of table cells: empty values last, numbers as numbers, text
// with its numbers in order ("PC-9" before "PC-10").
export function compareValues(a, b) {
  const an = a === null || a === undefined || a === '';
  const bn = b === null || b === undefined || b === '';
  if (an || bn) return an === bn ? 0 : an ? 1 : -1;
  if (typeof a === 'number' && typeof b === 'number') return a - b;
  return collator.compare(String(a), String(b));
}

// The word shown for a client's state (and the colour class that goes with it).
export function clientState(c) {
  if (!c.connected && c.state !== 'failed') return 'offline';
  return c.state || 'idle';
}
export function statePill(word, cls) {
  return el('span', 'state s-' + (cls || word).replace(/[^a-z]/g, ''), word);
}
export function outcomeClass(outcome) {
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
export function testsOf(p) {
  return p.tests === undefined || p.tests === null ? 9 : p.tests;
}
// A campaign's plan in words; k: the campaign (its plan leaves out the list
// of clients; named_clients says whether it named them).
export function planSummary(k) {
  const p = k && k.plan;
  if (!p) return '';
  const parts = [];
  if (p.update) parts.push(p.update + ' update');
  if (p.engine) parts.push('engine update');
  if (p.scan) {
    parts.push('scan ' + (p.scan_code || '1104') + ' (' + plural(testsOf(p), 'test', 'tests') + ')');
  }
  if (p.collect && p.collect.length) parts.push('collect ' + plural(p.collect.length, 'file', 'files'));
  if (!parts.length) parts.push('registration only');
  parts.push(k.named_clients ? plural(k.total, 'chosen client', 'chosen clients') : 'all connected clients');
  return parts.join(' · ');
}

// A scan's time, with how it compares with the campaign's median when it
// is well off it: "40 s (3.2x median)".
export function scanFigure(scanS, medianS) {
  if (typeof scanS !== 'number') return '';
  const text = duration(scanS);
  if (typeof medianS !== 'number' || medianS <= 0) return text;
  const times = scanS / medianS;
  return times >= 1.5 || times <= 0.67 ? text + ' (' + times.toFixed(1) + 'x median)' : text;
}

// The address of a machine's page.
export function machineHref(id) {
  return '#/clients/' + encodeURIComponent(id);
}

// A read's answer in its view: the message element says the error and is
// hidden when the read went well; true then.
export function readWell(messageId, result) {
  const note = $(messageId);
  note.hidden = result.ok;
  if (!result.ok) note.textContent = result.error;
  return result.ok;
}

// A cell of the first `shown` items of a list, "+N more" after them (all of
// them in its tooltip).
export function cellWithMore(list, shown, cls) {
  const td = el('td', 'wrap' + (cls ? ' ' + cls : ''));
  const items = list || [];
  td.appendChild(el('span', '', items.slice(0, shown).join(', ')));
  if (items.length > shown) {
    td.appendChild(el('span', 'muted small', ' +' + (items.length - shown) + ' more'));
    td.title = items.join('\n');
  }
  return td;
}
