// The console's login: the page trades the console token once for a session of this gate (an
// HttpOnly cookie holding an id, never the token). The token comes from the form, or once from
// the address's fragment (#token=..., which never reaches a server nor a Referer) and is then
// wiped from the address. Without a live session (none yet, or the gate restarted) the page
// shows the form with the gate's reason over everything else.
'use strict';

const consoleLogin = (() => {
  let shown = false;

  function form() {
    let box = document.getElementById('loginBox');
    if (box) return box;
    box = document.createElement('form');
    box.id = 'loginBox';
    box.className = 'loginBox';
    box.innerHTML =
      '<b>VevIdor console</b><p id="loginReason"></p>' +
      '<label>Console token <input id="loginToken" type="password" autocomplete="off" size="40"></label> ' +
      '<button type="submit" id="loginSubmit">Log in</button><p id="loginError" class="loginError"></p>';
    box.onsubmit = async (e) => {
      e.preventDefault();
      await trade(document.getElementById('loginToken').value.trim());
    };
    document.body.appendChild(box);
    return box;
  }

  function show(reason) {
    const box = form();
    document.getElementById('loginReason').textContent = reason || 'Enter the console token.';
    box.hidden = false;
    document.body.classList.add('loggedOut');
    if (!shown) document.getElementById('loginToken').focus();
    shown = true;
  }

  async function trade(token) {
    const response = await fetch('/api/session', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ token }),
      cache: 'no-store',
    });
    if (response.ok) {
      location.reload();
      return true;
    }
    let error = 'The console token was not taken (' + response.status + ').';
    try { error = (await response.json()).error || error; } catch (e) { /* keep the status */ }
    show(document.getElementById('loginReason')?.textContent);
    document.getElementById('loginError').textContent = error;
    return false;
  }

  // Asks the gate whether this page has a session; shows the form with its reason if not.
  async function check() {
    try {
      const response = await fetch('/api/session', { cache: 'no-store' });
      if (response.ok) return true;
      const body = await response.json();
      show(body.error);
    } catch (e) {
      show('The gate does not answer (' + e.message + ').');
    }
    return false;
  }

  async function start() {
    const match = /(?:^#|&)token=([0-9a-fA-F]+)/.exec(location.hash);
    if (match) {
      history.replaceState(null, '', location.pathname + location.search);
      if (await trade(match[1])) return;
    }
    await check();
  }

  window.addEventListener('DOMContentLoaded', start);
  return { show, check };
})();
