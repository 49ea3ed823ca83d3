// The form that starts a campaign: the same plan as `run`'s flags, for all
// connected clients or those ticked in the clients table. A plan saved by
// name fills it; "Save plan as" keeps the form's plan under a name (the
// triggers start saved plans).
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

// The form's plan, or null with what is wrong shown.
function checkedPlan() {
  try {
    return planFromForm();
  } catch (e) {
    showMessage('error', e.message);
    return null;
  }
}

// The form as a plan describes it; what the plan leaves out takes the
// defaults of a plan.
function formFromPlan(plan) {
  const f = form().elements;
  const or = (v, d) => (v === undefined || v === null ? d : v);
  f.update.value = or(plan.update, '');
  f.engine.value = or(plan.engine, '');
  f.scan.checked = !!plan.scan;
  f.scan_code.value = or(plan.scan_code, '1104');
  f.tests.value = or(plan.tests, 9);
  f.poll_s.value = or(plan.poll_s, 1);
  f.scan_limit_min.value = or(plan.scan_limit_s, 1800) / 60;
  f.collect.value = (plan.collect || []).join('\n');
  f.reply_timeout_s.value = or(plan.reply_timeout_s, 30);
  f.timeout_min.value = or(plan.timeout_s, 3600) / 60;
  if (Array.isArray(plan.clients)) {
    selected.clear();
    plan.clients.forEach((id) => selected.add(id));
    f.who.value = 'selected';
  } else {
    f.who.value = 'all';
  }
  syncForm();
  schedule();
}

const PLAN_NAME = /^[A-Za-z0-9_][A-Za-z0-9._-]{0,63}$/;

// The saved plans' names in the chooser; chosen: the one to show chosen.
export async function loadSavedPlans(chosen) {
  const result = await send('GET', '/api/plans');
  if (!result.ok || !Array.isArray(result.data)) return;
  const select = $('f-saved');
  const keep = chosen === undefined ? select.value : chosen;
  const first = select.options[0];
  select.replaceChildren(first);
  for (const p of result.data) {
    const o = document.createElement('option');
    o.value = p.name;
    o.textContent = p.name;
    o.title = p.summary;
    select.appendChild(o);
  }
  select.value = result.data.some((p) => p.name === keep) ? keep : '';
}

async function choosePlan() {
  const name = $('f-saved').value;
  if (!name) return;
  const result = await send('GET', '/api/plans/' + encodeURIComponent(name));
  if (!result.ok) {
    showMessage('error', result.error);
    return;
  }
  formFromPlan(result.data.plan);
  $('f-save-name').value = name;
  showMessage('', 'Plan \u201c' + name + '\u201d: ' + result.data.summary + '.');
}

async function savePlan() {
  const name = $('f-save-name').value.trim();
  if (!PLAN_NAME.test(name)) {
    showMessage('error', 'A plan\u2019s name is 1 to 64 letters, digits, ., _ and -, not starting with . or -');
    return;
  }
  const plan = checkedPlan();
  if (!plan) return;
  const result = await send('PUT', '/api/plans/' + encodeURIComponent(name), plan);
  if (!result.ok) {
    showMessage('error', result.error);
    return;
  }
  showMessage('ok', 'Plan \u201c' + name + '\u201d ' + (result.data.created ? 'saved.' : 'replaced.'));
  await loadSavedPlans(name);
}

// started(campaign): called with the campaign the server started.
export function initPlanForm(started) {
  form().addEventListener('change', (ev) => {
    if (ev.target.name === 'saved') choosePlan();
    else syncForm();
  });
  syncForm();
  $('f-save').addEventListener('click', savePlan);
  $('f-save-name').addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') {
      ev.preventDefault();
      savePlan();
    }
  });
  loadSavedPlans();
  form().addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const plan = checkedPlan();
    if (!plan) return;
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
