'use strict';
// The network access page against the real executable: a direct publication
// of a local service created from the page, its status lines shown, traffic
// relayed through it, and its removal; then the relay proxy paired with a
// loopback stand-in of the account service, a proxy rule added and removed,
// and the account disconnected. The service, the local service, the stand-in
// and Chromium run inside a private network namespace whose loopback also
// carries the documentation address 198.51.100.20 as the host's "public"
// address (the default route goes through lo), so nothing leaves the namespace.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFile } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launch, findChromium, openPage, assertClean, screenshot } = require('./harness');

const ROOT = path.resolve(__dirname, '../..');
const BIN = process.env.CORVANTIS_BIN || path.join(ROOT, 'build', 'corvantis');
const PUBLIC = '198.51.100.20';
const DASHBOARD_PORT = 18741; // fixed ports are fine inside the namespace
const SERVICE_PORT = 41000;
const ACCOUNT_PORT = 18800;
const ACCOUNT_ORIGIN = 'http://127.0.0.1:' + ACCOUNT_PORT;
const PAIRING_CODE = 'K7QP-2M4X';

// The account service's two requests: a pairing code makes the connection at
// once (as if the owner entered it), a disconnect ends it. The plan names no
// gateway, so listen sessions wait with a reason. Started again after an
// outage, it is given the connection it held.
const ACCOUNT_SERVICE = `
const http = require('http');
let connection = process.argv[1] || null;
http.createServer((req, res) => {
  let body = '';
  req.on('data', (c) => { body += c; });
  req.on('end', () => {
    res.setHeader('content-type', 'application/json');
    if (req.method === 'POST' && req.url === '/api/local-proxy/entitlement') {
      res.end(JSON.stringify(connection ? { account: 'pat@example.org', connection } : { account: null }));
    } else if (req.method === 'POST' && req.url === '/api/local-proxy/connection') {
      const change = JSON.parse(body);
      if (change.action === 'pair') { connection = 'conn-1'; res.end(JSON.stringify({ code: '${PAIRING_CODE}' })); }
      else { connection = null; res.end('{"ok":true}'); }
    } else { res.statusCode = 404; res.end('{}'); }
  });
}).listen(${ACCOUNT_PORT}, '127.0.0.1');
`;
const LISTEN_PORT = 18443;
const PASSWORD = 'correct horse battery';

let scratch;
let holder;   // keeps the namespace alive
let netns;    // its /proc path
let service;
let target;
let account;
let browser;
const base = 'http://127.0.0.1:' + DASHBOARD_PORT + '/';

// A process inside the namespace; its standard error is kept for failures.
function inNamespace(program, args, env) {
  const child = spawn('nsenter', ['--net=' + netns, '--', program, ...args], {
    env: Object.assign({}, process.env, env || {}), stdio: ['ignore', 'pipe', 'pipe'],
  });
  child.output = '';
  child.stdout.on('data', (chunk) => { child.output += chunk; });
  child.stderr.on('data', (chunk) => { child.output += chunk; });
  return child;
}

// One HTTP GET made from inside the namespace; resolves to the body or an error text.
function fetchInside(url) {
  return new Promise((resolve) => {
    const code = 'fetch(process.argv[1]).then((r) => r.text()).then((t) => process.stdout.write(t), (e) => process.stdout.write("failed: " + e.message))';
    execFile('nsenter', ['--net=' + netns, '--', process.execPath, '-e', code, url], { timeout: 10000 },
      (err, stdout) => resolve(err ? 'failed: ' + err.message : stdout));
  });
}

async function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  await exited;
}

before(async () => {
  assert.ok(fs.existsSync(BIN), 'the corvantis executable is missing at ' + BIN + '; build it or set CORVANTIS_BIN');
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'corvantis-netpage-'));
  holder = spawn('unshare', ['--net', 'sh', '-c',
    'echo 53000 60999 > /proc/sys/net/ipv4/ip_local_port_range && ' + // above the fixed ports
    'ip link set lo up && ip addr add ' + PUBLIC + '/32 dev lo && ip route add default dev lo src ' + PUBLIC +
    ' && echo ready && exec sleep 100000'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let holderOutput = '';
  holder.stderr.on('data', (chunk) => { holderOutput += chunk; });
  await new Promise((resolve, reject) => {
    holder.stdout.on('data', (chunk) => { if (String(chunk).includes('ready')) resolve(); });
    holder.once('exit', () => reject(new Error('the network namespace could not be made (root and iproute2 needed): ' + holderOutput)));
  });
  netns = '/proc/' + holder.pid + '/ns/net';

  target = inNamespace(process.execPath, ['-e',
    'require("http").createServer((q, r) => r.end("hello from the local service")).listen(' + SERVICE_PORT + ', "127.0.0.1")']);
  account = inNamespace(process.execPath, ['-e', ACCOUNT_SERVICE]);
  service = inNamespace(BIN, ['serve', '--data-dir', path.join(scratch, 'data'), '--port', String(DASHBOARD_PORT)],
    { CORVANTIS_LOCAL_TRANSIENT: '1', CORVANTIS_PROXY_ORIGIN: ACCOUNT_ORIGIN + '/' });

  // Chromium starts in the namespace too; playwright talks to it over a pipe.
  const wrapper = path.join(scratch, 'chromium');
  fs.writeFileSync(wrapper, '#!/bin/sh\nexec nsenter --net=' + netns + ' -- ' + findChromium() + ' "$@"\n', { mode: 0o755 });
  browser = await launch(wrapper);

  const end = Date.now() + 15000;
  for (;;) {
    const body = await fetchInside(base + 'icon.svg');
    if (body.startsWith('<svg')) break;
    if (Date.now() > end || service.exitCode !== null) throw new Error('the service did not answer: ' + service.output);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
});

after(async () => {
  if (browser) await browser.close();
  await stop(service);
  await stop(target);
  await stop(account);
  await stop(holder);
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

test('a local service published and removed from the page, with its status lines', async () => {
  const { context, page } = await openPage(browser);
  try {
    const key = fs.readFileSync(path.join(scratch, 'data', 'setup.key'), 'utf8').trim();
    await page.goto(base + '#setup=' + key);
    await page.getByLabel('Username').fill('pat');
    await page.getByLabel('Password', { exact: true }).fill(PASSWORD);
    await page.getByLabel('Confirm password').fill(PASSWORD);
    await page.getByRole('button', { name: 'Create account' }).click();
    await page.getByRole('heading', { name: 'Configure this machine' }).waitFor();
    await page.getByRole('button', { name: 'Network access', exact: true }).click();
    await page.getByRole('heading', { name: 'Network access' }).waitFor();
    await screenshot(page, 'service-network-open');
    await page.getByRole('heading', { name: 'Add a rule' }).waitFor();
    assert.equal(await page.locator('section.publication').count(), 0);
    await page.getByLabel('Create an operating system firewall rule').waitFor();

    await page.getByLabel('Local service port').fill(String(SERVICE_PORT));
    await page.getByLabel('I will enter the rule in my router').check();
    await page.getByRole('button', { name: 'Review rule' }).click();
    const dialog = page.getByRole('dialog', { name: 'Publish this resource?' });
    assert.equal(await dialog.locator('.dialog-text').textContent(),
      'TCP ' + LISTEN_PORT + ' → ' + PUBLIC + ':' + LISTEN_PORT + ' → local port ' + SERVICE_PORT + '\nAllowed sources: any address');
    await dialog.getByRole('button', { name: 'Apply rule' }).click();

    const published = page.locator('section.publication');
    await published.getByRole('heading', { name: 'Host service' }).waitFor();
    const lines = await published.locator('.status-line').evaluateAll((nodes) =>
      nodes.map((n) => [n.querySelector('dt').textContent, n.querySelector('dd').textContent]));
    const byLabel = Object.fromEntries(lines);
    assert.equal(byLabel['Host listener'], PUBLIC + ':' + LISTEN_PORT, JSON.stringify(lines));
    assert.equal(byLabel.Router, 'Forward ' + LISTEN_PORT + ' TCP to ' + PUBLIC + ':' + LISTEN_PORT, JSON.stringify(lines));
    assert.ok(byLabel.Firewall, JSON.stringify(lines));
    assert.equal(await published.locator('.badge').textContent(), 'TCP');
    await screenshot(page, 'service-network-published');
    assert.equal(await fetchInside('http://' + PUBLIC + ':' + LISTEN_PORT + '/'), 'hello from the local service');

    await published.getByRole('button', { name: 'Remove rule' }).click();
    await page.getByRole('dialog', { name: 'Remove this network rule?' }).getByRole('button', { name: 'Remove rule' }).click();
    await published.first().waitFor({ state: 'detached' });
    await page.getByRole('heading', { name: 'Add a rule' }).waitFor();
    assert.match(await fetchInside('http://' + PUBLIC + ':' + LISTEN_PORT + '/'), /^failed: /);

    await assertClean(page);
  } finally {
    await context.close();
  }
});

test('the relay proxy: paired, a rule added and removed, the account disconnected', async () => {
  const { context, page } = await openPage(browser);
  try {
    // Signed in by the owner account the first test made.
    await page.goto(base);
    await page.getByLabel('Username').fill('pat');
    await page.getByLabel('Password').fill(PASSWORD);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.getByRole('button', { name: 'Network access', exact: true }).click();
    await page.getByLabel('Access method').click();
    await page.getByRole('option', { name: 'Corvantis Proxy', exact: true }).click();

    await page.getByRole('button', { name: 'Get connection code' }).click();
    await page.locator('.connection-code').getByText(PAIRING_CODE).waitFor();
    const link = page.getByRole('link', { name: 'Connect in Corvantis' });
    assert.equal(await link.getAttribute('href'), ACCOUNT_ORIGIN + '/login?redirect=%2Fdashboard%2Fconnections');
    await page.getByRole('button', { name: 'Refresh', exact: true }).click();
    await page.getByText('Connected to pat@example.org').waitFor();

    await page.getByLabel('Local service port').fill(String(SERVICE_PORT));
    await page.getByRole('button', { name: 'Review proxy' }).click();
    const publish = page.getByRole('dialog', { name: 'Publish this port?' });
    await publish.getByText('Local port ' + SERVICE_PORT + ' (TCP)', { exact: false }).waitFor();
    await publish.getByRole('button', { name: 'Publish port' }).click();
    const rule = page.locator('section.proxy-rule');
    await rule.getByText('TCP · Local port ' + SERVICE_PORT).waitFor();
    assert.equal(await rule.locator('h2').textContent(), 'Local service');
    const state = await rule.locator('.proxy-state').textContent();
    assert.ok(state.length > 0, 'a state is shown');
    await screenshot(page, 'service-network-proxy');

    await rule.getByRole('button', { name: 'Remove proxy' }).click();
    await page.getByRole('dialog', { name: 'Remove this proxy?' }).getByRole('button', { name: 'Remove proxy' }).click();
    await rule.first().waitFor({ state: 'detached' });

    await page.getByRole('button', { name: 'Disconnect account' }).click();
    await page.getByRole('dialog', { name: 'Disconnect account?' }).getByRole('button', { name: 'Disconnect account' }).click();
    await page.getByRole('button', { name: 'Get connection code' }).waitFor();
    await assertClean(page);
  } finally {
    await context.close();
  }
});

test('an account service outage after pairing and a rule: the page says so and offers Refresh, not pairing', async () => {
  const { context, page } = await openPage(browser);
  const button = (name) => page.getByRole('button', { name, exact: true });
  const openProxy = async () => {
    await button('Network access').click();
    await page.getByLabel('Access method').click();
    await page.getByRole('option', { name: 'Corvantis Proxy', exact: true }).click();
  };
  const unreachable = page.getByText('The Corvantis account service could not be reached.', { exact: true });
  // Nothing of the pairing steps, and no connection named.
  const assertNoPairing = async () => {
    assert.equal(await button('Get connection code').count(), 0);
    assert.equal(await page.getByRole('link', { name: 'Connect in Corvantis' }).count(), 0);
    assert.equal(await page.getByText('Connected to').count(), 0);
  };
  try {
    await page.goto(base);
    await page.getByLabel('Username').fill('pat');
    await page.getByLabel('Password').fill(PASSWORD);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await openProxy();
    await button('Get connection code').click();
    await page.locator('.connection-code').getByText(PAIRING_CODE).waitFor();
    await button('Refresh').click();
    await page.getByText('Connected to pat@example.org').waitFor();
    await page.getByLabel('Local service port').fill(String(SERVICE_PORT));
    await button('Review proxy').click();
    await page.getByRole('dialog', { name: 'Publish this port?' }).getByRole('button', { name: 'Publish port' }).click();
    const rule = page.locator('section.proxy-rule');
    await rule.getByText('TCP · Local port ' + SERVICE_PORT).waitFor();

    // The account service stops. The owner's Refresh fails and says why; the
    // next poll finds the plan gone and the panel tells what happened.
    await stop(account);
    await button('Refresh').click();
    await page.locator('#feedback').getByText('The billing service could not be reached.').waitFor();
    await unreachable.waitFor();
    await assertNoPairing();
    await button('Refresh').waitFor();
    await rule.getByText('TCP · Local port ' + SERVICE_PORT).waitFor();
    await screenshot(page, 'service-network-proxy-unreachable');

    // A reloaded page has seen no connection; the stored rule still tells it.
    await page.reload();
    await openProxy();
    await unreachable.waitFor();
    await assertNoPairing();

    // The service is back with the same connection: Refresh shows it, and the rule stayed.
    account = inNamespace(process.execPath, ['-e', ACCOUNT_SERVICE, 'conn-1']);
    const end = Date.now() + 10000;
    while (!(await fetchInside(ACCOUNT_ORIGIN + '/')).startsWith('{')) {
      if (Date.now() > end) throw new Error('the account stand-in did not start again: ' + account.output);
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    await button('Refresh').click();
    await page.getByText('Connected to pat@example.org').waitFor();
    await rule.getByText('TCP · Local port ' + SERVICE_PORT).waitFor();
    assert.equal(await unreachable.count(), 0);

    await rule.getByRole('button', { name: 'Remove proxy' }).click();
    await page.getByRole('dialog', { name: 'Remove this proxy?' }).getByRole('button', { name: 'Remove proxy' }).click();
    await rule.first().waitFor({ state: 'detached' });
    await button('Disconnect account').click();
    await page.getByRole('dialog', { name: 'Disconnect account?' }).getByRole('button', { name: 'Disconnect account' }).click();
    await button('Get connection code').waitFor();
    await assertClean(page);
  } finally {
    await context.close();
  }
});
