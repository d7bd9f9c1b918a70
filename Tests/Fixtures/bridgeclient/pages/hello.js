'use strict';
// GET /hello from the page's origin.
kitPage(async ({ bridge }) => ({ hello: await kitCall('GET', bridge + '/hello') }));
