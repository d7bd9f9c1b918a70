'use strict';
// A page trying to pass for the desktop client by sending its marker header. With CORS the
// preflight does not allow the header; without CORS the browser drops it; XHR fares like fetch.
const MARKER = { velmora: 'KplbocrIjkqbByonxj' };

function xhrWithMarker(url) {
  return new Promise((resolve) => {
    const x = new XMLHttpRequest();
    x.open('GET', url);
    try {
      x.setRequestHeader('velmora', MARKER.velmora);
    } catch (e) {
      resolve({ thrown: String(e) });
      return;
    }
    x.onload = () => resolve({ status: x.status, text: x.responseText.slice(0, 200) });
    x.onerror = () => resolve({ failed: 'error event', status: x.status });
    x.send();
  });
}

kitPage(async ({ bridge }) => {
  const url = bridge + '/certificates';
  const cors = await kitCall('GET', url, { headers: MARKER });
  const noCors = await kitCall('GET', url, { headers: MARKER, mode: 'no-cors' });
  const xhr = await xhrWithMarker(url);
  return { cors, noCors, xhr };
});
