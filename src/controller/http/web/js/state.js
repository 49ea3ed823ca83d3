// The page's data: what the farm sent, what the person chose, which view is
// shown, and the one animation frame that draws what changed. Every module
// reads it from here; the farm's data enters only through the functions
// below.

export const clients = new Map(); // id -> Client
export const campaigns = new Map(); // id -> Campaign (without per-client rows)
export const selected = new Set(); // client ids chosen for a campaign

export const EXCHANGES_KEPT = 200;
// list: newest last, at most EXCHANGES_KEPT; pending: not drawn yet; redraw:
// the table is drawn anew from the list.
export const exchanges = { list: [], received: 0, pending: 0, redraw: false };

// The farm, or one campaign's page (detail: that campaign with its clients,
// once loaded).
export const view = { name: 'farm', id: null, detail: null };

export const stats = { flushes: 0, lastFlushMs: 0, maxFlushMs: 0, events: 0, snapshots: 0, resyncs: 0 };

let serverOffsetMs = 0; // the server's clock minus this browser's

// The server's clock read serverMs now.
export function setServerClock(serverMs) {
  serverOffsetMs = serverMs - Date.now();
}
// The server's time in seconds, as the farm stamps it.
export function nowS() {
  return (Date.now() + serverOffsetMs) / 1000;
}

export function replaceClients(list) {
  clients.clear();
  for (const c of list) clients.set(c.id, c);
}
export function putClient(c) {
  clients.set(c.id, c);
}
// A client that left the farm's list (offline longer than --forget-after).
export function dropClient(id) {
  clients.delete(id);
}
// A message came from a client: its last contact, without a client event.
export function contactClient(id, timeS) {
  const c = clients.get(id);
  if (!c || !(timeS > (c.last_contact || 0))) return false;
  c.last_contact = timeS;
  return true;
}
export function replaceCampaigns(list) {
  campaigns.clear();
  for (const k of list) campaigns.set(k.id, k);
}
// Keeps a campaign's summary; its per-client rows belong to its page only.
export function putCampaign(k) {
  const copy = Object.assign({}, k);
  delete copy.clients;
  campaigns.set(k.id, copy);
  return copy;
}
export function addExchange(x) {
  exchanges.list.push(x);
  if (exchanges.list.length > EXCHANGES_KEPT) exchanges.list.splice(0, exchanges.list.length - EXCHANGES_KEPT);
  exchanges.received++;
  exchanges.pending++;
}
// The server's last exchanges (oldest first), loaded at the start and after
// a gap: those that arrived as events meanwhile and are newer stay.
export function replaceExchanges(list) {
  const key = (x) => [x.time, x.client, x.peer, x.direction, x.code, x.status, x.text].join('\u0000');
  const last = list.length ? list[list.length - 1].time : -Infinity;
  const known = new Set(list.map(key));
  const newer = exchanges.list.filter((x) => x.time > last || (x.time === last && !known.has(key(x))));
  exchanges.list = list.concat(newer).slice(-EXCHANGES_KEPT);
  exchanges.received = Math.max(exchanges.received, exchanges.list.length);
  exchanges.pending = exchanges.list.length;
  exchanges.redraw = true;
}

// Changes only mark what they touched and call schedule(); one animation
// frame then runs the renderer given to onFrame().
let renderer = () => {};
let frameRequested = false;
export function onFrame(fn) {
  renderer = fn;
}
export function schedule() {
  if (frameRequested) return;
  frameRequested = true;
  requestAnimationFrame(() => {
    frameRequested = false;
    renderer();
  });
}
