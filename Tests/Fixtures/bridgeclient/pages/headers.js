'use strict';
// Which answer headers a page can read: Location on the 201, `error` on a failed session and on
// an unknown one; sessionId is sent but not exposed to script. The job sent here carries no PIN,
// so it fails before any card work.
kitPage(async ({ bridge, data, contentType }) => {
  const body = JSON.stringify({ data, contentType });
  const post = await kitCall('POST', bridge + '/sign/data', { body });
  const out = { post };
  if (post.location) {
    out.failed = await kitCall('GET', post.location);
    out.again = await kitCall('GET', post.location);
  }
  out.unknown = await kitCall('GET', bridge + '/sign/data/PKCS11/' + 'F'.repeat(24) + '/Any');
  out.missingData = await kitCall('POST', bridge + '/sign/data', { body: '{}' });
  return out;
});
