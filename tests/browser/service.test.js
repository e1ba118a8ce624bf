'use strict';
// The dashboard as the real executable serves it: every embedded file byte for
// byte with its content type and the service's response headers, and the page
// rendering in Chromium under the service's own guard, on a temporary data
// directory and a free loopback port.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { CSP } = require('./fake_api');
const { launch, openPage, assertClean, screenshot } = require('./harness');

const ROOT = path.resolve(__dirname, '../..');
const BIN = process.env.CORVANTIS_BIN || path.join(ROOT, 'build', 'corvantis');

const FILES = [
  ['/', 'index.html', 'text/html; charset=utf-8'],
  ['/app.js', 'app.js', 'text/javascript'],
  ['/style.css', 'style.css', 'text/css'],
  ['/icon.svg', 'icon.svg', 'image/svg+xml'],
  ['/xterm.js', 'xterm.js', 'text/javascript'],
  ['/xterm.css', 'xterm.css', 'text/css'],
];

let service;
let dataDir;
let base;
let browser;

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.on('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

async function waitForService() {
  const end = Date.now() + 15000;
  let last = '';
  while (Date.now() < end) {
    if (service.exitCode !== null) break;
    try {
      const response = await fetch(base);
      if (response.ok) return;
      last = 'status ' + response.status;
    } catch (err) {
      last = err.message;
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error('the service did not answer on ' + base + ' (' + last + '): ' + service.stderrText);
}

before(async () => {
  assert.ok(fs.existsSync(BIN), 'the corvantis executable is missing at ' + BIN + '; build it or set CORVANTIS_BIN');
  dataDir = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'corvantis-web-')), 'data');
  const port = await freePort();
  base = 'http://127.0.0.1:' + port + '/';
  service = spawn(BIN, ['serve', '--data-dir', dataDir, '--port', String(port)], {
    env: Object.assign({}, process.env, { CORVANTIS_LOCAL_TRANSIENT: '1' }),
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  service.stderrText = '';
  service.stderr.on('data', (chunk) => { service.stderrText += chunk; });
  await waitForService();
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  if (service && service.exitCode === null) {
    const exited = new Promise((resolve) => service.once('exit', resolve));
    service.kill('SIGTERM');
    await exited;
  }
  if (dataDir) fs.rmSync(path.dirname(dataDir), { recursive: true, force: true });
});

test('every dashboard file is embedded as it is in assets/, under the service headers', async () => {
  for (const [route, file, type] of FILES) {
    const response = await fetch(new URL(route, base));
    assert.equal(response.status, 200, route);
    assert.equal(response.headers.get('content-type'), type, route);
    assert.equal(response.headers.get('content-security-policy'), CSP, route);
    assert.equal(response.headers.get('cache-control'), 'no-store', route);
    const body = Buffer.from(await response.arrayBuffer());
    assert.ok(body.equals(fs.readFileSync(path.join(ROOT, 'assets', file))), route + ' differs from assets/' + file + ' (rebuild ' + BIN + ')');
  }
  // The licence kept beside xterm.js is not part of the dashboard.
  assert.equal((await fetch(new URL('/xterm.LICENSE', base))).status, 404);
});

test('the page renders under the real guard: setup link, owner form, no policy violation', async () => {
  const { context, page } = await openPage(browser);
  try {
    await page.goto(base);
    await page.getByRole('heading', { name: 'Open your private setup link' }).waitFor();
    const key = fs.readFileSync(path.join(dataDir, 'setup.key'), 'utf8').trim();
    await page.goto(base + '#setup=' + key);
    await page.getByRole('heading', { name: 'Create your owner account' }).waitFor();
    assert.equal(await page.evaluate(() => location.href), base);
    assert.equal(await page.evaluate(() => sessionStorage.getItem('setup')), key);
    await screenshot(page, 'service-owner-form');
    await assertClean(page);
  } finally {
    await context.close();
  }
});

test('accounts through the page: owner from the setup link, Linux machine view, invitation, sign-out and sign-in', async () => {
  const password = 'correct horse battery';
  const owner = await openPage(browser);
  const guest = await openPage(browser);
  try {
    const page = owner.page;
    const key = fs.readFileSync(path.join(dataDir, 'setup.key'), 'utf8').trim();
    await page.goto(base + '#setup=' + key);
    await page.getByLabel('Username').fill('pat');
    await page.getByLabel('Password', { exact: true }).fill(password);
    await page.getByLabel('Confirm password').fill(password);
    await page.getByRole('button', { name: 'Create account' }).click();
    // This host is Linux, which this build has no workload runtime for.
    await page.getByRole('heading', { name: 'Configure this machine' }).waitFor();
    await page.getByText('Projects cannot run on this Linux machine').waitFor();
    assert.equal(fs.existsSync(path.join(dataDir, 'setup.key')), false);
    await screenshot(page, 'service-machine');

    await page.getByRole('button', { name: 'People', exact: true }).click();
    await page.getByRole('button', { name: 'Create invitation' }).click();
    const link = await page.getByLabel('Private invitation link').inputValue();
    assert.match(link, new RegExp('^' + base + '#invite=[0-9a-f]{64}$'));

    await guest.page.goto(link);
    await guest.page.getByRole('heading', { name: 'Accept your invitation' }).waitFor();
    await guest.page.getByLabel('Username').fill('sam');
    await guest.page.getByLabel('Password', { exact: true }).fill(password);
    await guest.page.getByLabel('Confirm password').fill(password);
    await guest.page.getByRole('button', { name: 'Create account' }).click();
    await guest.page.getByRole('button', { name: 'sam · Sign out' }).waitFor();
    assert.deepEqual(await guest.page.locator('#nav button').allTextContents(), ['Projects']);

    await page.reload();
    await page.getByRole('button', { name: 'People', exact: true }).click();
    await page.locator('.members').getByText('sam').waitFor();
    await page.getByRole('button', { name: 'pat · Sign out' }).click();
    await page.getByRole('heading', { name: 'Sign in to Corvantis' }).waitFor();
    await page.getByLabel('Username').fill('PAT');
    await page.getByLabel('Password').fill(password);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.getByRole('heading', { name: 'Configure this machine' }).waitFor();
    await assertClean(page);
    await assertClean(guest.page);
  } finally {
    await owner.context.close();
    await guest.context.close();
  }
});
