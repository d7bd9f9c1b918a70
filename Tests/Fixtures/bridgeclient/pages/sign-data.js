'use strict';
// POST /sign/data with the document in base64 and the PIN in "pin", then GET the Location the
// 201 answer names; the bridge holds that GET until the job is done.
function signDataBody(o) {
  const body = { data: o.data };
  for (const key of ['contentType', 'signFormat', 'algorithm', 'signatureType']) {
    if (o[key] !== undefined && o[key] !== null) body[key] = o[key];
  }
  if (o.pin !== undefined && o.pin !== null) body.pin = o.pin;
  if (o.certificate) body.certificate = { certificateBase64: o.certificate };
  return JSON.stringify(body);
}

kitPage(async (o) => {
  const query = o.usePinSession ? '?use_pin_session=' + encodeURIComponent(o.usePinSession) : '';
  const post = await kitCall('POST', o.bridge + '/sign/data' + query, { body: signDataBody(o) });
  const out = { post, pinSent: o.pin !== undefined && o.pin !== null };
  if (post.status !== 201 || !post.location) return out;
  out.session = kitSessionOf(post.location);
  out.poll = await kitCall('GET', post.location + (o.keepPinSession ? '?keep_pin_session=1' : ''));
  return out;
});
