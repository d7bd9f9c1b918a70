'use strict';
// Two pages of one origin poll one session. The "start" page posts the data and passes the
// Location to the "follow" page over a BroadcastChannel before it polls itself, so both GETs
// wait on the pending session.
kitPage(async (o) => {
  const channel = new BroadcastChannel(o.channel || 'bridge-poll');
  if (o.role === 'follow') {
    const location = await new Promise((resolve) => { channel.onmessage = (event) => resolve(event.data); });
    channel.close();
    return { role: 'follow', location, poll: location ? await kitCall('GET', location) : null };
  }
  const body = { data: o.data, contentType: o.contentType };
  if (o.pin !== undefined && o.pin !== null) body.pin = o.pin;
  const post = await kitCall('POST', o.bridge + '/sign/data', { body: JSON.stringify(body) });
  // Without a Location the follower is told so (null), rather than left waiting.
  channel.postMessage(post.location || null);
  if (!post.location) {
    channel.close();
    return { role: 'start', post };
  }
  channel.close();
  return { role: 'start', post, poll: await kitCall('GET', post.location) };
});
