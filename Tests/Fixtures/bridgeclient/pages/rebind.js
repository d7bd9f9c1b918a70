'use strict';
// Loaded from a name that now points at the bridge (DNS rebinding), the page calls the bridge
// same-origin: the browser sends the marker header without a preflight, and neither Origin nor
// Sec-Fetch-Site. Only the bridge's check of the Host header stands in the way.
kitPage(async () => ({
  certificates: await kitCall('GET', '/certificates', { headers: { velmora: 'KplbocrIjkqbByonxj' } }),
  hello: await kitCall('GET', '/hello', { headers: { velmora: 'KplbocrIjkqbByonxj' } }),
}));
