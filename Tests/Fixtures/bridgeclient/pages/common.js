'use strict';
// Shared by the test pages. Each page runs one scenario against the bridge and leaves what it saw
// in window.kit (done, result, error), which the driver reads; the same is shown on the page.

window.kit = { done: false, result: null, error: null };

// One fetch, recorded as the page sees it: status, the response headers readable from script,
// and the body. A fetch the browser refuses (CORS, Local Network Access, mixed content) gives
// only `failed`, the error text, which is all a page can know.
window.kitCall = async (method, url, { body, headers, mode, contentType } = {}) => {
  const init = { method, mode: mode || 'cors', cache: 'no-store', credentials: 'omit', headers: { ...(headers || {}) } };
  if (body !== undefined) {
    init.body = body;
    init.headers['Content-Type'] = contentType || 'application/json';
  }
  const seen = { method, url };
  try {
    const r = await fetch(url, init);
    seen.status = r.status;
    seen.type = r.type;
    seen.headers = {};
    r.headers.forEach((value, name) => { seen.headers[name] = value; });
    seen.location = r.headers.get('Location');
    seen.errorHeader = r.headers.get('error');
    seen.sessionId = r.headers.get('sessionId');
    seen.text = await r.text();
    try { seen.json = JSON.parse(seen.text); } catch (e) { /* not JSON */ }
  } catch (e) {
    seen.failed = String(e);
  }
  return seen;
};

// The session identifier a Location names: its fourth path component.
window.kitSessionOf = (location) => {
  try { return new URL(location).pathname.split('/').filter(Boolean)[3] || null; } catch (e) { return null; }
};

function kitShow() {
  const out = document.getElementById('out');
  if (!out) return;
  const short = (key, value) => (typeof value === 'string' && value.length > 160 ? value.slice(0, 160) + '...' : value);
  out.textContent = JSON.stringify(window.kit.error ? { error: window.kit.error } : window.kit.result, short, 2);
  document.title = document.title.replace(/ \(.*\)$/, '') + (window.kit.error ? ' (error)' : ' (done)');
}

// Registers the page's scenario as window.run(options). Opened with ?auto=1&bridge=URL (and the
// page's other options as query parameters) it runs by itself, for a person trying it by hand.
window.kitPage = (scenario) => {
  window.run = async (options) => {
    try {
      window.kit.result = await scenario(options || {});
    } catch (e) {
      window.kit.error = String(e && e.stack || e);
    }
    window.kit.done = true;
    kitShow();
    return window.kit;
  };
  const query = new URLSearchParams(location.search);
  if (query.get('auto') === '1') {
    window.addEventListener('load', () => window.run(Object.fromEntries(query)));
  }
};
