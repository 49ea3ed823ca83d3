// The form that starts a campaign: the same plan as `run`'s flags, for all
// connected clients or those ticked in the clients table.
import { send } from '../api.js';
import { $ } from '../format.js';
import { schedule, selected } from '../state.js';

// The form's message line; it also tells what the farm refused elsewhere
// (a stop).
export function showMessage(cls, text) {
  const m = $('f-message');
  m.className = cls ? 'message ' + cls : 'message';
  m.textContent = text;
}

function form() {
  return $('plan-form');
}

// Scan settings mean nothing without a scan.
function syncForm() {
  const f = form().elements;
  const scan = f.scan.checked;
  f.scan_code.disabled = !scan;
  f.tests.disabled = !scan;
  f.poll_s.disabled = !scan;
  f.scan_limit_min.disabled = !scan;
}

function number(name, min, max, label) {
  const input = form().elements[name];
  const v = Number(input.value);
  if (input.value === '' || !isFinite(v) || v < min || (max !== undefined && v > max)) {
    throw new Error(label + ' must be a number' + (max !== undefined ? ' from ' + min + ' to ' + max : ' of at least ' + min));
  }
  return v;
}

// The plan the form describes; throws what is wrong in words for the person.
function planFromForm() {
  const f = form().elements;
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

// started(campaign): called with the campaign the server started.
export function initPlanForm(started) {
  form().addEventListener('change', syncForm);
  syncForm();
  form().addEventListener('submit', async (ev) => {
    ev.preventDefault();
    let plan;
    try {
      plan = planFromForm();
    } catch (e) {
      showMessage('error', e.message);
      return;
    }
    const start = $('f-start');
    start.disabled = true;
    showMessage('', 'Starting…');
    const result = await send('POST', '/api/campaigns', plan);
    start.disabled = false;
    if (result.ok) {
      showMessage('ok', 'Campaign #' + result.data.id + ' started.');
      if (result.data && result.data.state) started(result.data);
    } else {
      showMessage('error', result.error);
    }
    schedule();
  });
}
