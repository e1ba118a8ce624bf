'use strict';
// The dashboard web client in headless Chromium against the loopback fake
// service: sign-in and account creation, the one-time links, the machine
// view, projects with their tabs, people, the shared controls, and the page's
// life under the service's content security policy.

const { test, before, after, beforeEach, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { startFakeApi, defaultMachine, staticSite, CSP } = require('./fake_api');
const { launch, openPage, assertClean, signIn, screenshot } = require('./harness');

const PASSWORD = 'correct horse battery';
const PROJECT = '5d1c7a1e-0f53-4b7e-9a65-0d9b1d3f7c21';
const HOSTILE = '<img src=x onerror="window.__xss=1">';

let browser;
let api;
let context;
let page;

before(async () => { browser = await launch(); });
after(async () => { if (browser) await browser.close(); });

async function start(scenario, options) {
  api = await startFakeApi(scenario);
  ({ context, page } = await openPage(browser, options));
}

beforeEach(() => { api = null; context = null; page = null; });
afterEach(async () => {
  try {
    if (page) await assertClean(page);
  } finally {
    if (context) await context.close();
    if (api) await api.close();
  }
});

function project(overrides) {
  return Object.assign({
    id: PROJECT, user: 'u-owner', name: 'Portfolio', preset: 'static-site', status: 'running', error: '',
    memory: 256, storage: 3, ports: [{ internal: 80, port: 32000, proto: 'tcp', http: true }],
  }, overrides || {});
}

function withProject(overrides, extra) {
  const p = project(overrides);
  return Object.assign({
    projects: [p],
    containers: { [p.id]: { running: true, ready: true, exists: true } },
  }, extra || {});
}

const heading = (name) => page.getByRole('heading', { name, exact: true });
const button = (name) => page.getByRole('button', { name, exact: true });
const storage = (key) => page.evaluate((k) => sessionStorage.getItem(k), key);

function assertEveryCallIsJson() {
  const calls = api.requests.filter((r) => r.path.startsWith('/api/'));
  assert.ok(calls.length > 0);
  for (const call of calls) {
    assert.equal(call.headers['content-type'], 'application/json', call.method + ' ' + call.path);
  }
}

test('the page is served under the service policy and loads only its own files', async () => {
  await start();
  const response = await page.goto(api.url);
  assert.equal(response.headers()['content-security-policy'], CSP);
  assert.equal(CSP.length, 174);
  await heading('Sign in to Corvantis').waitFor();
  assert.equal(await page.title(), 'Corvantis Local');
  await screenshot(page, 'sign-in');
});

test('sign-in, a refused password, and sign-out', async () => {
  await start(withProject());
  await page.goto(api.url);
  await page.getByLabel('Username').fill('pat');
  await page.getByLabel('Password').fill('not the password');
  await button('Sign in').click();
  await page.getByText('Please sign in with your local username and password.').waitFor();
  assert.equal(await storage('access'), null);

  await page.getByLabel('Password').fill(PASSWORD);
  await button('Sign in').click();
  await heading('Projects').waitFor();
  assert.match(await storage('access'), /^[0-9a-f]{64}$/);
  const login = api.calls('POST', '/api/login').at(-1);
  assert.deepEqual(login.body, { username: 'pat', password: PASSWORD, token: '' });
  const nav = await page.locator('#nav button').allTextContents();
  assert.deepEqual(nav, ['Projects', 'Machine', 'People', 'Network access']);
  await page.getByText('Portfolio').waitFor();
  await screenshot(page, 'projects');

  await button('pat · Sign out').click();
  await heading('Sign in to Corvantis').waitFor();
  assert.equal(await storage('access'), null);
  assert.equal(api.calls('POST', '/api/logout').length, 1);
  assert.equal(api.sessions.size, 0);
  assertEveryCallIsJson();
});

test('the setup link moves into session storage, leaves the address and creates the owner', async () => {
  const key = 'b'.repeat(64);
  await start({ claimed: false, setupKey: key, users: [], runtime: 'new', config: null });

  await page.goto(api.url);
  await page.getByRole('heading', { name: 'Open your private setup link' }).waitFor();

  await page.goto(api.url + '#setup=' + key);
  await heading('Create your owner account').waitFor();
  assert.equal(await page.evaluate(() => location.href), api.url);
  assert.equal(await storage('setup'), key);

  await page.reload();
  await heading('Create your owner account').waitFor();
  assert.deepEqual(await page.locator('.progress li').allTextContents(), ['1Owner', '2Machine', '3Install', '4Access']);
  await page.getByLabel('Username').fill('pat');
  await page.getByLabel('Password', { exact: true }).fill(PASSWORD);
  await page.getByLabel('Confirm password').fill(PASSWORD + '!');
  await button('Create account').click();
  await page.getByText('The passwords differ.').waitFor();
  assert.equal(api.calls('POST', '/api/account').length, 0);
  await screenshot(page, 'owner-creation');

  await page.getByLabel('Confirm password').fill(PASSWORD);
  await button('Create account').click();
  await heading('Configure this machine').waitFor();
  assert.deepEqual(api.calls('POST', '/api/account')[0].body, { username: 'pat', password: PASSWORD, token: key });
  assert.equal(await storage('setup'), null);
  assert.match(await storage('access'), /^[0-9a-f]{64}$/);
  assertEveryCallIsJson();
});

test('an invitation link: created by the owner, ignored while signed in, accepted by a new member', async () => {
  await start(withProject());
  await signIn(page, api, 'pat');
  await button('People').click();
  await heading('People').waitFor();
  await button('Create invitation').click();
  const field = page.getByLabel('Private invitation link');
  await field.waitFor();
  const link = await field.inputValue();
  assert.match(link, new RegExp('^' + api.url.replace(/\/$/, '') + '/#invite=[0-9a-f]{64}$'));
  assert.equal(await field.evaluate((node) => document.activeElement === node && node.selectionEnd - node.selectionStart), link.length);
  await screenshot(page, 'people');

  // The owner's own tab keeps its session; the invitation waits.
  await page.goto(link);
  await page.waitForFunction(() => location.hash === '');
  await heading('People').waitFor();
  assert.equal(await storage('invite'), link.split('#invite=')[1]);
  assert.equal(await page.evaluate(() => location.href), api.url);

  const guest = await openPage(browser);
  try {
    await guest.page.goto(link);
    await guest.page.getByRole('heading', { name: 'Accept your invitation' }).waitFor();
    assert.equal(await guest.page.evaluate(() => location.href), api.url);
    await guest.page.getByLabel('Username').fill('sam');
    await guest.page.getByLabel('Password', { exact: true }).fill(PASSWORD);
    await guest.page.getByLabel('Confirm password').fill(PASSWORD);
    await guest.page.getByRole('button', { name: 'Create account' }).click();
    await guest.page.getByRole('heading', { name: 'Projects', exact: true }).waitFor();
    assert.equal(api.calls('POST', '/api/account').at(-1).body.token, link.split('#invite=')[1]);
    assert.deepEqual(await guest.page.locator('#nav button').allTextContents(), ['Projects']);
    assert.equal(await guest.page.evaluate(() => sessionStorage.getItem('invite')), null);
    await guest.page.getByText('You haven’t created a project yet.').waitFor();
    await assertClean(guest.page);
  } finally {
    await guest.context.close();
  }

  // Signing out of the owner's tab is what lets the waiting invitation show.
  await button('pat · Sign out').click();
  await heading('Accept your invitation').waitFor();
  assert.equal(await storage('access'), null);
});

test('a member sees only projects, and no machine details or tunnel hints', async () => {
  const scenario = withProject({ user: 'u-sam' });
  scenario.users = [
    { id: 'u-owner', name: 'pat', password: PASSWORD, role: 'owner' },
    { id: 'u-sam', name: 'sam', password: PASSWORD, role: 'member' },
  ];
  scenario.machine = Object.assign(defaultMachine(), { headless: true });
  await start(scenario);
  await signIn(page, api, 'sam');
  await heading('Projects').waitFor();
  assert.deepEqual(await page.locator('#nav button').allTextContents(), ['Projects']);
  await page.getByText('Portfolio').click();
  await heading('Portfolio').waitFor();
  await page.getByText('80/tcp').waitFor();
  assert.equal(await page.getByText('ssh -N').count(), 0);
  assert.equal(await page.getByText('second SSH tunnel').count(), 0);
});

test('the owner of a headless machine gets the tunnel command for every TCP port', async () => {
  const scenario = withProject({
    ports: [
      { internal: 80, port: 32000, proto: 'tcp', http: true },
      { internal: 25565, port: 32001, proto: 'tcp', http: false },
      { internal: 19132, port: 32002, proto: 'udp', http: false },
    ],
  });
  scenario.machine = Object.assign(defaultMachine(), { headless: true, sshDestination: 'pat@10.0.0.5' });
  await start(scenario);
  await signIn(page, api, 'pat');
  await page.getByText('Portfolio').click();
  await page.getByText('To open this project from your computer, start a second SSH tunnel using the same login as the dashboard.').waitFor();
  await page.getByText('ssh -N -L 32000:127.0.0.1:32000 -L 32001:127.0.0.1:32001 pat@10.0.0.5', { exact: true }).waitFor();
  const open = page.getByRole('link', { name: 'Open 127.0.0.1:32000' });
  assert.equal(await open.getAttribute('href'), 'http://127.0.0.1:32000');
  assert.equal(await open.getAttribute('target'), '_blank');
  assert.match(await open.getAttribute('rel'), /noreferrer/);
  assert.equal(await page.locator('code', { hasText: '127.0.0.1:32001' }).count(), 1);
  await page.getByText('2.5%').waitFor();
  await page.getByText('50 MiB').waitFor();
  await screenshot(page, 'project-overview');
});

test('texts from outside are shown as text, never as markup', async () => {
  const scenario = withProject({ name: '<b>bold</b> site', error: '<img src=x onerror="window.__xss=2">' }, {
    logs: ['<script>window.__xss=3</script> started\n'],
  });
  scenario.files = { [PROJECT]: { '': [{ name: HOSTILE, type: 'file', size: 3 }, { name: '<i>dir</i>', type: 'dir', size: 0 }] } };
  scenario.contents = { [PROJECT]: { [HOSTILE]: { content: '</textarea><img src=x onerror="window.__xss=4">' } } };
  scenario.catalog = [Object.assign(staticSite(), { description: '<img src=x onerror="window.__xss=5"> described' })];
  scenario.users = [{ id: 'u-owner', name: 'pat', password: PASSWORD, role: 'owner' }];
  scenario.users.push({ id: 'u-odd', name: '<img src=x onerror="window.__xss=6">', password: PASSWORD, role: 'member' });
  await start(scenario);
  await signIn(page, api, 'pat');

  await page.getByText('<b>bold</b> site').click();
  await heading('<b>bold</b> site').waitFor();
  await page.getByText('<img src=x onerror="window.__xss=2">').waitFor();

  await page.getByRole('tab', { name: 'Files' }).click();
  await page.getByRole('button', { name: HOSTILE, exact: true }).click();
  const editor = page.getByLabel(HOSTILE);
  await editor.waitFor();
  assert.equal(await editor.inputValue(), '</textarea><img src=x onerror="window.__xss=4">');
  await page.getByRole('button', { name: '▸ <i>dir</i>' }).waitFor();
  await screenshot(page, 'files-hostile-names');

  await page.getByRole('tab', { name: 'Logs' }).click();
  await page.getByText('<script>window.__xss=3</script> started').waitFor();

  await button('← Projects').click();
  await button('New project').click();
  await page.getByText('Static website').click();
  await page.getByText('<img src=x onerror="window.__xss=5"> described').waitFor();

  await button('People').click();
  await page.getByText('<img src=x onerror="window.__xss=6">').waitFor();

  assert.equal(await page.locator('main img').count(), 0);
  assert.equal(await page.evaluate(() => window.__xss), undefined);
});

test('files: browse folders, open, edit and save a file, create a new one', async () => {
  const scenario = withProject();
  scenario.files = {
    [PROJECT]: {
      '': [{ name: 'css', type: 'dir', size: 0 }, { name: 'index.html', type: 'file', size: 20 }, { name: 'logo.png', type: 'file', size: 9 }],
      css: [{ name: 'site.css', type: 'file', size: 4 }],
    },
  };
  scenario.contents = { [PROJECT]: { 'index.html': { content: '<h1>Hello</h1>' }, 'logo.png': { binary: true } } };
  await start(scenario);
  await signIn(page, api, 'pat');
  await page.getByText('Portfolio').click();
  await page.getByRole('tab', { name: 'Files' }).click();
  await page.locator('.path', { hasText: '/' }).waitFor();

  await button('▸ css').click();
  await page.locator('.path', { hasText: 'css' }).waitFor();
  await button('site.css').waitFor();
  assert.deepEqual(api.calls('POST', '/api/projects/' + PROJECT + '/files').at(-1).body, { path: 'css' });
  await button('← Parent folder').click();
  await button('index.html').click();
  const editor = page.getByLabel('index.html', { exact: true });
  assert.equal(await editor.inputValue(), '<h1>Hello</h1>');
  await editor.fill('<h1>Hello again</h1>');
  await button('Save file').click();
  await page.getByLabel('index.html', { exact: true }).waitFor({ state: 'detached' });
  assert.deepEqual(api.calls('POST', '/api/projects/' + PROJECT + '/write').at(-1).body,
    { path: 'index.html', content: '<h1>Hello again</h1>' });

  await button('logo.png').click();
  await page.getByText('This is a binary file.').waitFor();

  for (const name of ['index.html', 'a/b']) {
    await page.getByLabel('New file name').fill(name);
    await button('Create file').click();
    await page.getByText('Choose a new file name in this folder.').waitFor();
  }
  assert.equal(api.calls('POST', '/api/projects/' + PROJECT + '/create-file').length, 0);
  await page.getByLabel('New file name').fill('about.html');
  await button('Create file').click();
  await button('about.html').waitFor();
  assert.deepEqual(api.calls('POST', '/api/projects/' + PROJECT + '/create-file')[0].body, { path: 'about.html' });
  assertEveryCallIsJson();
});

test('the machine view on a Linux host says there is no runtime instead of offering the form', async () => {
  await start({ runtime: 'new', config: null, machine: Object.assign(defaultMachine(), { os: 'linux', data: '/var/lib/corvantis' }) });
  await signIn(page, api, 'pat');
  await heading('Configure this machine').waitFor();
  await page.getByText('Projects cannot run on this Linux machine').waitFor();
  await page.getByText('provisions its workload runtime on macOS and Windows only').waitFor();
  assert.equal(await button('Install runtime').count(), 0);
  assert.equal(await page.locator('main form').count(), 0);
  await screenshot(page, 'machine-linux');
});

test('a host report without its memory still lets the machine be set up', async () => {
  await start({
    runtime: 'new', config: null, installPolls: 2,
    machine: Object.assign(defaultMachine(), { memory: 0, recommendedMemory: 1024 }),
  });
  await signIn(page, api, 'pat');
  await heading('Configure this machine').waitFor();
  const budget = page.getByLabel('Project memory budget (MiB)');
  assert.equal(await budget.inputValue(), '1024');
  assert.equal(await budget.evaluate((node) => node.checkValidity()), true);
  await page.locator('.figure', { hasText: 'Memory' }).getByText('Unknown').waitFor();
  await screenshot(page, 'machine-setup');
  await button('Install runtime').click();
  await heading('Your machine is ready').waitFor();
  assert.deepEqual(api.calls('POST', '/api/install')[0].body,
    { mode: 'desktop', memory: 1024, disk: 24, location: '/Users/pat/.corvantis-local' });
  await screenshot(page, 'ready');
  await button('Create your first project').click();
  await heading('Create a project').waitFor();
});

test('the machine view in each runtime state', async () => {
  const cases = [
    { runtime: 'installing', step: 'Downloading the VM runtime', title: 'Installing the runtime', text: 'Downloading the VM runtime', form: false },
    { runtime: 'installing', step: null, title: 'Installing the runtime', text: 'Preparing the runtime…', form: false },
    { runtime: 'restart', step: null, title: 'Configure this machine', text: 'Corvantis will resume after Windows enables WSL2.', submit: 'Install runtime' },
    { runtime: 'error', step: 'limactl failed: disk full', title: 'Configure this machine', text: 'limactl failed: disk full', submit: 'Resume installation' },
    { runtime: 'error', step: null, title: 'Configure this machine', text: 'Check the installation log.', submit: 'Resume installation' },
    { runtime: 'ready', step: null, title: 'Machine settings', text: 'Runs in a private Linux VM.', submit: 'Save startup setting' },
  ];
  await start();
  await signIn(page, api, 'pat');
  for (const c of cases) {
    Object.assign(api.scenario, { runtime: c.runtime, step: c.step, installPolls: 0 });
    await page.reload();
    // Only a new, installing or restarting runtime opens the machine page by itself.
    if (c.runtime === 'ready' || c.runtime === 'error') {
      await heading('Projects').waitFor();
      await button('Machine').click();
    }
    await heading(c.title).waitFor();
    await page.getByText(c.text, { exact: true }).waitFor();
    if (c.submit) {
      await button(c.submit).waitFor();
      // A stored configuration fixes everything but the start mode.
      assert.equal(await page.getByLabel('Project memory budget (MiB)').getAttribute('readonly'), '');
    } else {
      assert.equal(await page.locator('main form').count(), 0);
    }
  }
  // The progress view polls the overview.
  Object.assign(api.scenario, { runtime: 'installing', step: 'Step one' });
  await page.reload();
  await page.getByText('Step one').waitFor();
  api.scenario.step = 'Step two';
  await page.getByText('Step two').waitFor({ timeout: 5000 });
  await screenshot(page, 'machine-installing');
});

test('a reply that is not JSON shows the controller message', async () => {
  await start({ replies: { 'GET /api/projects': { status: 502, body: '<html>Bad gateway</html>', type: 'text/html' } } });
  await signIn(page, api, 'pat');
  await heading('Couldn’t open this view').waitFor();
  await page.getByText('The local controller could not complete this request.').waitFor();
  delete api.scenario.replies['GET /api/projects'];
  await button('Try again').click();
  await heading('Projects').waitFor();
});

test('a session that ends drops the token and shows the sign-in', async () => {
  await start(withProject());
  await signIn(page, api, 'pat');
  await heading('Projects').waitFor();
  api.sessions.clear();
  await page.getByText('Portfolio').click();
  await heading('Sign in to Corvantis').waitFor();
  assert.equal(await storage('access'), null);
});

test('create a project from the template form', async () => {
  const template = Object.assign(staticSite(), {
    fields: [
      { key: 'TITLE', label: 'Site title', type: 'text', defaultValue: 'My site', required: true, help: 'Shown in the tab.' },
      { key: 'HTTPS', label: 'Force HTTPS', type: 'checkbox', defaultValue: 'on' },
      { key: 'THEME', label: 'Theme', type: 'select', options: [{ value: 'dark', label: 'Dark' }, { value: 'light', label: 'Light' }], defaultValue: 'light' },
      { key: 'EMPTY', label: 'Region', type: 'select', options: [] },
    ],
  });
  await start({ catalog: [template, Object.assign(staticSite(), { key: 'other', name: 'Game server', category: 'Game servers' })] });
  await signIn(page, api, 'pat');
  await page.getByText('You haven’t created a project yet.').waitFor();
  await button('New project').click();
  await heading('Create a project').waitFor();
  await page.getByLabel('Find a template').fill('WEB &');
  await page.getByText('Web & apps · 256 MiB').waitFor();
  assert.equal(await page.getByText('Game server', { exact: true }).count(), 0);
  await screenshot(page, 'catalog');
  await page.getByText('Static website').click();
  await heading('Static website').waitFor();
  await page.getByText('0.5 cores').waitFor();

  // The picker: opens on click, arrows wrap around, Escape keeps the value.
  const theme = page.getByLabel('Theme');
  assert.match(await theme.textContent(), /^Light/);
  await theme.click();
  await page.getByRole('listbox').waitFor();
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Escape');
  assert.match(await theme.textContent(), /^Light/);
  await theme.click();
  await page.keyboard.press('ArrowDown'); // wraps to Dark
  await page.keyboard.press('Enter');
  assert.match(await theme.textContent(), /^Dark/);
  assert.equal(await page.getByRole('listbox').count(), 0);
  await page.getByLabel('Region').click();
  await page.getByRole('option', { name: 'None available' }).waitFor();
  await page.keyboard.press('Escape');
  assert.match(await page.getByLabel('Region').textContent(), /^None available/);
  await screenshot(page, 'template-form');

  await page.getByLabel('Project name').fill('Landing');
  await button('Create project').click();
  await heading('Landing').waitFor();
  assert.deepEqual(api.calls('POST', '/api/projects')[0].body, {
    name: 'Landing', key: 'static-site', storage: 3,
    values: { TITLE: 'My site', HTTPS: 'true', THEME: 'dark', EMPTY: '' },
  });
});

test('the confirmation dialog: focus, Tab, Escape, inert page and deletion', async () => {
  await start(withProject());
  await signIn(page, api, 'pat');
  await page.getByText('Portfolio').click();
  const remove = button('Delete project');
  await remove.click();
  const dialog = page.getByRole('dialog', { name: 'Delete Portfolio?' });
  await dialog.waitFor();
  await dialog.getByText('Its containers, files, backups and network rules will be removed.').waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Cancel');
  assert.equal(await page.evaluate(() => document.getElementById('shell').inert), true);
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Delete project');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Cancel');
  await screenshot(page, 'dialog');
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Delete project');
  assert.equal(await page.evaluate(() => document.getElementById('shell').inert), false);

  await remove.click();
  await page.mouse.click(5, 5); // outside the dialog
  await dialog.waitFor({ state: 'detached' });
  assert.equal(api.calls('POST', '/api/projects/' + PROJECT + '/delete').length, 0);

  await remove.click();
  await dialog.getByRole('button', { name: 'Delete project' }).click();
  await page.getByText('You haven’t created a project yet.').waitFor();
  assert.equal(api.calls('POST', '/api/projects/' + PROJECT + '/delete').length, 1);
});

test('overview actions and backups', async () => {
  const scenario = withProject();
  scenario.backups = { [PROJECT]: [{ id: 'b1', created: 1767225600, size: 1025 }] };
  await start(scenario);
  await signIn(page, api, 'pat');
  await page.getByText('Portfolio').click();
  await button('Stop').click();
  await button('Start').waitFor();
  assert.equal(await page.locator('.status-row .badge').textContent(), 'Stopped');
  await button('Start').click();
  await button('Restart').waitFor();

  await page.getByRole('tab', { name: 'Backups' }).click();
  await page.getByText('Stop the project before taking or restoring a backup.').waitFor();
  await page.getByText('2 KiB').waitFor();
  await button('Restore').click();
  await page.getByRole('dialog', { name: 'Restore this backup?' }).getByText('The saved volume will replace the project\'s current files.').waitFor();
  await page.getByRole('dialog').getByRole('button', { name: 'Restore' }).click();
  await page.getByRole('dialog').waitFor({ state: 'detached' });
  assert.deepEqual(api.calls('POST', '/api/projects/' + PROJECT + '/restore')[0].body, { backup: 'b1' });
  await button('Create backup').click();
  await page.getByText('20 KiB').waitFor();
  await screenshot(page, 'backups');
  await button('Remove').first().click();
  await page.getByRole('dialog', { name: 'Remove backup?' }).getByRole('button', { name: 'Remove' }).click();
  await page.getByRole('dialog').waitFor({ state: 'detached' });
  assert.equal(api.calls('POST', '/api/projects/' + PROJECT + '/remove-backup').length, 1);

  // A failing action becomes a notice with Dismiss.
  api.scenario.replies['POST /api/projects/' + PROJECT + '/backup'] = {
    status: 400, body: JSON.stringify({ error: 'Backup storage is full.' }), type: 'application/json',
  };
  await button('Create backup').click();
  await page.locator('#feedback').getByText('Backup storage is full.').waitFor();
  await page.locator('#feedback').getByRole('button', { name: 'Dismiss' }).click();
  assert.equal(await page.locator('#feedback .notice').count(), 0);
  assertEveryCallIsJson();
});

test('logs: the token goes first, output is appended, the end is noted', async () => {
  await start(withProject({}, { logs: ['line one\n', 'line two\n'] }));
  const token = await signIn(page, api, 'pat');
  await page.getByText('Portfolio').click();
  await page.getByRole('tab', { name: 'Logs' }).click();
  const logs = page.locator('pre.logs');
  await logs.getByText('line two').waitFor();
  const stream = api.streams.find((s) => s.scope === 'logs');
  assert.equal(stream.first, token);
  assert.equal(stream.project, PROJECT);
  stream.socket.destroy();
  await logs.getByText('Connection closed.').waitFor();
  assert.equal(await logs.textContent(), 'line one\nline two\n\nConnection closed.\n');
});

test('console: xterm.js under the policy, typed input, and resizes on a narrow window', async () => {
  await start(withProject());
  const token = await signIn(page, api, 'pat');
  await page.getByText('Portfolio').click();
  await page.getByRole('tab', { name: 'Console' }).click();
  await page.locator('.xterm-rows', { hasText: 'fake shell ready' }).waitFor();
  const stream = api.streams.find((s) => s.scope === 'terminal');
  assert.equal(stream.first, token);
  await page.keyboard.type('ls');
  await page.keyboard.press('Enter');
  await page.locator('.xterm-rows', { hasText: 'ok' }).waitFor();
  const inputs = stream.messages.map((m) => JSON.parse(m)).filter((m) => m.t === 'input').map((m) => m.d).join('');
  assert.equal(inputs, 'ls\r');
  await screenshot(page, 'console');

  const resizes = () => stream.messages.map((m) => JSON.parse(m)).filter((m) => m.t === 'resize');
  const width = () => page.locator('.console-screen').evaluate((node) => node.getBoundingClientRect().width);
  assert.ok(resizes().length >= 1);
  assert.deepEqual(resizes().at(-1), { t: 'resize', cols: Math.min(220, Math.floor((await width()) / 8) - 2), rows: 22 });

  await page.setViewportSize({ width: 480, height: 800 });
  await page.waitForFunction((n) => true, resizes().length);
  const expected = Math.floor((await width()) / 8) - 2;
  await waitFor(() => resizes().at(-1).cols === expected);
  assert.ok(expected >= 20 && expected < 80);

  await page.setViewportSize({ width: 150, height: 800 });
  await waitFor(() => resizes().at(-1).cols === 20);
  assert.equal(resizes().at(-1).rows, 22);

  // The end of the shell is noted on a line of its own.
  stream.socket.destroy();
  await page.locator('.xterm-rows > div', { hasText: /^Connection closed\.\s*$/ }).waitFor();

  // Leaving the view closes the socket.
  await page.getByRole('tab', { name: 'Overview' }).click();
  await page.getByRole('tab', { name: 'Console' }).click();
  await page.locator('.xterm-rows', { hasText: 'fake shell ready' }).waitFor();
  const second = api.streams.filter((s) => s.scope === 'terminal').at(-1);
  assert.notEqual(second, stream);
  await button('← Projects').click();
  await waitFor(() => second.socket.destroyed || second.socket.readableEnded);
});

async function waitFor(check, timeout = 5000) {
  const end = Date.now() + timeout;
  while (!check()) {
    if (Date.now() > end) throw new Error('condition not met in time');
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}
