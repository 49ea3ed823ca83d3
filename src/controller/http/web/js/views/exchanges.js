// The recent exchanges (tasks and replies as they pass), newest first; drawn
// only while their panel is open.
import { $, clock, el } from '../format.js';
import { clients, EXCHANGES_KEPT, exchanges, schedule } from '../state.js';

export function initExchanges() {
  $('exchanges-panel').addEventListener('toggle', () => {
    exchanges.pending = exchanges.list.length;
    exchanges.redraw = true;
    schedule();
  });
}

export function renderExchanges() {
  $('exchanges-count').textContent = exchanges.received ? '(' + exchanges.received + ' received)' : '';
  if (!exchanges.pending || !$('exchanges-panel').open) return;
  const tbody = $('exchanges').tBodies[0];
  if (exchanges.redraw) tbody.replaceChildren();
  exchanges.redraw = false;
  const fresh = exchanges.list.slice(-Math.min(exchanges.pending, EXCHANGES_KEPT));
  exchanges.pending = 0;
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
