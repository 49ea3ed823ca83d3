// A campaign page's "Rerun all" and "Rerun failed" buttons: the same plan
// again, on every client of the campaign or on those that did not complete.
// Both wait while any campaign runs.
import { send } from '../api.js';
import { $, el } from '../format.js';
import { campaigns } from '../state.js';

let buttons = null; // { id, all, failed, message } for the campaign shown

function anyRunning() {
  for (const k of campaigns.values()) if (k.state === 'running') return true;
  return false;
}

async function rerun(id, which, b) {
  const shown = buttons;
  b.disabled = true;
  shown.message.className = 'rerun-message muted small';
  shown.message.textContent = 'Starting…';
  const result = await send('POST', '/api/campaigns/' + id + '/rerun', { clients: which });
  if (buttons !== shown) return;
  if (result.ok && result.data && result.data.id) {
    shown.message.textContent = '';
    location.hash = '#/campaigns/' + result.data.id;
  } else {
    shown.message.className = 'rerun-message error small';
    shown.message.textContent = result.error || 'the campaign did not start';
    syncRerun();
  }
}

function button(id, which, text) {
  const b = el('button', 'plain', text);
  b.type = 'button';
  b.dataset.rerun = which;
  b.addEventListener('click', () => rerun(id, which, b));
  return b;
}

// The buttons of campaign k (with its client rows), or none while it runs.
export function showRerun(k) {
  const slot = $('cv-rerun-slot');
  if (!k || k.state === 'running') {
    buttons = null;
    slot.replaceChildren();
    return;
  }
  const unfinished = (k.clients || []).filter((c) => !c.completed).length;
  if (!buttons || buttons.id !== k.id) {
    buttons = {
      id: k.id, all: button(k.id, 'all', 'Rerun all'), failed: button(k.id, 'failed', 'Rerun failed'),
      message: el('span', 'rerun-message'),
    };
  }
  buttons.failed.hidden = unfinished === 0;
  buttons.failed.dataset.help = 'Run the same plan on the ' + unfinished + ' that did not complete';
  buttons.all.dataset.help = 'Run the same plan on all ' + (k.clients || []).length + ' of its clients';
  slot.replaceChildren(buttons.message, buttons.all, buttons.failed);
  syncRerun();
}

// Disabled while a campaign runs (checked every frame: another campaign may
// start or end meanwhile).
export function syncRerun() {
  if (!buttons) return;
  const busy = anyRunning();
  for (const b of [buttons.all, buttons.failed]) {
    if (b.disabled !== busy) b.disabled = busy;
    const title = busy ? 'A campaign is running' : b.dataset.help;
    if (b.title !== title) b.title = title;
  }
}
