// The farm dashboard: a live view of the farm from the controller's JSON API
// and its event stream (/api/events). Plain JavaScript modules, no outside
// address.
//
// Updates are batched: events only change the data and mark rows dirty; one
// animation frame then renders the dirty rows and, only when the order or
// the filter result changed, reorders the table. Everything from the farm
// (host names, texts of clients) reaches the page as text, never as markup.
import { listen, send } from './api.js';
import { $ } from './format.js';
import {
  addExchange, contactClient, dropClient, onFrame, putCampaign, putClient, replaceCampaigns, replaceClients,
  replaceExchanges, schedule, setServerClock, stats, view,
} from './state.js';
import { refreshDetail, renderCampaignPage, route } from './views/campaign.js';
import { initCampaigns, renderCampaigns, showCampaign, showCampaigns, tickCampaigns } from './views/campaigns.js';
import {
  hideClient, initClients, renderClients, showClient, showClients, tickClients, touchClient,
} from './views/clients.js';
import { initExchanges, renderExchanges } from './views/exchanges.js';
import { machineUpdate } from './views/machine.js';
import { followReleases, followReleaseTile, renderReleaseTile } from './views/releases.js';
import { initPlanForm } from './views/plan_form.js';
import { initTriggers, refreshTriggers } from './views/triggers.js';

// For the page's tests and for people at the console: how rendering keeps up.
window.tqDashboard = { stats: stats };

function clientUpdate(c) {
  if (c.forgotten) {
    dropClient(c.id);
    hideClient(c.id);
    machineUpdate(c);
    return;
  }
  putClient(c);
  showClient(c);
  machineUpdate(c);
  if (view.name === 'campaign' && view.detail && view.detail.state === 'running') refreshDetail(false);
}
function campaignUpdate(k) {
  showCampaign(putCampaign(k));
  refreshTriggers();
  if (view.name === 'campaign' && view.id === k.id) refreshDetail(false);
  followReleases();
  followReleaseTile();
  schedule();
}

// The database's health (/api/status "store", and its events): while the
// results are not being stored, a banner above every view says why.
function showStore(s) {
  const banner = $('store-banner');
  const failing = !!(s && s.failing);
  banner.hidden = !failing;
  banner.textContent = failing ? 'results are not being stored: ' + s.error : '';
  banner.title = failing
    ? `${s.waiting} records wait to be written; ${s.dropped_exchanges} exchanges dropped; ` +
      `failing since ${new Date(s.since * 1000).toLocaleString()}`
    : '';
}

let loading = null;
// Loads the whole farm; the events then keep it current.
async function loadAll() {
  if (loading) return loading;
  loading = (async () => {
    const [cs, ks, st, xs] = await Promise.all([
      send('GET', '/api/clients'), send('GET', '/api/campaigns'), send('GET', '/api/status'),
      send('GET', '/api/exchanges'),
    ]);
    if (st.ok && st.data) showStore(st.data.store);
    if (cs.ok && Array.isArray(cs.data)) {
      replaceClients(cs.data);
      showClients(cs.data);
    }
    if (ks.ok && Array.isArray(ks.data)) {
      replaceCampaigns(ks.data);
      showCampaigns(ks.data);
    }
    if (xs.ok && Array.isArray(xs.data)) replaceExchanges(xs.data);
    stats.snapshots++;
    if (!cs.ok || !ks.ok) setLive('down', cs.error || ks.error);
    if (view.name === 'campaign') refreshDetail(true);
    followReleases();
    followReleaseTile();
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

function flush() {
  const t0 = performance.now();
  renderClients();
  renderCampaigns();
  renderCampaignPage();
  renderExchanges();
  renderReleaseTile();
  const ms = performance.now() - t0;
  stats.flushes++;
  stats.lastFlushMs = ms;
  stats.maxFlushMs = Math.max(stats.maxFlushMs, ms);
  if (stats.snapshots > 0) document.body.dataset.loaded = '1';
}

initClients();
initCampaigns();
initExchanges();
initPlanForm(campaignUpdate);
initTriggers();
onFrame(flush);

setInterval(() => {
  if (document.hidden) return;
  tickClients();
  tickCampaigns();
}, 1000);

window.addEventListener('hashchange', route);
route();
setLive('connecting');
listen({
  open: () => {
    setLive('live');
    // Whatever happened while the stream was away: load it all again.
    loadAll();
  },
  down: (closed) => setLive(closed ? 'down' : 'reconnecting'),
  client: (c) => {
    stats.events++;
    clientUpdate(c);
  },
  campaign: (k) => {
    stats.events++;
    campaignUpdate(k);
  },
  exchange: (x) => {
    stats.events++;
    // The farm stamps exchanges as they happen: the best clock there is.
    if (typeof x.time === 'number') setServerClock(x.time * 1000);
    addExchange(x);
    if (x.direction === '<-' && x.client && contactClient(x.client, x.time)) touchClient(x.client);
    schedule();
  },
  store: (s) => {
    stats.events++;
    showStore(s);
  },
  resync: () => {
    stats.resyncs++;
    loadAll();
  },
});
