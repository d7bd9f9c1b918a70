'use strict';
// GET /certificates; every listed certificate is shown in base64, as a portal page would take it.
kitPage(async ({ bridge }) => {
  const listing = await kitCall('GET', bridge + '/certificates');
  const model = listing.json && Array.isArray(listing.json.certificateModel) ? listing.json.certificateModel : null;
  const shown = document.getElementById('certs');
  for (const entry of model || []) {
    const block = document.createElement('pre');
    block.textContent = entry.label + '\n' + entry.certificateBase64;
    shown.appendChild(block);
  }
  delete listing.text;
  delete listing.json;
  return { listing, certificates: model };
});
