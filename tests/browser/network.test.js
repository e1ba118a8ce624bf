'use strict';
// The owner's network access page in headless Chromium against the loopback
// fake service: publication rules with their status lines, the rule form with
// its port coupling and confirmation, its failure notice (when it goes, and
// that it never covers a field), and the relay proxy with pairing, rules,
// polling, the refresh after a visit to the account service and an outage of
// the account service.

const { test, before, after, beforeEach, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { startFakeApi, defaultMachine } = require('./fake_api');
const { launch, openPage, assertClean, signIn, screenshot } = require('./harness');

const PROJECT = '5d1c7a1e-0f53-4b7e-9a65-0d9b1d3f7c21';
const HOSTILE = '<img src=x onerror="window.__xss=1">';
const RULE_KEYS = ['kind', 'project', 'target', 'protocol', 'listen', 'external', 'hostname', 'automatic', 'sources', 'firewall', 'ipv6'];

let browser;
let api;
let context;
let page;

before(async () => { browser = await launch(); });
after(async () => { if (browser) await browser.close(); });

beforeEach(() => { api = null; context = null; page = null; });
afterEach(async () => {
  try {
    if (page) {
      await assertClean(page);
      assert.equal(await page.evaluate(() => window.__xss), undefined);
    }
  } finally {
    if (context) await context.close();
    if (api) await api.close();
  }
});

function portfolio(ports) {
  return {
    id: PROJECT, user: 'u-owner', name: 'Portfolio', preset: 'static-site', status: 'running', error: '',
    memory: 256, storage: 3, ports: ports || [{ internal: 80, port: 32000, proto: 'tcp', http: true }],
  };
}

// Opens the network page signed in as the owner; `method` picks the access method.
async function start(scenario, { method, options, beforeLoad } = {}) {
  api = await startFakeApi(scenario);
  ({ context, page } = await openPage(browser, options));
  if (beforeLoad) await beforeLoad();
  await signIn(page, api, 'pat');
  await button('Network access').click();
  await heading('Network access').waitFor();
  if (method === 'proxy') {
    await choose('Access method', 'Corvantis Proxy');
    await page.getByRole('heading', { name: 'Corvantis Proxy', exact: true }).waitFor();
  }
}

const heading = (name) => page.getByRole('heading', { name, exact: true });
const button = (name) => page.getByRole('button', { name, exact: true });
const dialog = (name) => page.getByRole('dialog', { name });
const panels = (selector) => page.locator('#main section' + selector);

async function choose(label, option) {
  await page.getByLabel(label, { exact: true }).click();
  await page.getByRole('option', { name: option, exact: true }).click();
}

// Waits (in real time) until `check` holds; the page's clock may be frozen.
async function until(check, what) {
  const end = Date.now() + 5000;
  while (Date.now() < end) {
    if (await check()) return;
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  assert.fail('timed out waiting for ' + what);
}

const count = (method, path) => api.calls(method, path).length;

// A page clock that moves only when the test runs it.
async function frozenClock() {
  const now = Date.now();
  await page.clock.install({ time: now });
  await page.clock.pauseAt(now + 1000);
}

// Runs the page clock one poll period on and waits for that poll's reply.
async function tick() {
  const n = api.requests.length;
  await page.clock.runFor(2500);
  await new Promise((resolve) => setTimeout(resolve, 150));
  return api.requests.slice(n).filter((r) => r.path.startsWith('/api/proxy')).map((r) => r.method + ' ' + r.path);
}

async function acceptDialog(name, accept) {
  await dialog(name).getByRole('button', { name: accept, exact: true }).click();
  await dialog(name).waitFor({ state: 'detached' });
}

// ------------------------------------------------------ direct forwarding

test('direct rules: one panel per publication, status lines as text, removal after confirmation', async () => {
  await start({
    projects: [portfolio()],
    publications: [
      { id: 'p-dash', rule: { kind: 'dashboard', project: '', protocol: 'tcp' }, status: { host: '198.51.100.20:18443', tls: HOSTILE } },
      { id: 'p-proj', rule: { kind: 'project', project: PROJECT, protocol: 'udp' }, status: { router: 'Mapped to 198.51.100.20:18443', external: 'Reachable' } },
      { id: 'p-gone', rule: { kind: 'project', project: 'no-such-project', protocol: 'tcp' }, status: {} },
      { id: 'p-host', rule: { kind: 'service', project: '', protocol: 'tcp' }, status: { host: 'Inactive', firewall: 'Existing firewall policy', router: 'Local service did not respond' } },
    ],
  });
  const published = panels('.publication');
  await published.first().waitFor();
  assert.deepEqual(await published.locator('h2').allTextContents(), ['Dashboard HTTPS', 'Portfolio', 'Project', 'Host service']);
  assert.deepEqual(await published.locator('.badge').allTextContents(), ['TCP', 'UDP', 'TCP', 'TCP']);
  const lines = async (i) => published.nth(i).locator('.status-line').evaluateAll((nodes) =>
    nodes.map((n) => n.querySelector('dt').textContent + ' = ' + n.querySelector('dd').textContent));
  assert.deepEqual(await lines(0), ['Host listener = 198.51.100.20:18443', 'HTTPS = ' + HOSTILE]);
  assert.deepEqual(await lines(1), ['Router = Mapped to 198.51.100.20:18443', 'Outside reachability = Reachable']);
  assert.deepEqual(await lines(2), []);
  assert.deepEqual(await lines(3), ['Host listener = Inactive', 'Firewall = Existing firewall policy', 'Router = Local service did not respond']);
  assert.equal(await page.locator('#main img').count(), 0);
  await screenshot(page, 'network-direct');

  await published.nth(3).getByRole('button', { name: 'Remove rule' }).click();
  await dialog('Remove this network rule?').getByText('Corvantis will close its listener and release the mapping it created.').waitFor();
  await acceptDialog('Remove this network rule?', 'Remove rule');
  await until(() => published.count().then((n) => n === 3), 'the removed rule to go');
  const removal = api.calls('POST', '/api/network/p-host/remove');
  assert.equal(removal.length, 1);
  assert.deepEqual(removal[0].body, {});
});

test('a local service rule sends exactly the rule keys, confirmed with its route and sources', async () => {
  await start();
  // No IPv6 address on this machine: no IPv6 choice; macOS names its own firewall.
  assert.equal(await page.getByLabel('Use the machine’s IPv6 address').isVisible(), false);
  await page.getByLabel('Allow Corvantis through the macOS application firewall').check();
  assert.equal(await page.getByLabel('Public IP or domain').isVisible(), false);
  assert.equal(await page.getByLabel('Host listening port').inputValue(), '18443');
  assert.equal(await page.getByLabel('Requested internet port').inputValue(), '18443');

  await page.getByLabel('Local service port').fill('9000');
  await choose('Protocol', 'UDP');
  await page.getByLabel('Host listening port').fill('20000');
  assert.equal(await page.getByLabel('Requested internet port').inputValue(), '18443', 'coupled only over IPv6');
  await page.getByLabel('Requested internet port').fill('20001');
  await page.getByLabel('I will enter the rule in my router').check();
  await page.getByLabel('Allowed source addresses').fill(' 203.0.113.0/24, ,192.0.2.7 ,');
  await button('Review rule').click();
  const text = await dialog('Publish this resource?').locator('.dialog-text').textContent();
  assert.equal(text, 'UDP 20001 → 192.168.1.20:20000 → local port 9000\nAllowed sources: 203.0.113.0/24, 192.0.2.7');
  await acceptDialog('Publish this resource?', 'Apply rule');
  await until(() => count('POST', '/api/network') === 1, 'the rule to be sent');
  const sent = api.calls('POST', '/api/network')[0];
  assert.deepEqual(Object.keys(JSON.parse(sent.raw)), RULE_KEYS);
  assert.deepEqual(sent.body, {
    kind: 'service', project: '', target: 9000, protocol: 'udp', listen: 20000, external: 20001, hostname: '',
    automatic: false, sources: ['203.0.113.0/24', '192.0.2.7'], firewall: true, ipv6: false,
  });
  await panels('.publication').getByRole('heading', { name: 'Host service' }).waitFor();
});

test('empty sources say "any address"; a failing publication still draws the list again', async () => {
  const failure = 'Cannot bind this port. Check the interface, port permissions and other services.';
  await start({ publishFailure: failure, machine: Object.assign(defaultMachine(), { os: 'linux' }) });
  await page.getByLabel('Create an operating system firewall rule').waitFor();
  const lists = count('GET', '/api/network');
  await button('Review rule').click();
  assert.equal(await dialog('Publish this resource?').locator('.dialog-text').textContent(),
    'TCP 18443 → 192.168.1.20:18443 → local port 8080\nAllowed sources: any address');
  await acceptDialog('Publish this resource?', 'Apply rule');
  await page.locator('#feedback .notice').getByText(failure).waitFor();
  await panels('.publication').getByText(failure).waitFor();
  assert.equal(count('GET', '/api/network'), lists + 1);
  const sent = api.calls('POST', '/api/network')[0].body;
  assert.deepEqual(sent.sources, []);
  assert.equal(sent.automatic, true);
});

test('a project port publishes its host loopback port, not the container port', async () => {
  await start({
    projects: [portfolio([{ internal: 80, port: 32007, proto: 'tcp', http: true }, { internal: 53, port: 32008, proto: 'udp', http: false }])],
  });
  await choose('Resource', 'Portfolio · 53/udp');
  assert.equal(await page.getByLabel('Local service port').isVisible(), false);
  await button('Review rule').click();
  assert.equal(await dialog('Publish this resource?').locator('.dialog-text').textContent(),
    'UDP 18443 → 192.168.1.20:18443 → local port 32008\nAllowed sources: any address');
  await acceptDialog('Publish this resource?', 'Apply rule');
  await until(() => count('POST', '/api/network') === 1, 'the rule to be sent');
  const sent = api.calls('POST', '/api/network')[0].body;
  assert.equal(sent.kind, 'project');
  assert.equal(sent.project, PROJECT);
  assert.equal(sent.target, 32008);
  assert.equal(sent.protocol, 'udp');
  await panels('.publication').getByRole('heading', { name: 'Portfolio' }).waitFor();
});

// The two port fields of the rule form: [listening, internet, listening
// read-only, internet read-only].
async function ports() {
  const listen = page.getByLabel('Host listening port');
  const external = page.getByLabel('Requested internet port');
  return [await listen.inputValue(), await external.inputValue(),
    await listen.evaluate((n) => n.readOnly), await external.evaluate((n) => n.readOnly)];
}

test('port coupling: the dashboard over IPv6 locks both ports at 443, unticking restores 18443', async () => {
  await start({ ipv6: '2001:db8::5' });
  const listen = page.getByLabel('Host listening port');

  // A service over IPv6: typing the listening port copies it.
  await page.getByLabel('Use the machine’s IPv6 address').check();
  assert.deepEqual(await ports(), ['18443', '18443', false, true]);
  await listen.fill('20443');
  assert.deepEqual(await ports(), ['20443', '20443', false, true]);
  await page.getByLabel('Use the machine’s IPv6 address').uncheck();
  assert.deepEqual(await ports(), ['20443', '20443', false, false]);

  await choose('Resource', 'Corvantis dashboard (HTTPS)');
  assert.equal(await page.getByLabel('Local service port').isVisible(), false);
  assert.equal(await page.getByLabel('Public IP or domain').isVisible(), true);
  assert.deepEqual(await ports(), ['20443', '443', false, true]);
  await page.getByLabel('Use the machine’s IPv6 address').check();
  assert.deepEqual(await ports(), ['443', '443', true, true]);
  await page.getByLabel('Use the machine’s IPv6 address').uncheck();
  assert.deepEqual(await ports(), ['18443', '443', false, true]);
  await page.getByLabel('Use the machine’s IPv6 address').check();

  await page.getByLabel('Public IP or domain').fill('  dash.example.org ');
  await button('Review rule').click();
  assert.equal(await dialog('Publish this resource?').locator('.dialog-text').textContent(),
    'TCP 443 → [2001:db8::5]:443 → dashboard over HTTPS\nAllowed sources: any address\n' +
    'Public TCP 443 must reach this listener for certificate issuance and renewal.');
  await screenshot(page, 'network-dashboard-confirm');
  await acceptDialog('Publish this resource?', 'Apply rule');
  await until(() => count('POST', '/api/network') === 1, 'the rule to be sent');
  assert.deepEqual(api.calls('POST', '/api/network')[0].body, {
    kind: 'dashboard', project: '', target: 18743, protocol: 'tcp', listen: 443, external: 443,
    hostname: 'dash.example.org', automatic: true, sources: [], firewall: false, ipv6: true,
  });
});

test('port coupling: leaving the dashboard hands the internet port back to the listening port', async () => {
  await start({ projects: [portfolio()], ipv6: '2001:db8::5' });
  const listen = page.getByLabel('Host listening port');
  const external = page.getByLabel('Requested internet port');
  const ipv6 = page.getByLabel('Use the machine’s IPv6 address');
  // Each step: what is done, then the port fields it leaves.
  const steps = [
    [() => choose('Resource', 'Corvantis dashboard (HTTPS)'), ['18443', '443', false, true]],
    [() => listen.fill('20000'), ['20000', '443', false, true]],
    [() => choose('Resource', 'Existing service on this machine'), ['20000', '20000', false, false]],
    [() => external.fill('20001'), ['20000', '20001', false, false]],
    [() => choose('Resource', 'Corvantis dashboard (HTTPS)'), ['20000', '443', false, true]],
    [() => choose('Resource', 'Portfolio · 80/tcp'), ['20000', '20000', false, false]],
    [() => choose('Resource', 'Corvantis dashboard (HTTPS)'), ['20000', '443', false, true]],
    [() => ipv6.check(), ['443', '443', true, true]],
    [() => choose('Resource', 'Existing service on this machine'), ['18443', '18443', false, true]],
    [() => choose('Resource', 'Corvantis dashboard (HTTPS)'), ['443', '443', true, true]],
    [() => ipv6.uncheck(), ['18443', '443', false, true]],
    [() => choose('Resource', 'Existing service on this machine'), ['18443', '18443', false, false]],
  ];
  for (const [i, [act, expected]] of steps.entries()) {
    await act();
    assert.deepEqual(await ports(), expected, 'step ' + (i + 1));
  }
  await button('Review rule').click();
  assert.equal(await dialog('Publish this resource?').locator('.dialog-text').textContent(),
    'TCP 18443 → 192.168.1.20:18443 → local port 8080\nAllowed sources: any address');
  await acceptDialog('Publish this resource?', 'Apply rule');
  await until(() => count('POST', '/api/network') === 1, 'the rule to be sent');
  const sent = api.calls('POST', '/api/network')[0].body;
  assert.deepEqual([sent.kind, sent.target, sent.listen, sent.external], ['service', 8080, 18443, 18443]);
});

// ---------------------------------------------------------------- notices

const CONNECTION_REFUSED = 'Connection refused by the local service on port 8080. Start the service, then try again.';
const NOTICE_WIDTHS = [360, 600, 1280];

// Sends the direct form as it stands and waits for the failure's notice.
async function publishFailing() {
  await button('Review rule').click();
  await acceptDialog('Publish this resource?', 'Apply rule');
  await page.locator('#feedback .notice').getByText(CONNECTION_REFUSED).waitFor();
}

test('the direct form\'s failure notice goes when a field changes, the form is sent again, or the method or page changes', async () => {
  await start({ publishFailure: CONNECTION_REFUSED, machine: Object.assign(defaultMachine(), { os: 'linux' }) });
  const notices = page.locator('#feedback .notice');
  const changes = [
    ['a typed port', () => page.getByLabel('Local service port').fill('8081')],
    ['another protocol', () => choose('Protocol', 'UDP')],
    ['another resource', () => choose('Resource', 'Corvantis dashboard (HTTPS)')],
    ['a router choice', () => page.getByLabel('I will enter the rule in my router').check()],
    ['a ticked box', () => page.getByLabel('Create an operating system firewall rule').check()],
    ['the other access method', async () => {
      await choose('Access method', 'Corvantis Proxy');
      await heading('Corvantis Proxy').waitFor();
    }],
  ];
  for (const [what, change] of changes) {
    await publishFailing();
    assert.equal(await notices.count(), 1, what);
    await change();
    assert.equal(await notices.count(), 0, what);
  }
  // Back on the direct view, the old notice does not return.
  await choose('Access method', 'Direct forwarding');
  await heading('Add a rule').waitFor();
  assert.equal(await notices.count(), 0);

  // Sent again: the old notice goes at once, the new failure brings one notice.
  await publishFailing();
  await button('Review rule').click();
  await dialog('Publish this resource?').waitFor();
  assert.equal(await notices.count(), 0);
  await acceptDialog('Publish this resource?', 'Apply rule');
  await notices.getByText(CONNECTION_REFUSED).waitFor();
  assert.equal(await notices.count(), 1);

  await button('People').click();
  await heading('People').waitFor();
  assert.equal(await notices.count(), 0);
});

// The boxes of the notices and of every shown form field and control, in
// page coordinates, and the window's height.
function layout() {
  return page.evaluate(() => {
    const box = (n) => {
      const r = n.getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, what: n.className || n.tagName };
    };
    const shown = (n) => n.getClientRects().length > 0;
    const fields = [...document.querySelectorAll('#main form .field, #main form input, #main form .picker-button, #main form button')];
    return {
      notices: [...document.querySelectorAll('#feedback .notice')].map(box),
      fields: fields.filter(shown).map(box),
      height: window.innerHeight,
    };
  });
}

const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

async function assertNoticeClear(where) {
  const { notices, fields, height } = await layout();
  assert.equal(notices.length, 1, where);
  const [n] = notices;
  assert.ok(fields.length > 5, where + ': the form is shown');
  for (const f of fields) assert.ok(!overlaps(n, f), where + ': the notice covers ' + f.what);
  assert.ok(n.top >= 0 && n.bottom <= height, where + ': the notice is in sight');
}

test('a notice never covers a field: at 360, 600 and 1280 px it sits below the form, in sight', async () => {
  await start({ publishFailure: CONNECTION_REFUSED, ipv6: '2001:db8::5', machine: Object.assign(defaultMachine(), { os: 'linux' }) },
    { options: { permissions: ['clipboard-read', 'clipboard-write'] } });
  for (const width of NOTICE_WIDTHS) {
    await page.setViewportSize({ width, height: 800 });
    await publishFailing();
    await assertNoticeClear('direct form at ' + width + ' px');
    await screenshot(page, 'network-notice-' + width, { fullPage: false });
    await page.getByLabel('Local service port').fill('8081');
  }

  // A confirmation of the relay panel takes the same place.
  account(api, { plan: { account: null, connection: null } });
  await choose('Access method', 'Corvantis Proxy');
  await button('Get connection code').click();
  for (const width of NOTICE_WIDTHS) {
    await page.setViewportSize({ width, height: 800 });
    await button('Copy code').click();
    await page.locator('#feedback').getByText('Connection code copied.').waitFor();
    await assertNoticeClear('relay panel at ' + width + ' px');
    await screenshot(page, 'network-copied-' + width, { fullPage: false });
    await page.locator('#feedback').getByRole('button', { name: 'Dismiss' }).click();
  }
});

// ------------------------------------------------------------ relay proxy

function account(api, overrides) {
  const base = 'http://127.0.0.1:' + api.port;
  return Object.assign(api.scenario.proxy, { billing: base + '/local/proxy?installation=' + 'c'.repeat(64) }, overrides || {});
}

test('without an account service: the panel says so, offers no account controls and never polls', async () => {
  await start({ projects: [portfolio()] }, { method: 'proxy', beforeLoad: frozenClock });
  await page.getByText('The relay service has not been configured for this installation.').waitFor();
  await page.getByText('Publish a local project or service through Corvantis. Your router can stay closed.').waitFor();
  for (const name of ['Get connection code', 'Refresh', 'Disconnect account']) assert.equal(await button(name).count(), 0, name);
  assert.equal(await page.locator('#main a').count(), 0);
  for (let i = 0; i < 14; i++) assert.deepEqual(await tick(), []);
  assert.equal(count('POST', '/api/proxy/refresh'), 0);
});

test('the account page link keeps only an http or https origin of the service address', async () => {
  const cases = [
    { billing: 'https://accounts.example:8443/local/proxy?installation=ab#frag', link: 'https://accounts.example:8443/login?redirect=%2Fdashboard%2Fconnections' },
    { billing: 'http://127.0.0.1:8787/deep/path?installation=ab', link: 'http://127.0.0.1:8787/login?redirect=%2Fdashboard%2Fconnections' },
    { billing: 'javascript:window.__xss=1//https://accounts.example/', link: null },
    { billing: 'data:text/html,<script>window.__xss=1</script>', link: null },
    { billing: 'ftp://accounts.example/local/proxy', link: null },
    { billing: 'not an address', link: null },
  ];
  await start({ projects: [portfolio()] });
  for (const c of cases) {
    api.scenario.proxy = Object.assign(api.scenario.proxy, { billing: c.billing, plan: { account: null, connection: null } });
    await page.reload();
    await button('Network access').click();
    await choose('Access method', 'Corvantis Proxy');
    await button('Get connection code').waitFor();
    const links = page.locator('#main a');
    if (c.link === null) {
      assert.equal(await links.count(), 0, c.billing);
    } else {
      assert.equal(await page.getByRole('link', { name: 'Connect in Corvantis' }).getAttribute('href'), c.link, c.billing);
      assert.equal(await links.getAttribute('rel'), 'noopener noreferrer');
      assert.equal(await links.getAttribute('target'), '_blank');
    }
  }
});

test('a configured service without a fetched connection refreshes first; a failed refresh keeps the page usable', async () => {
  await start({ projects: [portfolio()] });
  account(api, { refreshFailure: 'The billing service could not be reached.' });
  await choose('Access method', 'Corvantis Proxy');
  await button('Get connection code').waitFor();
  assert.equal(count('POST', '/api/proxy/refresh'), 1);
  assert.equal(count('GET', '/api/proxy'), 2);
  assert.equal(await page.locator('#feedback .notice').count(), 0);
  await button('Review proxy').waitFor();

  // Once the service answers, the refresh finds the connection.
  api.scenario.proxy.refreshFailure = null;
  api.scenario.proxy.account = { account: 'pat@example.org', connection: 'conn-1' };
  await button('Refresh').click();
  await page.getByText('Connected to pat@example.org').waitFor();
});

test('pairing: the code shown as text and copied, then connected, then disconnected with the connection id', async () => {
  await start({}, { options: { permissions: ['clipboard-read', 'clipboard-write'] } });
  account(api, { plan: { account: null, connection: null }, code: HOSTILE });
  await choose('Access method', 'Corvantis Proxy');
  await button('Get connection code').click();
  await page.locator('.connection-code').getByText(HOSTILE).waitFor();
  await page.getByText('Enter this code under Local installations in your Corvantis account within 10 minutes, then refresh.').waitFor();
  assert.deepEqual(api.calls('POST', '/api/proxy/connection')[0].body, { action: 'pair' });
  await button('Copy code').click();
  await page.locator('#feedback').getByText('Connection code copied.').waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), HOSTILE);
  await screenshot(page, 'network-pairing');

  api.scenario.proxy.account = { account: HOSTILE, connection: 'conn-7' };
  await button('Refresh').click();
  await page.locator('.connected').getByText(HOSTILE).waitFor();
  assert.equal(await page.locator('.connected').textContent(), 'Connected to ' + HOSTILE);
  assert.equal(await page.getByRole('link', { name: 'Manage Corvantis account connection' }).getAttribute('href'),
    'http://127.0.0.1:' + api.port + '/login?redirect=%2Fdashboard%2Fconnections');

  await button('Disconnect account').click();
  await dialog('Disconnect account?').getByText(/published proxy ports are removed from this installation/).waitFor();
  await acceptDialog('Disconnect account?', 'Disconnect account');
  await button('Get connection code').waitFor();
  assert.deepEqual(api.calls('POST', '/api/proxy/connection').at(-1).body, { action: 'disconnect', connection: 'conn-7' });
});

function relayRules() {
  return [
    { slot: 0, resource: { project: PROJECT, target: 32000, protocol: 'tcp' }, status: { state: 'Online', host: '2001:db8::7', port: 41000 } },
    { slot: 1, resource: { project: null, target: 8080, protocol: 'udp' }, status: { state: 'Online', host: 'relay.example', port: 40001 } },
    { slot: 3, resource: { project: null, target: 9000, protocol: 'tcp' }, status: null },
    { slot: 4, resource: { project: null, target: 9001, protocol: 'tcp' }, status: { state: HOSTILE } },
  ];
}

const proxyRows = () => panels('.proxy-rule').evaluateAll((nodes) => nodes.map((n) => [
  n.querySelector('h2').textContent, n.querySelector('p').textContent, n.querySelector('.proxy-state').textContent,
  n.querySelector('.relay-address').hidden ? null : n.querySelector('.relay-address').textContent,
]));

test('proxy rules: names, local ports, states and relay addresses, an IPv6 host in brackets; removal', async () => {
  await start({ projects: [portfolio()] });
  account(api, { plan: { account: 'pat', connection: 'conn-1' }, rules: relayRules() });
  await choose('Access method', 'Corvantis Proxy');
  await panels('.proxy-rule').first().waitFor();
  assert.deepEqual(await proxyRows(), [
    ['Portfolio', 'TCP · Local port 32000', 'Online', '[2001:db8::7]:41000'],
    ['Local service', 'UDP · Local port 8080', 'Online', 'relay.example:40001'],
    ['Local service', 'TCP · Local port 9000', 'Starting', null],
    ['Local service', 'TCP · Local port 9001', HOSTILE, null],
  ]);
  await screenshot(page, 'network-proxy');
  await panels('.proxy-rule').nth(2).getByRole('button', { name: 'Remove proxy' }).click();
  await acceptDialog('Remove this proxy?', 'Remove proxy');
  await until(() => panels('.proxy-rule').count().then((n) => n === 3), 'the removed proxy to go');
  assert.deepEqual(api.calls('POST', '/api/proxy/3/remove')[0].body, {});
});

test('the proxy form: only whole ports from 1 to 65535, the project port sends its host port', async () => {
  await start({ projects: [portfolio()] });
  account(api, { plan: { account: 'pat', connection: 'conn-1' } });
  await choose('Access method', 'Corvantis Proxy');
  // The direct form has a field of the same label until the proxy view is drawn.
  await heading('Publish through Corvantis').waitFor();
  const port = page.getByLabel('Local service port');
  for (const bad of ['0', '65536', '8080.5', '']) {
    await port.fill(bad);
    await button('Review proxy').click();
    await page.locator('.form-error').getByText('Enter a valid service port.').waitFor();
    assert.equal(await page.getByRole('dialog').count(), 0, bad);
  }
  await port.fill('8081');
  await choose('Protocol', 'UDP');
  await button('Review proxy').click();
  await dialog('Publish this port?').getByText('Local port 8081 (UDP)', { exact: false }).waitFor();
  await acceptDialog('Publish this port?', 'Publish port');
  await panels('.proxy-rule').getByText('UDP · Local port 8081').waitFor();

  await choose('Resource', 'Portfolio · 80/tcp');
  assert.equal(await port.isVisible(), false);
  await button('Review proxy').click();
  await acceptDialog('Publish this port?', 'Publish port');
  await panels('.proxy-rule').getByText('TCP · Local port 32000').waitFor();
  const sent = api.calls('POST', '/api/proxy').map((c) => JSON.parse(c.raw));
  assert.deepEqual(sent, [
    { project: null, target: 8081, protocol: 'udp' },
    { project: PROJECT, target: 32000, protocol: 'tcp' },
  ]);
});

async function setHidden(hidden) {
  await page.evaluate((h) => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
}

test('polling: states in place every 2.5 s, paused while hidden, a refresh every 30 s, failures and changes', async () => {
  await start({ projects: [portfolio()] }, { beforeLoad: frozenClock });
  account(api, { plan: { account: 'pat', connection: 'conn-1' }, account: { account: 'pat', connection: 'conn-1' }, rules: relayRules().slice(0, 2) });
  await choose('Access method', 'Corvantis Proxy');
  await panels('.proxy-rule').first().waitFor();
  const first = await panels('.proxy-rule').first().elementHandle();

  api.scenario.proxy.rules[0].status = { state: 'Reconnecting' };
  assert.deepEqual(await tick(), ['GET /api/proxy']);
  assert.deepEqual((await proxyRows())[0], ['Portfolio', 'TCP · Local port 32000', 'Reconnecting', null]);
  assert.equal(await first.evaluate((n) => n.isConnected), true, 'updated in place, not drawn again');

  await setHidden(true);
  for (let i = 0; i < 4; i++) assert.deepEqual(await tick(), [], 'no poll while hidden');
  await setHidden(false);
  assert.deepEqual(await tick(), ['GET /api/proxy']);

  // Thirty seconds after the page was drawn (15 s have passed), the poll
  // refreshes the connection before it reads.
  for (let i = 0; i < 5; i++) assert.deepEqual(await tick(), ['GET /api/proxy']);
  assert.deepEqual(await tick(), ['POST /api/proxy/refresh', 'GET /api/proxy']);
  assert.deepEqual(await tick(), ['GET /api/proxy'], 'the 30 s count starts again');

  api.scenario.proxy.pollFailure = 'unreachable';
  await tick();
  assert.deepEqual((await proxyRows()).map((r) => [r[2], r[3]]), [['Controller unavailable', null], ['Controller unavailable', null]]);

  api.scenario.proxy.pollFailure = null;
  api.scenario.proxy.rules.push({ slot: 2, resource: { project: null, target: 9100, protocol: 'tcp' }, status: { state: 'Connecting' } });
  await tick();
  await until(async () => (await proxyRows()).length === 3, 'the new rule drawn');
  assert.equal(await first.evaluate((n) => n.isConnected), false, 'drawn again for a changed rule set');

  // Leaving the page stops the timer.
  await button('People').click();
  await heading('People').waitFor();
  for (let i = 0; i < 3; i++) assert.deepEqual(await tick(), []);
});

test('polling without rules waits for the 30 s refresh', async () => {
  await start({}, { beforeLoad: frozenClock });
  account(api, { plan: { account: null, connection: null } });
  await choose('Access method', 'Corvantis Proxy');
  await button('Get connection code').waitFor();
  for (let i = 0; i < 11; i++) assert.deepEqual(await tick(), [], 'nothing before 30 s');
  // The account was paired elsewhere meanwhile: the refresh finds it and the page changes.
  api.scenario.proxy.account = { account: 'pat', connection: 'conn-2' };
  assert.deepEqual((await tick()).slice(0, 2), ['POST /api/proxy/refresh', 'GET /api/proxy']);
  await page.getByText('Connected to pat').waitFor();
});

test('after a followed account link, focus or visibility refreshes the connection once; a failure is told', async () => {
  await start();
  account(api, { plan: { account: null, connection: null } });
  await choose('Access method', 'Corvantis Proxy');
  const refreshes = () => count('POST', '/api/proxy/refresh');

  // Focus without a followed link changes nothing.
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await new Promise((resolve) => setTimeout(resolve, 200));
  assert.equal(refreshes(), 0);

  // The owner pairs in the account service's tab, then comes back.
  api.scenario.proxy.account = { account: 'pat', connection: 'conn-3' };
  const popup = context.waitForEvent('page');
  await page.getByRole('link', { name: 'Connect in Corvantis' }).click();
  await (await popup).close();
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await page.getByText('Connected to pat').waitFor();
  assert.equal(refreshes(), 1);
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await new Promise((resolve) => setTimeout(resolve, 200));
  assert.equal(refreshes(), 1, 'once per followed link');

  api.scenario.proxy.refreshFailure = 'The billing service could not be reached.';
  const again = context.waitForEvent('page');
  await page.getByRole('link', { name: 'Manage Corvantis account connection' }).click();
  await (await again).close();
  await setHidden(true);
  await setHidden(false);
  await page.locator('#feedback').getByText('Could not refresh the account connection.').waitFor();
  assert.equal(refreshes(), 2);
});

// ------------------------------------------------- account service outage

const UNREACHABLE = 'The Corvantis account service could not be reached.';
const KEPT = 'Your account connection and proxies are kept. Refresh to try again.';
const BILLING_DOWN = 'The billing service could not be reached.';

// What the account part of the relay panel offers: 'unreachable', 'pairing',
// 'connected' or a list of what was found when it is none of them cleanly.
async function accountShown() {
  const panel = page.locator('#main section.proxy');
  const has = async (locator) => (await locator.count()) > 0;
  const found = {
    unreachable: await has(panel.getByText(UNREACHABLE, { exact: true })),
    kept: await has(panel.getByText(KEPT, { exact: true })),
    code: await has(panel.getByRole('button', { name: 'Get connection code', exact: true })),
    connect: await has(panel.getByRole('link', { name: 'Connect in Corvantis', exact: true })),
    connected: await has(panel.getByText('Connected to', { exact: false })),
    refresh: await has(panel.getByRole('button', { name: 'Refresh', exact: true })),
  };
  const is = (want) => Object.keys(found).every((k) => found[k] === want.includes(k));
  if (is(['unreachable', 'kept', 'refresh'])) return 'unreachable';
  if (is(['code', 'connect', 'refresh'])) return 'pairing';
  if (is(['connected', 'refresh'])) return 'connected';
  return JSON.stringify(found);
}

async function waitShown(want) {
  let last = '';
  await until(async () => (last = await accountShown()) === want, 'the account panel to show ' + want + ' (shows ' + last + ')');
}

test('an account service outage after pairing says so and offers Refresh instead of the pairing steps', async () => {
  await start({ projects: [portfolio()] }, { beforeLoad: frozenClock });
  const paired = { account: 'pat', connection: 'conn-1' };
  account(api, { plan: paired, account: paired, rules: relayRules().slice(0, 1) });
  await choose('Access method', 'Corvantis Proxy');
  await waitShown('connected');

  // The account service stops; the 30 s refresh fails.
  api.scenario.proxy.refreshFailure = BILLING_DOWN;
  api.scenario.proxy.rules[0].status = { state: 'Offline · ' + BILLING_DOWN };
  for (let i = 0; i < 12; i++) await tick();
  await waitShown('unreachable');
  assert.deepEqual((await proxyRows())[0], ['Portfolio', 'TCP · Local port 32000', 'Offline · ' + BILLING_DOWN, null]);
  await screenshot(page, 'network-proxy-unreachable');

  // Refresh while it is still down: the failure is told, the panel stays.
  await button('Refresh').click();
  await page.locator('#feedback').getByText(BILLING_DOWN).waitFor();
  assert.equal(await accountShown(), 'unreachable');

  // A reloaded page has seen no connection, but the stored rule tells it.
  await page.reload();
  await button('Network access').click();
  await choose('Access method', 'Corvantis Proxy');
  await waitShown('unreachable');

  // The service is back: Refresh finds the connection, and the rule stays.
  api.scenario.proxy.refreshFailure = null;
  api.scenario.proxy.rules[0].status = { state: 'Online', host: 'relay.example', port: 40000 };
  await button('Refresh').click();
  await waitShown('connected');
  assert.equal(await page.locator('.connected').textContent(), 'Connected to pat');
  assert.deepEqual((await proxyRows())[0], ['Portfolio', 'TCP · Local port 32000', 'Online', 'relay.example:40000']);
});

test('a failed refresh keeps the pairing steps for an installation never paired, but not once paired on this page', async () => {
  await start({}, { beforeLoad: frozenClock });
  account(api, { plan: { account: null, connection: null }, refreshFailure: BILLING_DOWN });
  await choose('Access method', 'Corvantis Proxy');
  await waitShown('pairing');
  for (let i = 0; i < 12; i++) await tick();
  assert.ok(count('POST', '/api/proxy/refresh') >= 1, 'the 30 s refresh was sent');
  assert.equal(await accountShown(), 'pairing', 'never paired: the pairing steps stay');

  // The owner pairs (no rule yet), then the service stops again.
  api.scenario.proxy.refreshFailure = null;
  api.scenario.proxy.account = { account: 'pat', connection: 'conn-5' };
  await button('Refresh').click();
  await waitShown('connected');
  api.scenario.proxy.refreshFailure = BILLING_DOWN;
  for (let i = 0; i < 12; i++) await tick();
  await waitShown('unreachable');

  // Back again, but the connection was ended in the account meanwhile: the
  // next 30 s refresh finds none and the pairing steps return.
  api.scenario.proxy.refreshFailure = null;
  api.scenario.proxy.account = { account: null, connection: null };
  for (let i = 0; i < 12; i++) await tick();
  await waitShown('pairing');

  // Paired once more and disconnected from this page: a failed refresh
  // afterwards shows the pairing steps, since the page ended the connection.
  api.scenario.proxy.account = { account: 'pat', connection: 'conn-6' };
  await button('Refresh').click();
  await waitShown('connected');
  await button('Disconnect account').click();
  api.scenario.proxy.refreshFailure = BILLING_DOWN;
  await acceptDialog('Disconnect account?', 'Disconnect account');
  await waitShown('pairing');
  assert.equal(api.scenario.proxy.plan, null, 'the refresh after the disconnect failed');
});
