// The API's login as the page sees it: when the server answers 401, the page
// asks for the token once, keeps it in this tab's session storage (never in
// an address, never in a cookie) and sends it as Authorization: Bearer.
import { $ } from './format.js';

const key = 'tq-api-token';
let declined = false;
let asking = null;

export function token() {
  try {
    return sessionStorage.getItem(key) || '';
  } catch (e) {
    return '';
  }
}

// headers with the token added when there is one.
export function withToken(headers) {
  const t = token();
  return t ? Object.assign({}, headers, { Authorization: 'Bearer ' + t }) : headers;
}

function promptForToken(refused) {
  return new Promise((resolve) => {
    const dialog = $('login');
    const form = $('login-form');
    const input = $('login-token');
    $('login-why').textContent = refused
      ? 'The server refused that token. Enter another one.'
      : "This farm's API needs a token.";
    input.value = '';
    const done = (ok) => {
      form.onsubmit = null;
      $('login-cancel').onclick = null;
      dialog.oncancel = null;
      dialog.close();
      resolve(ok);
    };
    form.onsubmit = (e) => {
      e.preventDefault();
      const t = input.value.trim();
      if (!t) return;
      try {
        sessionStorage.setItem(key, t);
      } catch (err) {
        return done(false);
      }
      done(true);
    };
    $('login-cancel').onclick = () => {
      declined = true;
      done(false);
    };
    dialog.oncancel = (e) => {
      e.preventDefault();
      $('login-cancel').onclick();
    };
    dialog.showModal();
    input.focus();
  });
}

// After a 401 to a request sent with the token `used`: whether to send it
// again. Requests refused at the same time share one question; once the
// person declines, the page stops asking until it is loaded again.
export function retryAfter401(used) {
  if (token() !== used) return Promise.resolve(true);
  if (declined) return Promise.resolve(false);
  if (!asking) {
    asking = promptForToken(used !== '').finally(() => {
      asking = null;
    });
  }
  return asking;
}
