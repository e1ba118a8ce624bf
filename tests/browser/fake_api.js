'use strict';
// A loopback stand-in for the dashboard service: it serves the real files of
// assets/ under the service's response headers and answers the JSON API and
// the stream sockets from a scripted scenario, recording every request so a
// test can check what the page sent.
//
// Run it alone to look at the dashboard by hand:
//   node tests/browser/fake_api.js [port]

const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const ASSETS = path.resolve(__dirname, '../../assets');

const CSP = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; " +
  "img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

const FILES = {
  '/': ['index.html', 'text/html; charset=utf-8'],
  '/app.js': ['app.js', 'text/javascript'],
  '/style.css': ['style.css', 'text/css'],
  '/icon.svg': ['icon.svg', 'image/svg+xml'],
  '/xterm.js': ['xterm.js', 'text/javascript'],
  '/xterm.css': ['xterm.css', 'text/css'],
};

const UNAUTHORIZED = 'Please sign in with your local username and password.';
const FORBIDDEN = 'You do not have access to this operation.';
const NOT_FOUND = 'This resource does not exist.';

const hex = () => crypto.randomBytes(32).toString('hex');

function defaultMachine() {
  return {
    arch: 'x86_64', availableMemory: 12000, cores: 8, data: '/Users/pat/Library/Application Support/Corvantis Local',
    diskFree: 212, download: 'Approximately 1–2 GB, plus project images', headless: false, memory: 16384,
    os: 'macos', recommendedMemory: 5461, sshDestination: 'pat@studio.local',
    storageBase: '/Users/pat/.corvantis-local', virtualization: true,
  };
}

function staticSite() {
  return {
    key: 'static-site', name: 'Static website', category: 'Web & apps',
    description: 'Host built HTML, CSS, JavaScript and assets.', fields: [], cpuLimit: 0.5, memLimitMb: 256, ownerOnly: false,
  };
}

// The relay side: `billing` null means no account service is configured;
// `plan` is what GET /api/proxy shows, `account` what a refresh fetches.
// `binding` is the connection the stored rules belong to; left undefined, it
// is taken from the plan at the first refresh, so a scenario that starts
// paired keeps its rules.
function defaultProxy() {
  return {
    billing: null,
    plan: null,
    binding: undefined,
    account: { account: null, connection: null },
    rules: [],           // [{slot, resource, status}]
    code: 'K7QP-2M4X',
    refreshFailure: null, // the text a refresh fails with
    pollFailure: null,    // the text GET /api/proxy fails with
  };
}

// The scenario a test starts from: a claimed installation with one owner,
// a ready runtime and no projects. Tests override what they need.
function defaultScenario() {
  return {
    claimed: true,
    setupKey: 'a'.repeat(64),
    users: [{ id: 'u-owner', name: 'pat', password: 'correct horse battery', role: 'owner' }],
    invites: [],
    runtime: 'ready',
    step: null,
    config: { mode: 'desktop', memory: 4096, disk: 40, location: '' },
    machine: defaultMachine(),
    catalog: [staticSite()],
    projects: [],
    files: {},        // project id -> { folder path -> [{name, type, size}] }
    contents: {},     // project id -> { file path -> {content, binary} }
    backups: {},      // project id -> [{id, created, size}]
    containers: {},   // project id -> {running, ready, exists}
    logs: ['nginx: ready\n'],
    lan: '192.168.1.20',
    ipv6: null,
    publications: [],  // [{id, rule, status}] as GET /api/network lists them
    publishFailure: null, // the activation failure POST /api/network answers with
    proxy: defaultProxy(),
    replies: {},      // "METHOD /api/path" -> {status, body (raw text)}
    installPolls: 0,  // overview calls after an install before runtime turns "ready"
  };
}

class FakeApi {
  constructor(overrides) {
    this.scenario = Object.assign(defaultScenario(), overrides || {});
    this.sessions = new Map(); // token -> user id
    this.requests = [];
    this.streams = [];         // {scope, project, first, messages}
    this.sockets = new Set();
    this.server = http.createServer((req, res) => this.handle(req, res));
    this.server.on('upgrade', (req, socket) => this.upgrade(req, socket));
    this.server.on('connection', (socket) => {
      this.sockets.add(socket);
      socket.on('close', () => this.sockets.delete(socket));
    });
  }

  listen(port) {
    return new Promise((resolve) => {
      this.server.listen(port || 0, '127.0.0.1', () => {
        this.port = this.server.address().port;
        this.url = 'http://127.0.0.1:' + this.port + '/';
        resolve(this);
      });
    });
  }

  close() {
    for (const socket of this.sockets) socket.destroy();
    return new Promise((resolve) => this.server.close(() => resolve()));
  }

  // Signs a user in without the page, for tests that start signed in.
  sessionFor(name) {
    const user = this.scenario.users.find((u) => u.name === name);
    const token = hex();
    this.sessions.set(token, user.id);
    return token;
  }

  calls(method, apiPath) {
    return this.requests.filter((r) => r.method === method && (apiPath === undefined || r.path === apiPath));
  }

  // ------------------------------------------------------------- HTTP

  handle(req, res) {
    let raw = '';
    req.setEncoding('utf8');
    req.on('data', (chunk) => { raw += chunk; });
    req.on('end', () => {
      const url = new URL(req.url, 'http://127.0.0.1');
      const entry = { method: req.method, path: url.pathname, headers: req.headers, raw, body: undefined };
      this.requests.push(entry);
      const guarded = this.guard(req);
      if (guarded) return this.send(res, guarded.status, guarded.body, 'application/json', false);
      const file = FILES[url.pathname];
      if (file && req.method === 'GET') {
        const data = fs.readFileSync(path.join(ASSETS, file[0]));
        return this.send(res, 200, data, file[1], true);
      }
      if (!url.pathname.startsWith('/api/')) return this.send(res, 404, '', 'text/plain', true);
      const scripted = this.scenario.replies[req.method + ' ' + url.pathname];
      if (scripted) return this.send(res, scripted.status, scripted.body, scripted.type || 'text/plain', true);
      if (req.method === 'POST') {
        try {
          entry.body = JSON.parse(raw);
        } catch (_) {
          return this.send(res, 400, 'Failed to parse the request body as JSON', 'text/plain', true);
        }
      }
      let reply;
      try {
        reply = this.route(req, url.pathname, entry.body);
      } catch (err) {
        reply = err && err.status ? err : { status: 400, body: { error: String(err && err.message) } };
      }
      if (!reply) return this.send(res, 404, '', 'text/plain', true);
      const status = reply.status || 200;
      this.send(res, status, JSON.stringify(reply.status ? reply.body : reply), 'application/json', true);
    });
  }

  // The parts of the service's request guard that a page can get wrong.
  guard(req) {
    if (req.headers.host !== '127.0.0.1:' + this.port) return { status: 403, body: JSON.stringify({ error: FORBIDDEN }) };
    const origin = req.headers.origin;
    if (origin !== undefined && origin !== 'http://127.0.0.1:' + this.port) {
      return { status: 403, body: JSON.stringify({ error: FORBIDDEN }) };
    }
    if (req.method === 'POST') {
      const type = String(req.headers['content-type'] || '').split(';')[0];
      if (type !== 'application/json') return { status: 400, body: JSON.stringify({ error: 'Expected a JSON request.' }) };
    }
    return null;
  }

  send(res, status, body, type, headers) {
    const out = { 'content-type': type };
    if (headers) {
      Object.assign(out, {
        'cache-control': 'no-store', 'x-content-type-options': 'nosniff', 'referrer-policy': 'no-referrer',
        'x-frame-options': 'DENY', 'content-security-policy': CSP,
      });
    }
    res.writeHead(status, out);
    res.end(body);
  }

  user(req) {
    const header = req.headers.authorization;
    if (typeof header !== 'string' || header.length !== 71 || !header.startsWith('Bearer ')) return null;
    const id = this.sessions.get(header.slice(7));
    return id ? this.scenario.users.find((u) => u.id === id) || null : null;
  }

  fail(status, error) {
    const err = new Error(error);
    err.status = status;
    err.body = { error };
    return err;
  }

  route(req, apiPath, body) {
    const s = this.scenario;
    const method = req.method;
    const session = () => {
      const user = this.user(req);
      if (!user) throw this.fail(401, UNAUTHORIZED);
      return user;
    };
    const owner = () => {
      const user = session();
      if (user.role !== 'owner') throw this.fail(403, FORBIDDEN);
      return user;
    };
    const signIn = (user) => {
      const token = hex();
      this.sessions.set(token, user.id);
      return { token };
    };

    if (method === 'GET' && apiPath === '/api/overview') {
      const reply = { claimed: s.claimed };
      if (req.headers.authorization === undefined) return reply;
      const user = session();
      if (s.runtime === 'installing' && s.installPolls > 0 && --s.installPolls === 0) s.runtime = 'ready';
      reply.runtime = s.runtime;
      reply.user = { name: user.name, owner: user.role === 'owner' };
      if (user.role === 'owner') {
        reply.machine = s.machine;
        reply.step = s.step;
        reply.config = s.config;
      }
      return reply;
    }
    if (method === 'POST' && apiPath === '/api/login') {
      const user = s.users.find((u) => u.name.toLowerCase() === String(body.username).toLowerCase());
      if (!user || user.password !== body.password) throw this.fail(401, UNAUTHORIZED);
      return signIn(user);
    }
    if (method === 'POST' && apiPath === '/api/account') {
      if (!/^[A-Za-z0-9._-]{2,48}$/.test(String(body.username))) {
        throw this.fail(400, 'Use 2–48 letters, numbers, dots, dashes or underscores for the username.');
      }
      if (String(body.password).length < 12) throw this.fail(400, 'Use a password between 12 and 256 bytes.');
      let role = 'member';
      if (!s.claimed) {
        if (body.token !== s.setupKey) throw this.fail(403, FORBIDDEN);
        role = 'owner';
        s.claimed = true;
      } else {
        const at = s.invites.indexOf(body.token);
        if (at < 0) throw this.fail(400, 'This invitation has expired or has already been used.');
        s.invites.splice(at, 1);
      }
      if (s.users.some((u) => u.name.toLowerCase() === body.username.toLowerCase())) {
        throw this.fail(400, 'That username is already taken.');
      }
      const user = { id: 'u-' + hex().slice(0, 8), name: body.username, password: body.password, role };
      s.users.push(user);
      return signIn(user);
    }
    if (method === 'POST' && apiPath === '/api/logout') {
      const header = req.headers.authorization;
      if (typeof header === 'string' && header.startsWith('Bearer ')) this.sessions.delete(header.slice(7));
      return {};
    }
    if (method === 'POST' && apiPath === '/api/invite') {
      owner();
      const invite = hex();
      s.invites.push(invite);
      return { invite };
    }
    if (method === 'GET' && apiPath === '/api/members') {
      owner();
      return s.users.map((u) => ({ id: u.id, name: u.name, role: u.role }))
        .sort((a, b) => a.name.toLowerCase().localeCompare(b.name.toLowerCase()));
    }
    if (method === 'POST' && apiPath === '/api/install') {
      owner();
      const memory = Number.isInteger(s.machine.memory) && s.machine.memory > 0 ? s.machine.memory : 1024;
      if (!['desktop', 'server'].includes(body.mode) || !(body.memory >= 1024 && body.memory <= 65536 && body.memory <= memory) ||
          !(body.disk >= 10 && body.disk <= 500)) {
        throw this.fail(400, 'Choose a valid start mode, memory budget and storage limit.');
      }
      if (s.config && (s.config.memory !== body.memory || s.config.disk !== body.disk || s.config.location !== body.location)) {
        throw this.fail(400, 'The runtime storage and memory reservation are fixed after initial provisioning.');
      }
      s.config = { mode: body.mode, memory: body.memory, disk: body.disk, location: body.location };
      s.runtime = 'installing';
      return { started: true };
    }
    if (method === 'GET' && apiPath === '/api/catalog') {
      session();
      return s.catalog;
    }
    if (method === 'GET' && apiPath === '/api/projects') {
      const user = session();
      return s.projects.filter((p) => user.role === 'owner' || p.user === user.id).map((p) => this.view(p));
    }
    if (method === 'POST' && apiPath === '/api/projects') {
      const user = session();
      if (body.key !== 'static-site') throw this.fail(400, 'The preview supports the Static website template.');
      const id = crypto.randomUUID();
      s.projects.unshift({
        id, user: user.id, name: body.name.trim(), preset: body.key, status: 'running', error: '', memory: 256,
        storage: body.storage, ports: [{ internal: 80, port: 32000 + s.projects.length, proto: 'tcp', http: true }],
        values: body.values,
      });
      s.containers[id] = { running: true, ready: true, exists: true };
      return { id };
    }
    const match = /^\/api\/projects\/([^/]+)\/([^/]+)$/.exec(apiPath);
    if (method === 'POST' && match) return this.action(session(), decodeURIComponent(match[1]), match[2], body);
    if (apiPath === '/api/network' || apiPath.startsWith('/api/network/') ||
        apiPath === '/api/proxy' || apiPath.startsWith('/api/proxy/')) {
      owner();
      return this.network(method, apiPath, body);
    }
    return null;
  }

  // Publications and the relay proxy, as the owner's network page uses them.
  network(method, apiPath, body) {
    const s = this.scenario;
    const p = s.proxy;
    if (method === 'GET' && apiPath === '/api/network') return { rules: s.publications, lan: s.lan, ipv6: s.ipv6 };
    if (method === 'POST' && apiPath === '/api/network') {
      const id = crypto.randomUUID();
      const rule = Object.assign({}, body, { bind: body.ipv6 ? s.ipv6 : s.lan, removing: false });
      if (s.publishFailure) {
        s.publications.push({ id, rule, status: { host: 'Inactive', router: s.publishFailure } });
        throw this.fail(400, s.publishFailure);
      }
      const host = rule.bind.includes(':') ? '[' + rule.bind + ']:' + rule.listen : rule.bind + ':' + rule.listen;
      s.publications.push({
        id, rule,
        status: { host, firewall: 'Existing firewall policy', router: 'Forward ' + rule.external + ' ' + rule.protocol.toUpperCase() + ' to ' + host },
      });
      return { id };
    }
    let m = /^\/api\/network\/([^/]+)\/remove$/.exec(apiPath);
    if (method === 'POST' && m) {
      const before = s.publications.length;
      s.publications = s.publications.filter((x) => x.id !== decodeURIComponent(m[1]));
      if (s.publications.length === before) throw this.fail(404, NOT_FOUND);
      return { ok: true };
    }
    if (method === 'GET' && apiPath === '/api/proxy') {
      if (p.pollFailure) throw this.fail(400, p.pollFailure);
      return { billing: p.billing, rules: p.rules, plan: p.plan };
    }
    if (method === 'POST' && apiPath === '/api/proxy/refresh') {
      if (p.binding === undefined) p.binding = p.plan ? p.plan.connection || '' : null;
      // A failed refresh forgets the plan but keeps the binding and the rules.
      if (p.refreshFailure) {
        p.plan = null;
        throw this.fail(400, p.refreshFailure);
      }
      if (p.billing === null) throw this.fail(400, 'The relay service is not configured for this build.');
      const plan = { account: p.account.account, connection: p.account.connection };
      const binding = plan.connection || '';
      if (p.binding !== binding) {
        p.rules = [];
        p.binding = binding;
      }
      p.plan = plan;
      return { ok: true };
    }
    if (method === 'POST' && apiPath === '/api/proxy/connection') {
      if (p.billing === null) throw this.fail(400, 'Corvantis account service is unavailable.');
      if (body.action === 'pair') return { code: p.code };
      if (body.action === 'disconnect') {
        p.rules = [];
        p.binding = '';
        p.plan = null;
        p.account = { account: null, connection: null };
        return { ok: true };
      }
      throw this.fail(400, 'Unknown connection action.');
    }
    if (method === 'POST' && apiPath === '/api/proxy') {
      if (!p.plan || !p.plan.connection) throw this.fail(400, 'Refresh your Corvantis account connection first.');
      let slot = 0;
      while (p.rules.some((r) => r.slot === slot)) slot += 1;
      p.rules.push({ slot, resource: { project: body.project === undefined ? null : body.project, target: body.target, protocol: body.protocol }, status: { state: 'Connecting' } });
      p.rules.sort((a, b) => a.slot - b.slot);
      return { slot };
    }
    m = /^\/api\/proxy\/([0-9]+)\/remove$/.exec(apiPath);
    if (method === 'POST' && m) {
      p.rules = p.rules.filter((r) => r.slot !== Number(m[1]));
      return { ok: true };
    }
    return null;
  }

  view(p) {
    return { id: p.id, name: p.name, preset: p.preset, status: p.status, error: p.error, memory: p.memory, storage: p.storage, ports: p.ports };
  }

  action(user, id, act, body) {
    const s = this.scenario;
    const project = s.projects.find((p) => p.id === id && (user.role === 'owner' || p.user === user.id));
    if (!project) throw this.fail(404, NOT_FOUND);
    const container = s.containers[id] || { running: false, ready: false, exists: false };
    const files = s.files[id] || (s.files[id] = { '': [] });
    const contents = s.contents[id] || (s.contents[id] = {});
    const backups = s.backups[id] || (s.backups[id] = []);
    const setRunning = (running) => {
      s.containers[id] = { running, ready: running, exists: true };
      project.status = running ? 'running' : 'stopped';
      project.error = '';
      return { ok: true };
    };
    switch (act) {
      case 'state': return container;
      case 'files': return { path: body.path || '', entries: files[body.path || ''] || [] };
      case 'read': {
        const file = contents[body.path];
        if (!file) throw this.fail(404, 'file not found');
        return { content: file.binary ? '' : file.content, binary: Boolean(file.binary), size: (file.content || '').length };
      }
      case 'write': contents[body.path] = { content: body.content || '', binary: false }; return { ok: true };
      case 'create-file': {
        const slash = body.path.lastIndexOf('/');
        const folder = slash < 0 ? '' : body.path.slice(0, slash);
        const name = body.path.slice(slash + 1);
        (files[folder] || (files[folder] = [])).push({ name, type: 'file', size: 0 });
        contents[body.path] = { content: '', binary: false };
        return { ok: true };
      }
      case 'start': return setRunning(true);
      case 'restart': return setRunning(true);
      case 'stop': return setRunning(false);
      case 'retry': return setRunning(true);
      case 'backups': return backups;
      case 'backup': backups.unshift({ id: crypto.randomUUID(), created: Math.floor(Date.now() / 1000), size: 20480 }); return { ok: true };
      case 'restore':
        if (!backups.some((b) => b.id === body.backup)) throw this.fail(404, NOT_FOUND);
        return { ok: true };
      case 'remove-backup': {
        const at = backups.findIndex((b) => b.id === body.backup);
        if (at < 0) throw this.fail(404, NOT_FOUND);
        backups.splice(at, 1);
        return { ok: true };
      }
      case 'delete':
        s.projects = s.projects.filter((p) => p.id !== id);
        return { ok: true };
      default: throw this.fail(404, NOT_FOUND);
    }
  }

  // ------------------------------------------------------------ streams

  upgrade(req, socket) {
    const match = /^\/api\/stream\/([^/]+)\/([^/?]+)$/.exec(new URL(req.url, 'http://127.0.0.1').pathname);
    const key = req.headers['sec-websocket-key'];
    if (!match || !key || req.headers.origin !== 'http://127.0.0.1:' + this.port) {
      socket.end('HTTP/1.1 403 Forbidden\r\ncontent-length: 0\r\n\r\n');
      return;
    }
    const accept = crypto.createHash('sha1').update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
    socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
      'Sec-WebSocket-Accept: ' + accept + '\r\n\r\n');
    const stream = { project: decodeURIComponent(match[1]), scope: match[2], first: null, messages: [], socket };
    this.streams.push(stream);
    let buffer = Buffer.alloc(0);
    socket.on('data', (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      for (;;) {
        const frame = readFrame(buffer);
        if (!frame) break;
        buffer = buffer.subarray(frame.length);
        if (frame.opcode === 8) { socket.end(); return; }
        if (frame.opcode === 9) { socket.write(makeFrame(10, frame.payload)); continue; }
        if (frame.opcode !== 1 && frame.opcode !== 2) continue;
        this.streamMessage(stream, frame.opcode === 1 ? frame.payload.toString('utf8') : frame.payload);
      }
    });
    socket.on('error', () => {});
  }

  // The bridge's rule: the first message is the session token, then the
  // agent's stream. The fake agent is a tiny echoing shell, a log follower
  // and one statistics sample.
  streamMessage(stream, message) {
    const socket = stream.socket;
    if (stream.first === null) {
      stream.first = message;
      if (typeof message !== 'string' || !this.sessions.has(message)) { socket.destroy(); return; }
      if (stream.scope === 'terminal') socket.write(makeFrame(2, Buffer.from('fake shell ready\r\n$ ')));
      if (stream.scope === 'logs') for (const line of this.scenario.logs) socket.write(makeFrame(1, Buffer.from(line)));
      if (stream.scope === 'stats') socket.write(makeFrame(1, Buffer.from(JSON.stringify({ cpu: 2.5, memUsed: 52428800, memLimit: 268435456 }))));
      return;
    }
    stream.messages.push(message);
    if (stream.scope !== 'terminal' || typeof message !== 'string') return;
    let parsed;
    try { parsed = JSON.parse(message); } catch (_) { return; }
    if (parsed.t === 'input') {
      const echo = String(parsed.d).replace(/\r/g, '\r\nok\r\n$ ');
      socket.write(makeFrame(2, Buffer.from(echo)));
    }
  }
}

function readFrame(buffer) {
  if (buffer.length < 2) return null;
  const opcode = buffer[0] & 0x0f;
  const masked = (buffer[1] & 0x80) !== 0;
  let length = buffer[1] & 0x7f;
  let offset = 2;
  if (length === 126) {
    if (buffer.length < 4) return null;
    length = buffer.readUInt16BE(2);
    offset = 4;
  } else if (length === 127) {
    if (buffer.length < 10) return null;
    length = Number(buffer.readBigUInt64BE(2));
    offset = 10;
  }
  const maskAt = offset;
  if (masked) offset += 4;
  if (buffer.length < offset + length) return null;
  const payload = Buffer.from(buffer.subarray(offset, offset + length));
  if (masked) for (let i = 0; i < payload.length; i++) payload[i] ^= buffer[maskAt + (i % 4)];
  return { opcode, payload, length: offset + length };
}

function makeFrame(opcode, payload) {
  const head = payload.length < 126 ? Buffer.from([0x80 | opcode, payload.length])
    : payload.length < 65536 ? Buffer.from([0x80 | opcode, 126, payload.length >> 8, payload.length & 0xff])
      : (() => { const b = Buffer.alloc(10); b[0] = 0x80 | opcode; b[1] = 127; b.writeBigUInt64BE(BigInt(payload.length), 2); return b; })();
  return Buffer.concat([head, payload]);
}

async function startFakeApi(overrides, port) {
  return new FakeApi(overrides).listen(port);
}

module.exports = { startFakeApi, defaultMachine, staticSite, defaultProxy, CSP };

if (require.main === module) {
  const id = '5d1c7a1e-0f53-4b7e-9a65-0d9b1d3f7c21';
  startFakeApi({
    projects: [{
      id, user: 'u-owner', name: 'Portfolio', preset: 'static-site', status: 'running', error: '', memory: 256, storage: 3,
      ports: [{ internal: 80, port: 32000, proto: 'tcp', http: true }],
    }],
    containers: { [id]: { running: true, ready: true, exists: true } },
    files: { [id]: { '': [{ name: 'assets', type: 'dir', size: 0 }, { name: 'index.html', type: 'file', size: 120 }] } },
    contents: { [id]: { 'index.html': { content: '<h1>Hello</h1>\n' } } },
  }, Number(process.argv[2]) || 0).then((api) => {
    console.log('fake dashboard at ' + api.url + ' (sign in as pat / correct horse battery)');
  });
}
