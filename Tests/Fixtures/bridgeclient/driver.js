#!/usr/bin/env node
'use strict';
// Drives Debian's Chromium (through playwright-core over CDP) to load the test pages from a
// public-looking origin and call a bridge that is already running on 127.0.0.1.
//
//   node driver.js --page-origin https://portal.example [options] [scenario...]
//
// Prints one JSON line per scenario ({"scenario", "pass", "checks", ...}); exit status 0 when
// every scenario passed, 1 when one failed, 2 when the browser or the page server could not start.
// `node driver.js --help` lists the options; README.md says how to point it at a bridge.

const { spawn, spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const readline = require('readline');

const HERE = __dirname;
const ALL = ['hello', 'certificates', 'sign-data', 'headers', 'marker', 'two-pages', 'refused', 'lna-denied', 'rebind'];
const EXTRA = ['pin-session'];
const ENTRY_KEYS = ['certificateAuthority', 'certificateBase64', 'certificateId', 'certificateName', 'issuerDN', 'label',
  'policy', 'privateKeyPresent', 'providerId', 'subjectDN', 'trusted', 'verified'];

const OPTIONS = {
  'http-port': ['BRIDGE_HTTP_PORT', '18480', "the bridge's HTTP port"],
  'https-port': ['BRIDGE_HTTPS_PORT', '18443', "the bridge's HTTPS port"],
  'portal-host': ['BRIDGE_PORTAL_HOST', '', 'portal loopback host name (mapped to 127.0.0.1; empty: 127.0.0.1)'],
  via: ['BRIDGE_VIA', '', 'http or https: which listener the pages call (default https with a portal host, else http)'],
  'page-origin': ['BRIDGE_PAGE_ORIGIN', '', 'an https origin the bridge admits; the pages are served there (required)'],
  'page-port': ['BRIDGE_PAGE_PORT', '', 'port on 127.0.0.1 for the pages (443: the origins are served where they say;' +
    ' default: a free port that the browser maps the origins onto)'],
  'stranger-origin': ['BRIDGE_STRANGER_ORIGIN', 'https://stranger.invalid', 'an https origin the bridge refuses'],
  'ungranted-origin': ['BRIDGE_UNGRANTED_ORIGIN', 'https://ungranted.invalid',
    'an admitted-or-not origin left without the Local Network Access grant'],
  'rebind-host': ['BRIDGE_REBIND_HOST', 'rebind.test', 'a name the bridge does not own, "rebound" to its HTTP port'],
  data: ['BRIDGE_DATA', '', 'file to sign (default: a small PDF made here)'],
  'content-type': ['BRIDGE_CONTENT_TYPE', 'pdf', 'the data route\'s contentType ("pdf": PAdES, else XAdES)'],
  'sign-format': ['BRIDGE_SIGN_FORMAT', '', 'signFormat for XAdES data'],
  algorithm: ['BRIDGE_ALGORITHM', '', 'algorithm for XAdES data'],
  'signature-type': ['BRIDGE_SIGNATURE_TYPE', '', 'signatureType for XAdES data ("Detached" or enveloping)'],
  certificate: ['BRIDGE_CERTIFICATE', '', 'page certificate sent with the data (DER or PEM file)'],
  'expect-sign-error': ['BRIDGE_EXPECT_SIGN_ERROR', '', 'sign-data must fail with exactly this error text'],
  'min-certificates': ['BRIDGE_MIN_CERTIFICATES', '1', 'certificates the listing must hold at least'],
  greeting: ['BRIDGE_GREETING', 'Velmora bridge', 'the text of GET /hello'],
  out: ['BRIDGE_OUT', '', 'folder for certificates, signed data, screenshots and results.json'],
  chromium: ['CHROMIUM', '', 'the browser (default: chromium or chromium-browser on PATH)'],
  modules: ['BRIDGEKIT_NODE_MODULES', '', 'node_modules folder holding playwright-core (default: beside this file)'],
  python: ['PYTHON', 'python3', 'Python for the page server'],
  'timeout-ms': ['BRIDGE_TIMEOUT_MS', '120000', 'time-out of one scenario'],
};

function usage() {
  const lines = ['usage: node driver.js --page-origin https://NAME [options] [scenario...]', '',
    'scenarios: ' + ALL.join(' ') + ' (the default set), also: ' + EXTRA.join(' '), '',
    'options (each also read from the environment variable shown):'];
  for (const [name, [env, def, help]] of Object.entries(OPTIONS)) {
    lines.push(`  --${name} (${env}${def ? ', default ' + def : ''}): ${help}`);
  }
  lines.push('  --screenshots: save a PNG of every page in --out', '',
    'The PIN for the pages is read from BRIDGE_PIN (never from the command line); unset: no "pin" is sent.');
  return lines.join('\n');
}

function parseArgs(argv) {
  const o = { scenarios: [], screenshots: false };
  for (const [name, [env, def]] of Object.entries(OPTIONS)) o[name] = process.env[env] !== undefined ? process.env[env] : def;
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--help' || a === '-h') { console.log(usage()); process.exit(0); }
    if (a === '--screenshots') { o.screenshots = true; continue; }
    if (a.startsWith('--')) {
      const eq = a.indexOf('=');
      const name = eq > 0 ? a.slice(2, eq) : a.slice(2);
      if (!(name in OPTIONS)) throw new Error('unknown option --' + name);
      o[name] = eq > 0 ? a.slice(eq + 1) : argv[++i];
      if (o[name] === undefined) throw new Error('--' + name + ' needs a value');
      continue;
    }
    if (!ALL.includes(a) && !EXTRA.includes(a)) throw new Error('unknown scenario ' + a);
    o.scenarios.push(a);
  }
  if (o.scenarios.length === 0) o.scenarios = ALL.slice();
  if (!o['page-origin']) throw new Error('--page-origin is required: an https origin the bridge admits');
  for (const key of ['page-origin', 'stranger-origin', 'ungranted-origin']) {
    const u = new URL(o[key]);
    if (u.protocol !== 'https:' || u.origin !== o[key]) throw new Error(`--${key} must be a bare https origin: ${o[key]}`);
  }
  if (o['page-port'] !== '' && !/^[0-9]+$/.test(o['page-port'])) throw new Error('--page-port must be a port number');
  if (o['page-port'] !== '' && (Number(o['page-port']) < 1 || Number(o['page-port']) > 65535)) {
    throw new Error('--page-port must be from 1 to 65535');
  }
  if (!o.via) o.via = o['portal-host'] ? 'https' : 'http';
  if (!['http', 'https'].includes(o.via)) throw new Error('--via must be http or https');
  o.pin = process.env.BRIDGE_PIN !== undefined && process.env.BRIDGE_PIN !== '' ? process.env.BRIDGE_PIN : null;
  return o;
}

// ---- the pieces around the browser ------------------------------------------------------------

function findChromium(setting) {
  if (setting) return setting;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = path.join(dir, name);
      try { fs.accessSync(p, fs.constants.X_OK); return p; } catch (e) { /* next */ }
    }
  }
  throw new Error('no chromium on PATH; set CHROMIUM or --chromium');
}

function loadPlaywright(setting) {
  const dirs = setting ? [setting] : [path.join(HERE, 'node_modules')];
  for (const dir of dirs) {
    try { return require(path.join(dir, 'playwright-core')); } catch (e) { /* next */ }
  }
  throw new Error(`playwright-core not found in ${dirs.join(', ')}: run install.sh or npm ci, or set BRIDGEKIT_NODE_MODULES`);
}

// A one-page PDF with a correct cross-reference table, so that a real signer accepts it.
function minimalPdf() {
  const content = 'BT /F1 18 Tf 20 100 Td (Bridge test page) Tj ET';
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>',
    `<< /Length ${content.length} >>\nstream\n${content}\nendstream`,
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
  ];
  let pdf = '%PDF-1.4\n';
  const offsets = [];
  objects.forEach((body, i) => { offsets.push(pdf.length); pdf += `${i + 1} 0 obj\n${body}\nendobj\n`; });
  const xref = pdf.length;
  pdf += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const off of offsets) pdf += String(off).padStart(10, '0') + ' 00000 n \n';
  pdf += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(pdf, 'latin1');
}

function readCertificateBase64(file) {
  if (!file) return null;
  const raw = fs.readFileSync(file);
  const text = raw.toString('latin1');
  if (text.startsWith('-----BEGIN')) return text.split(/\r?\n/).filter((l) => l && !l.startsWith('-----')).join('');
  return raw.toString('base64');
}

function startPageServer(o, state, names) {
  return new Promise((resolve, reject) => {
    const args = [path.join(HERE, 'pageserver.py'), '--state', state, '--relay-to', o['http-port']];
    if (o['page-port']) args.push('--port', o['page-port']);
    for (const n of names) args.push('--name', n);
    const child = spawn(o.python, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let log = '';
    child.stderr.on('data', (d) => { log += d; });
    const lines = readline.createInterface({ input: child.stdout });
    lines.once('line', (line) => {
      try {
        const ready = JSON.parse(line);
        resolve({ child, port: ready.port, relay: ready.relay, log: () => log });
      } catch (e) { reject(e); }
    });
    child.once('exit', (code) => reject(new Error(`page server ended (${code}): ${log.trim()}`)));
    child.once('error', reject);
  });
}

// The browser's own temporary files (its singleton socket folder outlives a SIGTERM) go into `tmp`,
// which the driver removes with the rest of its work folder.
function startChromium(executable, args, tmp) {
  return new Promise((resolve, reject) => {
    fs.mkdirSync(tmp, { recursive: true });
    const env = { ...process.env, TMPDIR: tmp };
    const child = spawn(executable, args, { stdio: ['ignore', 'ignore', 'pipe'], env });
    let log = '';
    const timer = setTimeout(() => reject(new Error('chromium did not open its debugging port: ' + log)), 60000);
    child.stderr.on('data', (d) => {
      log += d;
      const m = /DevTools listening on (ws:\/\/\S+)/.exec(log);
      if (m) { clearTimeout(timer); resolve({ child, ws: m[1] }); }
    });
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`chromium ended (${code}): ${log}`)); });
    child.once('error', (e) => { clearTimeout(timer); reject(e); });
  });
}

async function stop(child, graceMs) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  const late = await Promise.race([ended.then(() => false), new Promise((r) => setTimeout(() => r(true), graceMs))]);
  if (late) { child.kill('SIGKILL'); await ended; }
}

// ---- one page -----------------------------------------------------------------------------------

// Opens a page, records what crosses the wire to the bridge (the browser's own view through
// CDP: the headers really sent and the answers really received, also for answers that CORS keeps
// from the page, which the page itself never sees), runs the page's scenario and returns window.kit.
class PageRun {
  constructor(ctx, o, url) {
    this.ctx = ctx;
    this.o = o;
    this.url = url;
    this.pageOrigin = new URL(url).origin;
    this.entries = [];
  }

  async open() {
    this.page = await this.ctx.newPage();
    const cdp = await this.ctx.newCDPSession(this.page);
    const byId = new Map();
    const entry = (id) => {
      if (!byId.has(id)) { byId.set(id, { id }); this.entries.push(byId.get(id)); }
      return byId.get(id);
    };
    const lower = (headers) => Object.fromEntries(Object.entries(headers || {}).map(([k, v]) => [k.toLowerCase(), v]));
    cdp.on('Network.requestWillBeSent', (ev) => {
      Object.assign(entry(ev.requestId), { url: ev.request.url, method: ev.request.method, type: ev.type });
    });
    cdp.on('Network.requestWillBeSentExtraInfo', (ev) => { entry(ev.requestId).sent = lower(ev.headers); });
    // Where the browser itself fetched the page from (after its resolver rules).
    cdp.on('Network.responseReceived', (ev) => {
      if (ev.type === 'Document' && ev.response.remoteIPAddress) {
        this.servedFrom = `${ev.response.remoteIPAddress}:${ev.response.remotePort}`;
      }
    });
    cdp.on('Network.responseReceivedExtraInfo', (ev) => {
      Object.assign(entry(ev.requestId), { status: ev.statusCode, received: lower(ev.headers) });
    });
    cdp.on('Network.loadingFailed', (ev) => {
      const e = entry(ev.requestId);
      e.failure = ev.errorText;
      if (ev.corsErrorStatus) e.cors = ev.corsErrorStatus.corsError;
      if (ev.blockedReason) e.blocked = ev.blockedReason;
    });
    await cdp.send('Network.enable');
    await this.page.goto(this.url, { waitUntil: 'load' });
    return this;
  }

  // Everything but the loads of the page itself; an entry seen only through its wire headers is kept too.
  get network() {
    return this.entries.filter((e) => {
      if (!e.url) return true;
      try {
        const u = new URL(e.url);
        return u.origin !== this.pageOrigin || !/(\.html|\.js|\/favicon\.ico)$/.test(u.pathname);
      } catch (err) { return false; }
    }).map(({ id, ...rest }) => rest);
  }

  start(options) {
    return this.page.evaluate((opts) => { window.run(opts); }, options);
  }

  async result() {
    await this.page.waitForFunction(() => window.kit && window.kit.done, null, { timeout: Number(this.o['timeout-ms']) });
    // Let the page's last network events arrive before they are read.
    await this.page.waitForTimeout(100);
    const kit = await this.page.evaluate(() => window.kit);
    if (kit.error) throw new Error('the page failed: ' + kit.error);
    return kit;
  }

  async run(options) {
    await this.start(options);
    return this.result();
  }

  async close(name) {
    if (this.o.screenshots && this.o.out) {
      await this.page.screenshot({ path: path.join(this.o.out, name + '.png'), fullPage: true }).catch(() => {});
    }
    await this.page.close().catch(() => {});
  }
}

// ---- checks ------------------------------------------------------------------------------------

function verdict(name, checks, details) {
  return { scenario: name, pass: Object.values(checks).every(Boolean), checks, ...details };
}

function trimSeen(seen) {
  if (seen && typeof seen.text === 'string' && seen.text.length > 300) seen.text = seen.text.slice(0, 300) + '...';
  if (seen && seen.json && typeof seen.json.base64File === 'string') seen.json.base64File = `(${seen.json.base64File.length} chars)`;
  return seen;
}

const LOCATION = /^https?:\/\/[^/]+\/sign\/data\/PKCS11\/([0-9A-F]{24})\/Any$/;

function wireEntry(network, method, url) {
  return network.find((e) => e.method === method && e.url === url && e.status !== undefined);
}

function opensslReads(der) {
  const r = spawnSync('openssl', ['x509', '-inform', 'DER', '-noout', '-subject'], { input: der });
  return r.status === 0 ? r.stdout.toString().trim() : null;
}

// ---- scenarios ---------------------------------------------------------------------------------

const scenarios = {
  async hello(env) {
    const run = await env.page('hello');
    const kit = await run.run({ bridge: env.bridge });
    const seen = kit.result.hello;
    const wire = wireEntry(run.network, 'GET', env.bridge + '/hello');
    await run.close('hello');
    return verdict('hello', {
      status200: seen.status === 200,
      greeting: seen.text === env.o.greeting,
      allowOrigin: !!wire && wire.received['access-control-allow-origin'] === env.pageOrigin,
    }, { page: seen, wire });
  },

  async certificates(env) {
    const run = await env.page('certificates');
    const kit = await run.run({ bridge: env.bridge });
    await run.close('certificates');
    const list = kit.result.certificates || [];
    const files = [];
    const subjects = [];
    let decodes = true;
    list.forEach((entry, i) => {
      const der = Buffer.from(entry.certificateBase64 || '', 'base64');
      decodes = decodes && der.length > 0 && der.toString('base64') === entry.certificateBase64;
      subjects.push(opensslReads(der));
      if (env.o.out) {
        const f = path.join(env.o.out, `cert-${i}.der`);
        fs.writeFileSync(f, der);
        files.push(f);
      }
    });
    return verdict('certificates', {
      status200: kit.result.listing.status === 200,
      enough: list.length >= Number(env.o['min-certificates']),
      twelveKeys: list.every((e) => JSON.stringify(Object.keys(e).sort()) === JSON.stringify(ENTRY_KEYS)),
      base64: decodes,
      opensslReads: subjects.every((s) => s !== null),
    }, { count: list.length, subjects, ids: list.map((e) => e.certificateId), files });
  },

  async 'sign-data'(env) {
    const run = await env.page('sign-data');
    const kit = await run.run({ ...env.signOptions, pin: env.o.pin });
    await run.close('sign-data');
    return signDataVerdict('sign-data', env, kit.result, run.network, 'sign-data');
  },

  async 'pin-session'(env) {
    const first = await env.page('sign-data');
    const one = await first.run({ ...env.signOptions, pin: env.o.pin, keepPinSession: true });
    await first.close('pin-session-1');
    const second = await env.page('sign-data');
    const two = await second.run({ ...env.signOptions, pin: null, usePinSession: one.result.session });
    await second.close('pin-session-2');
    const a = signDataVerdict('first', env, one.result, first.network, 'pin-session-1');
    const b = signDataVerdict('second', env, two.result, second.network, 'pin-session-2');
    return verdict('pin-session', {
      firstSigned: a.pass, secondSignedWithoutPin: b.pass && !two.result.pinSent,
    }, { first: a, second: b });
  },

  async headers(env) {
    const run = await env.page('headers');
    const kit = await run.run({ bridge: env.bridge, data: env.signOptions.data, contentType: env.signOptions.contentType });
    await run.close('headers');
    const r = kit.result;
    const wire = wireEntry(run.network, 'POST', env.bridge + '/sign/data');
    const preflight = wireEntry(run.network, 'OPTIONS', env.bridge + '/sign/data');
    const m = LOCATION.exec(r.post.location || '');
    const checks = {
      preflight: !!preflight && preflight.status === 200 &&
        preflight.received['access-control-allow-origin'] === env.pageOrigin &&
        preflight.received['access-control-allow-methods'] === 'GET, POST, OPTIONS',
      created: r.post.status === 201,
      locationReadable: !!m,
      sessionIdNotReadable: r.post.sessionId === null && !('sessionid' in (r.post.headers || {})),
      sessionIdOnWire: !!wire && !!m && wire.received.sessionid === m[1],
      failedSessionIs400: !!r.failed && r.failed.status === 400,
      errorHeaderReadable: !!r.failed && !!r.failed.errorHeader && !!r.failed.json && r.failed.json.error === r.failed.errorHeader,
      fetchedOnce: !!r.again && r.again.status === 404 && r.again.errorHeader === 'unknown session',
      unknownSession: r.unknown.status === 404 && r.unknown.errorHeader === 'unknown session',
      missingData: r.missingData.status === 400 && !!r.missingData.json && r.missingData.json.error === 'missing data',
    };
    return verdict('headers', checks, {
      readableOn201: Object.keys(r.post.headers || {}), failedError: r.failed && r.failed.errorHeader, page: r, preflight,
    });
  },

  async marker(env) {
    const run = await env.page('marker');
    const kit = await run.run({ bridge: env.bridge });
    await run.close('marker');
    const r = kit.result;
    const network = run.network;
    const carried = network.filter((e) => e.sent && 'velmora' in e.sent);
    const asked = network.filter((e) => e.method === 'OPTIONS' && e.sent &&
      /(^|,)\s*velmora\s*(,|$)/i.test(e.sent['access-control-request-headers'] || ''));
    const noCors = network.filter((e) => e.method === 'GET' && e.sent && e.sent['sec-fetch-mode'] === 'no-cors');
    return verdict('marker', {
      corsRefused: !!r.cors.failed,
      xhrRefused: !!r.xhr.failed || !!r.xhr.thrown,
      preflightAsked: asked.length >= 1,
      noCorsOpaque: !!r.noCors.failed || (r.noCors.type === 'opaque' && r.noCors.status === 0),
      // Sent without the marker and without an Origin, the no-cors GET must be refused.
      noCorsRefused: noCors.length > 0 && noCors.every((e) => e.status === 403),
      neverOnWire: carried.length === 0,
    }, { page: r, carried, network });
  },

  async 'two-pages'(env) {
    const follow = await env.page('poll');
    const start = await env.page('poll');
    const channel = 'poll-' + Date.now();
    await follow.start({ role: 'follow', channel });
    const opts = { role: 'start', channel, bridge: env.bridge, data: env.signOptions.data,
      contentType: env.signOptions.contentType, pin: env.o.pin };
    const [a, b] = await Promise.all([start.run(opts), follow.result()]);
    const location = a.result.post && a.result.post.location;
    const third = location ? await start.page.evaluate((u) => kitCall('GET', u), location) : null;
    await follow.close('poll-follow');
    await start.close('poll-start');
    const pa = a.result.poll || {};
    const pb = b.result.poll || {};
    return verdict('two-pages', {
      created: a.result.post.status === 201,
      samePath: b.result.location === location,
      bothAnswered: pa.status === 200 && pb.status === 200,
      sameResult: pa.text !== undefined && pa.text === pb.text,
      thenGone: !!third && third.status === 404 && third.errorHeader === 'unknown session',
    }, { start: trimSeen(pa), follow: trimSeen(pb), third, location });
  },

  async refused(env) {
    const run = await env.page('hello', env.o['stranger-origin']);
    const kit = await run.run({ bridge: env.bridge });
    await run.close('refused');
    const wire = wireEntry(run.network, 'GET', env.bridge + '/hello');
    return verdict('refused', {
      pageRefused: !!kit.result.hello.failed,
      status403: !!wire && wire.status === 403,
      noCors: !!wire && !Object.keys(wire.received).some((h) => h.startsWith('access-control-')),
    }, { page: kit.result.hello, wire });
  },

  async rebind(env) {
    const origin = `http://${env.o['rebind-host']}:${env.o['http-port']}`;
    const run = await env.page('rebind', origin);
    const kit = await run.run({});
    await run.close('rebind');
    const r = kit.result;
    const wire = run.network.filter((e) => e.status !== undefined);
    const refused = (seen) => seen.status === 403 && !!seen.json && seen.json.error === 'host not allowed';
    return verdict('rebind', {
      // The conditions of the attack: the marker went out, without Origin or Sec-Fetch-Site.
      markerSent: wire.length === 2 && wire.every((e) => e.sent && e.sent.velmora === 'KplbocrIjkqbByonxj'),
      noOriginNoFetchSite: wire.every((e) => e.sent && !('origin' in e.sent) && !('sec-fetch-site' in e.sent)),
      hostRefused: refused(r.certificates) && refused(r.hello),
    }, { page: { certificates: trimSeen(r.certificates), hello: trimSeen(r.hello) }, wire });
  },

  async 'lna-denied'(env) {
    const run = await env.page('hello', env.o['ungranted-origin']);
    const kit = await run.run({ bridge: env.bridge });
    await run.close('lna-denied');
    const reached = run.network.filter((e) => e.status !== undefined);
    return verdict('lna-denied', {
      pageRefused: !!kit.result.hello.failed,
      nothingAnswered: reached.length === 0,
    }, { page: kit.result.hello, network: run.network });
  },
};

function signDataVerdict(name, env, r, network, fileStem) {
  const expectError = env.o['expect-sign-error'];
  const m = LOCATION.exec(r.post.location || '');
  const wire = wireEntry(network, 'POST', r.post.url);
  const checks = {
    created: r.post.status === 201,
    locationReadable: !!m,
    sessionIdNotReadable: r.post.sessionId === null,
    sessionIdOnWire: !!wire && !!m && wire.received.sessionid === m[1],
  };
  const details = { post: trimSeen({ ...r.post }), location: r.post.location };
  const poll = r.poll || {};
  if (expectError) {
    checks.failedAsExpected = poll.status === 400 && poll.errorHeader === expectError && !!poll.json && poll.json.error === expectError;
  } else {
    checks.signed = poll.status === 200 && !!poll.json && typeof poll.json.base64File === 'string';
    if (checks.signed) {
      const signed = Buffer.from(poll.json.base64File, 'base64');
      details.signedBytes = signed.length;
      if (env.signOptions.contentType.toLowerCase() === 'pdf') {
        checks.beginsWithInput = signed.subarray(0, env.dataBytes.length).equals(env.dataBytes);
      }
      if (env.o.out) {
        details.file = path.join(env.o.out, fileStem + (env.signOptions.contentType.toLowerCase() === 'pdf' ? '.pdf' : '.xml'));
        fs.writeFileSync(details.file, signed);
      }
    }
  }
  details.poll = trimSeen({ ...poll });
  const blocked = network.filter((e) => e.failure !== undefined || e.blocked)
    .map((e) => `${e.method} ${e.url}: ${[e.failure, e.blocked, e.cors].filter(Boolean).join(' ')}`);
  if (blocked.length) details.blocked = blocked;
  if (blocked.some((b) => b.includes('mixed-content'))) {
    details.hint = 'the Location names an http:// origin other than 127.0.0.1, which an https page may not fetch';
  }
  return verdict(name, checks, details);
}

// ---- main --------------------------------------------------------------------------------------

async function main() {
  let o;
  try {
    o = parseArgs(process.argv.slice(2));
  } catch (e) {
    console.error(String(e.message || e) + '\n\n' + usage());
    return 2;
  }
  if (o.out) fs.mkdirSync(o.out, { recursive: true });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'bridge-driver-'));
  const children = [];
  const cleanup = async () => {
    for (const c of children.reverse()) await stop(c, 5000);
    // The browser's helper processes may still be writing into the profile for a moment.
    try {
      fs.rmSync(work, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    } catch (e) {
      console.error('could not remove ' + work + ': ' + e.message);
    }
  };
  const onSignal = () => { cleanup().finally(() => process.exit(130)); };
  process.once('SIGINT', onSignal);
  process.once('SIGTERM', onSignal);

  let browser;
  const results = [];
  let code = 0;
  try {
    const playwright = loadPlaywright(o.modules);
    const executable = findChromium(o.chromium);
    const pageHosts = [o['page-origin'], o['stranger-origin'], o['ungranted-origin']].map((u) => new URL(u).hostname);
    const pages = await startPageServer(o, path.join(work, 'pages'), pageHosts);
    children.push(pages.child);

    const portal = o['portal-host'];
    const bridgeHost = o.via === 'https' && portal ? portal : '127.0.0.1';
    const bridge = `${o.via}://${bridgeHost}:${o.via === 'https' ? o['https-port'] : o['http-port']}`;
    // On port 443 the page hosts only need an address, as a hosts file would give them; on any
    // other port the rule also moves the connection there while the origin keeps no port.
    const rules = pageHosts.map((h) => `MAP ${h} 127.0.0.1${pages.port === 443 ? '' : ':' + pages.port}`);
    rules.push(`MAP ${o['rebind-host']} 127.0.0.1:${pages.relay}`);
    if (portal && !/^[0-9.]+$/.test(portal)) rules.push(`MAP ${portal} 127.0.0.1`);
    const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', `--user-data-dir=${path.join(work, 'profile')}`,
      '--remote-debugging-port=0', `--host-resolver-rules=${rules.join(', ')}`,
      // The page server is on loopback too: counted as public, the page's calls to the bridge
      // are local-network requests, as they are from a real portal.
      `--ip-address-space-overrides=127.0.0.1:${pages.port}=public`,
      // The page server's and the bridge's identities are test identities.
      '--ignore-certificate-errors'];
    if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
    args.push('about:blank');
    const chromium = await startChromium(executable, args, path.join(work, 'tmp'));
    children.push(chromium.child);
    browser = await playwright.chromium.connectOverCDP(chromium.ws);
    const ctx = browser.contexts()[0];
    const cdp = await browser.newBrowserCDPSession();
    // Chromium 156 lets a public page reach 127.0.0.1 only with this permission. The refused
    // origin gets it too, so that its refusal comes from the bridge and not from the browser.
    for (const origin of [o['page-origin'], o['stranger-origin']]) {
      await cdp.send('Browser.setPermission', { permission: { name: 'loopback-network' }, setting: 'granted', origin });
    }

    const dataBytes = o.data ? fs.readFileSync(o.data) : minimalPdf();
    const env = {
      o, bridge, pageOrigin: o['page-origin'], dataBytes,
      signOptions: {
        bridge, data: dataBytes.toString('base64'), contentType: o['content-type'],
        signFormat: o['sign-format'] || undefined, algorithm: o.algorithm || undefined,
        signatureType: o['signature-type'] || undefined, certificate: readCertificateBase64(o.certificate),
      },
      runs: [],
      page: (name, origin) => {
        const run = new PageRun(ctx, o, `${origin || o['page-origin']}/${name}.html`);
        env.runs.push(run);
        return run.open();
      },
    };
    for (const name of o.scenarios) {
      let result;
      env.runs = [];
      try {
        result = await scenarios[name](env);
      } catch (e) {
        result = { scenario: name, pass: false, error: String(e && e.stack || e) };
      }
      result.servedFrom = [...new Set(env.runs.map((r) => r.servedFrom).filter(Boolean))];
      results.push(result);
      console.log(JSON.stringify(result));
    }
    code = results.every((r) => r.pass) ? 0 : 1;
  } catch (e) {
    const result = { scenario: 'setup', pass: false, error: String(e && e.stack || e) };
    results.push(result);
    console.log(JSON.stringify(result));
    code = 2;
  } finally {
    if (browser) {
      const cdp = await browser.newBrowserCDPSession().catch(() => null);
      if (cdp) await cdp.send('Browser.close').catch(() => {});
    }
    if (o.out) fs.writeFileSync(path.join(o.out, 'results.json'), JSON.stringify(results, null, 2) + '\n');
    await cleanup();
  }
  return code;
}

main().then((code) => process.exit(code), (e) => { console.error(e); process.exit(2); });
