'use strict';
// The Corvantis Local dashboard. One script draws every view into the page and
// talks only to the service's JSON API on this origin. It must run under the
// service's content security policy: no inline script or handlers, no eval,
// and every text that comes from outside is inserted as text, never as markup.
(function () {
  const NOT_JSON = 'The local controller could not complete this request.';
  const TERMINAL_ROWS = 22;
  const LOG_LIMIT = 65536;
  const POLL_INSTALL_MS = 1500;
  const CLOSED_NOTE = '\nConnection closed.\n';

  // ---------------------------------------------------------------- storage

  // Session storage may be unavailable (privacy modes); the dashboard then
  // works for the life of the page only.
  const session = {
    get(key) {
      try { return sessionStorage.getItem(key) || ''; } catch (_) { return ''; }
    },
    set(key, value) {
      try { sessionStorage.setItem(key, value); } catch (_) { /* memory only */ }
    },
    remove(key) {
      try { sessionStorage.removeItem(key); } catch (_) { /* memory only */ }
    },
    clear() {
      try { sessionStorage.clear(); } catch (_) { /* memory only */ }
    },
  };

  const state = {
    token: '',
    setup: '',
    invite: '',
    info: null,
    page: 'Projects',
    project: null,
    tab: 'Overview',
    creating: null, // null, 'catalog', or the chosen catalog entry
    files: { path: '', open: null },
    finished: false,
    access: 'direct',     // the network page's method: 'direct' or 'proxy'
    proxyRefreshed: 0,    // when the page last asked for the account connection
    proxyFollowed: false, // a link to the account service was followed
    proxyOffline: false,  // the page's last refresh of the account connection failed
    proxyPaired: false,   // the service last showed an account connection
    renders: 0,
    cleanups: [],
    mounted: [],
  };

  // --------------------------------------------------------------- elements

  const $ = (id) => document.getElementById(id);
  let uid = 0;
  const nextId = (prefix) => prefix + '-' + (++uid);

  // Builds an element. Strings among the children become text nodes, so a
  // caller can pass outside data without thinking about markup.
  function el(tag, props, ...children) {
    const node = document.createElement(tag);
    if (props) {
      for (const [key, value] of Object.entries(props)) {
        if (value === undefined || value === null || value === false) continue;
        if (key === 'class') node.className = value;
        else if (key === 'value' || key === 'checked') node[key] = value;
        else if (key.startsWith('on') && typeof value === 'function') {
          node.addEventListener(key.slice(2), value);
        } else node.setAttribute(key, value === true ? '' : String(value));
      }
    }
    put(node, children);
    return node;
  }

  function put(node, children) {
    for (const child of children.flat(Infinity)) {
      if (child === undefined || child === null || child === false) continue;
      node.appendChild(child instanceof Node ? child : document.createTextNode(String(child)));
    }
    return node;
  }

  function errorText(err) {
    if (err && typeof err.message === 'string' && err.message) return err.message;
    return 'Request failed.';
  }

  // ---------------------------------------------------------------- the API

  async function api(path, body) {
    const headers = { 'Content-Type': 'application/json' };
    const heldToken = state.token;
    if (heldToken) headers.Authorization = 'Bearer ' + heldToken;
    const init = { method: body === undefined ? 'GET' : 'POST', headers, cache: 'no-store' };
    if (body !== undefined) init.body = JSON.stringify(body);
    let response;
    try {
      response = await fetch('/api/' + path, init);
    } catch (_) {
      throw new Error(NOT_JSON);
    }
    let data;
    let parsed = true;
    try {
      data = await response.json();
    } catch (_) {
      data = { error: NOT_JSON };
      parsed = false;
    }
    if (!response.ok) {
      if (response.status === 401 && heldToken && state.token === heldToken) {
        forgetToken();
        render();
      }
      const message = data && typeof data.error === 'string' && data.error ? data.error : 'Request failed.';
      throw new Error(message);
    }
    if (!parsed) throw new Error(NOT_JSON);
    return data;
  }

  function forgetToken() {
    state.token = '';
    session.remove('access');
  }

  const projectCall = (id, action, body) =>
    api('projects/' + encodeURIComponent(id) + '/' + action, body || {});

  // --------------------------------------------------------- render cycle

  const isCurrent = (view) => view === state.renders;

  function addCleanup(fn) {
    state.cleanups.push(fn);
  }

  // Runs once the current view is in the page (a terminal must measure itself).
  function whenShown(fn) {
    state.mounted.push(fn);
  }

  function runCleanups() {
    state.mounted = [];
    const list = state.cleanups;
    state.cleanups = [];
    for (const fn of list) {
      try { fn(); } catch (_) { /* a view's leftovers never block the next view */ }
    }
  }

  // Draws a view into the main area unless a newer render has begun.
  function show(view, nodes, options) {
    if (!isCurrent(view)) return false;
    const main = $('main');
    main.className = options && options.narrow ? 'main narrow' : 'main';
    main.replaceChildren();
    put(main, [nodes]);
    const mounted = state.mounted;
    state.mounted = [];
    for (const fn of mounted) fn();
    return true;
  }

  async function render() {
    const view = ++state.renders;
    runCleanups();
    closeDialog();
    try {
      const info = await api('overview');
      if (!isCurrent(view)) return;
      state.info = info && typeof info === 'object' ? info : {};
      drawChrome();
      const user = state.info.user;
      if (!user) {
        drawSignIn(view);
        return;
      }
      const owner = user.owner === true;
      if (!owner) state.page = 'Projects';
      const runtime = state.info.runtime;
      if (owner && (runtime === 'new' || runtime === 'installing' || runtime === 'restart') &&
          state.page === 'Projects') {
        state.page = 'Machine';
        drawNav();
      }
      if (owner && state.finished && runtime === 'ready') {
        drawReady(view);
        return;
      }
      await PAGES[state.page](view);
    } catch (err) {
      if (!isCurrent(view)) return;
      show(view, [
        el('section', { class: 'panel failure' },
          el('h1', null, 'Couldn’t open this view'),
          el('p', { class: 'error-text' }, errorText(err)),
          el('div', { class: 'actions' }, el('button', { type: 'button', class: 'primary', onclick: () => render() }, 'Try again'))),
      ]);
    }
  }

  // ------------------------------------------------------------ the chrome

  function drawChrome() {
    drawAccount();
    drawNav();
  }

  function drawAccount() {
    const area = $('account');
    area.replaceChildren();
    const user = state.info && state.info.user;
    if (!user) return;
    area.appendChild(actionButton(String(user.name) + ' · Sign out', signOut, 'ghost account-button'));
  }

  async function signOut() {
    try {
      await api('logout', {});
    } catch (_) {
      // The local session ends whatever the service says.
    }
    // An invitation opened in this tab while signed in waits for the sign-out
    // (joining needs no session), so it outlives the rest of the storage.
    const invite = state.invite;
    state.token = '';
    session.clear();
    if (invite) session.set('invite', invite);
    location.reload();
  }

  function sections() {
    const user = state.info && state.info.user;
    if (!user) return [];
    return user.owner === true ? ['Projects', 'Machine', 'People', 'Network access'] : ['Projects'];
  }

  function drawNav() {
    const nav = $('nav');
    nav.replaceChildren();
    const list = sections();
    nav.hidden = list.length === 0;
    for (const name of list) {
      nav.appendChild(el('button', {
        type: 'button',
        class: name === state.page ? 'nav-item current' : 'nav-item',
        'aria-current': name === state.page ? 'page' : null,
        onclick: () => openPage(name),
      }, name));
    }
  }

  function openPage(name) {
    clearNotices();
    state.page = name;
    state.project = null;
    state.tab = 'Overview';
    state.creating = null;
    state.files = { path: '', open: null };
    render();
  }

  function progress(current) {
    const steps = ['Owner', 'Machine', 'Install', 'Access'];
    const at = steps.indexOf(current);
    return el('ol', { class: 'progress', 'aria-label': 'Setup progress' },
      steps.map((name, i) => el('li', {
        class: i < at ? 'done' : i === at ? 'current' : '',
        'aria-current': i === at ? 'step' : null,
      }, el('span', { class: 'progress-dot', 'aria-hidden': 'true' }, String(i + 1)), el('span', null, name))));
  }

  function heading(title, lead, extra) {
    return el('div', { class: 'heading' },
      el('div', { class: 'heading-text' }, el('h1', null, title), lead ? el('p', { class: 'lead' }, lead) : null),
      extra ? el('div', { class: 'heading-extra' }, extra) : null);
  }

  function panel(title, ...children) {
    return el('section', { class: 'panel' }, title ? el('h2', null, title) : null, children);
  }

  function figures(items) {
    return el('dl', { class: 'figures' },
      items.map(([label, value]) => el('div', { class: 'figure' }, el('dt', null, label), el('dd', null, value))));
  }

  // ---------------------------------------------------------------- sign-in

  function drawSignIn(view) {
    const info = state.info;
    const claimed = info.claimed === true;
    const joining = Boolean(state.invite) && !state.token;
    const creating = !claimed || joining;
    const title = joining ? 'Accept your invitation' : creating ? 'Create your owner account' : 'Sign in to Corvantis';
    const lead = creating ? 'Your username and password are stored on this machine.'
      : 'Use the account you created on this installation.';
    const nodes = [];
    if (!claimed) nodes.push(progress('Owner'));
    nodes.push(heading(title, lead));
    if (!claimed && !state.setup) {
      nodes.push(panel('Open your private setup link',
        el('p', null, 'Open the Corvantis launcher on this machine, or run ', el('code', null, 'corvantis link'), ' in its terminal.')));
      show(view, nodes, { narrow: true });
      return;
    }
    const username = el('input', { type: 'text', name: 'username', autocomplete: 'username', required: true, autocapitalize: 'none', spellcheck: 'false' });
    const password = el('input', {
      type: 'password', name: 'password', required: true,
      autocomplete: creating ? 'new-password' : 'current-password',
      minlength: creating ? '12' : null,
    });
    const confirm = creating ? el('input', { type: 'password', name: 'confirm', required: true, autocomplete: 'new-password', minlength: '12' }) : null;
    const children = [
      field('Username', username),
      field('Password', password, creating ? 'Use at least 12 characters.' : null),
      confirm ? field('Confirm password', confirm) : null,
    ];
    nodes.push(el('section', { class: 'panel' }, form(creating ? 'Create account' : 'Sign in', children, async () => {
      if (confirm && password.value !== confirm.value) throw new Error('The passwords differ.');
      const token = joining ? state.invite : state.setup;
      const reply = await api(creating ? 'account' : 'login', {
        username: username.value, password: password.value, token: token || '',
      });
      if (!reply || typeof reply.token !== 'string') throw new Error(NOT_JSON);
      state.token = reply.token;
      session.set('access', reply.token);
      state.invite = '';
      state.setup = '';
      session.remove('invite');
      session.remove('setup');
      await render();
    })));
    if (show(view, nodes, { narrow: true })) username.focus();
  }

  // ---------------------------------------------------------------- machine

  function storedConfig(config) {
    if (!config || typeof config !== 'object') return null;
    const { mode, memory, disk, location } = config;
    if (typeof mode !== 'string' || typeof location !== 'string') return null;
    if (!Number.isInteger(memory) || !Number.isInteger(disk)) return null;
    return { mode, memory, disk, location };
  }

  // The host's total memory in MiB, or 0 when the report could not tell.
  // An unknown figure limits the budget to the smallest one the service
  // accepts, as the install request does.
  function knownMemory(machine) {
    const memory = machine.memory;
    return Number.isInteger(memory) && memory > 0 ? memory : 0;
  }

  async function drawMachine(view) {
    const info = state.info;
    const machine = info.machine && typeof info.machine === 'object' ? info.machine : {};
    const runtime = info.runtime;
    const step = typeof info.step === 'string' && info.step ? info.step : '';
    const config = storedConfig(info.config);
    const firstSetup = runtime !== 'ready';
    const installing = runtime === 'installing';
    const linux = machine.os === 'linux';
    const memory = knownMemory(machine);

    const nodes = [];
    if (firstSetup) nodes.push(progress(installing ? 'Install' : 'Machine'));
    nodes.push(heading(
      installing ? 'Installing the runtime' : firstSetup ? 'Configure this machine' : 'Machine settings',
      installing ? 'You can close this tab. Corvantis keeps working and saves its progress.'
        : 'Set aside memory and disk space for projects on this computer.'));
    nodes.push(figures([
      ['Memory', memory ? Math.round(memory / 1024) + ' GiB' : 'Unknown'],
      ['Free disk', String(machine.diskFree) + ' GiB'],
      ['Processor', String(machine.arch) + ' · ' + String(machine.cores) + ' cores'],
    ]));

    if (installing) {
      nodes.push(panel('Installation progress',
        el('p', { class: 'step' }, el('span', { class: 'spinner', 'aria-hidden': 'true' }), step || 'Preparing the runtime…')));
      if (show(view, nodes, { narrow: firstSetup })) {
        const timer = setTimeout(() => { if (isCurrent(view)) render(); }, POLL_INSTALL_MS);
        addCleanup(() => clearTimeout(timer));
      }
      return;
    }
    if (runtime === 'restart') {
      nodes.push(panel('Restart Windows', el('p', null, 'Corvantis will resume after Windows enables WSL2.')));
    } else if (runtime === 'error') {
      nodes.push(el('section', { class: 'panel attention' }, el('h2', null, 'Installation needs attention'),
        el('pre', { class: 'output' }, step || 'Check the installation log.')));
    }

    const lines = [
      el('p', null, 'Controller data · ', el('code', null, String(machine.data))),
      el('p', null, 'Runtime download · ' + String(machine.download)),
    ];

    if (linux) {
      // This build has no workload runtime for Linux hosts: a form would only
      // lead to an installation that fails.
      nodes.push(el('section', { class: 'panel attention' },
        el('h2', null, 'Projects cannot run on this Linux machine'),
        el('p', null, 'This build of Corvantis provisions its workload runtime on macOS and Windows only. Accounts and sign-in work here, but there is no runtime to install for projects.')));
      nodes.push(el('div', { class: 'info-lines' }, lines[0]));
      show(view, nodes, { narrow: firstSetup });
      return;
    }

    const modeDefault = config ? config.mode : machine.headless === true ? 'server' : 'desktop';
    const mode = radios('mode', [['desktop', 'When I sign in'], ['server', 'When the machine starts']], modeDefault);
    const location = el('input', {
      type: 'text', name: 'location', required: true, spellcheck: 'false',
      value: config ? config.location : String(machine.storageBase || ''),
      readonly: config ? true : null,
    });
    const memoryMax = Math.max(1024, Math.min(65536, memory || 1024));
    const recommended = Number.isInteger(machine.recommendedMemory) ? machine.recommendedMemory : 1024;
    const budget = el('input', {
      type: 'number', name: 'memory', required: true, min: '1024', max: String(memoryMax), step: '1',
      value: String(config ? config.memory : Math.min(memoryMax, Math.max(1024, recommended))),
      readonly: config ? true : null,
    });
    const disk = el('input', {
      type: 'number', name: 'disk', required: true, min: '10', max: '500', step: '1',
      value: String(config ? config.disk : 24),
      readonly: config ? true : null,
    });
    lines.push(el('p', null, machine.os === 'macos' ? 'Runs in a private Linux VM.'
      : 'Uses a dedicated WSL2 distribution. Windows may ask you to restart.'));

    const submit = runtime === 'ready' ? 'Save startup setting' : runtime === 'error' ? 'Resume installation' : 'Install runtime';
    nodes.push(el('section', { class: 'panel' }, form(submit, [
      fieldset('When to start', mode.node),
      field('Storage location', location, 'Corvantis creates a private runtime folder here.'),
      el('div', { class: 'field-row' },
        field('Project memory budget (MiB)', budget),
        field('Workload disk (GiB)', disk, 'Space is used as projects grow.')),
      el('div', { class: 'info-lines' }, lines),
    ], async () => {
      const body = config
        ? { mode: mode.value(), memory: config.memory, disk: config.disk, location: config.location }
        : { mode: mode.value(), memory: Number(budget.value), disk: Number(disk.value), location: location.value.trim() };
      await api('install', body);
      if (firstSetup) state.finished = true;
      await render();
    })));
    show(view, nodes, { narrow: firstSetup });
  }

  // ---------------------------------------------------------------- ready

  function drawReady(view) {
    const go = (page, creating) => () => {
      state.finished = false;
      state.page = page;
      state.project = null;
      state.tab = 'Overview';
      state.creating = creating ? 'catalog' : null;
      state.files = { path: '', open: null };
      render();
    };
    show(view, [
      progress('Access'),
      heading('Your machine is ready',
        'Projects start with local access. You can invite another user or publish a service whenever you need to.'),
      el('section', { class: 'panel ready' },
        el('div', { class: 'actions' },
          el('button', { type: 'button', class: 'primary', onclick: go('Projects', true) }, 'Create your first project'),
          el('button', { type: 'button', onclick: go('People') }, 'Invite a user'),
          el('button', { type: 'button', onclick: go('Network access') }, 'Configure network access'))),
    ], { narrow: true });
  }

  // --------------------------------------------------------------- projects

  async function drawProjects(view) {
    const list = await api('projects');
    if (!isCurrent(view)) return;
    const projects = Array.isArray(list) ? list : [];
    if (state.project) {
      const project = projects.find((p) => p && p.id === state.project);
      if (project) return drawProject(view, project);
      state.project = null;
      state.tab = 'Overview';
    }
    if (state.creating === 'catalog') return drawCatalog(view);
    if (state.creating) return drawTemplate(view, state.creating);

    const info = state.info;
    const owner = info.user.owner === true;
    const ready = info.runtime === 'ready';
    const nodes = [heading('Projects', 'Manage the services running on this machine.',
      el('button', {
        type: 'button', class: 'primary', disabled: ready ? null : true,
        onclick: () => { state.creating = 'catalog'; render(); },
      }, 'New project'))];
    if (!ready) {
      nodes.push(el('section', { class: 'panel attention' }, el('h2', null, 'Workload engine offline'),
        el('p', null, owner ? 'Open Machine to finish setting up the runtime.'
          : 'Ask the owner to finish installing the workload engine.')));
      show(view, nodes);
      return;
    }
    const entries = projects.filter((p) => p && typeof p === 'object').map((p) => {
      const name = String(p.name || '');
      return el('li', null, el('button', {
        type: 'button', class: 'project-entry',
        onclick: () => { state.project = p.id; state.tab = 'Overview'; state.files = { path: '', open: null }; render(); },
      },
      el('span', { class: 'avatar', 'aria-hidden': 'true' }, name.charAt(0).toUpperCase()),
      el('span', { class: 'entry-text' },
        el('span', { class: 'entry-name' }, name),
        el('span', { class: 'entry-sub' }, String(p.preset) + ' · ' + String(p.memory) + ' MiB')),
      badge(String(p.status)),
      el('span', { class: 'arrow', 'aria-hidden': 'true' }, '→')));
    });
    nodes.push(panel('Your projects', entries.length
      ? el('ul', { class: 'entries' }, entries)
      : el('p', { class: 'muted' }, 'You haven’t created a project yet.')));
    show(view, nodes);
  }

  function badge(status) {
    const kind = /^(running|ready)$/i.test(status) ? 'good'
      : /^(error)$/i.test(status) ? 'bad'
        : /^(creating|starting)$/i.test(status) ? 'busy' : 'idle';
    return el('span', { class: 'badge ' + kind }, status);
  }

  function backButton(label, action) {
    return el('button', { type: 'button', class: 'back', onclick: action }, label);
  }

  async function drawCatalog(view) {
    const reply = await api('catalog');
    if (!isCurrent(view)) return;
    const templates = (Array.isArray(reply) ? reply : []).filter((t) => t && typeof t === 'object');
    const search = el('input', { type: 'search', name: 'search', autocomplete: 'off' });
    const grid = el('ul', { class: 'tiles' });
    const empty = el('p', { class: 'muted', hidden: true }, 'No template matches this search.');
    const draw = () => {
      const needle = search.value.toLowerCase();
      grid.replaceChildren();
      let shown = 0;
      for (const t of templates) {
        const haystack = (String(t.name) + ' ' + String(t.category)).toLowerCase();
        if (!haystack.includes(needle)) continue;
        shown += 1;
        grid.appendChild(el('li', null, el('button', {
          type: 'button', class: 'tile',
          onclick: () => { state.creating = t; render(); },
        }, el('span', { class: 'tile-name' }, String(t.name)),
        el('span', { class: 'tile-sub' }, String(t.category) + ' · ' + String(t.memLimitMb) + ' MiB'))));
      }
      empty.hidden = shown > 0;
    };
    search.addEventListener('input', draw);
    draw();
    if (show(view, [
      backButton('← Projects', () => { state.creating = null; render(); }),
      heading('Create a project', 'Choose a template to see its settings and resource requirements.'),
      el('div', { class: 'search' }, field('Find a template', search)),
      grid, empty,
    ])) search.focus();
  }

  function drawTemplate(view, template) {
    const name = el('input', { type: 'text', name: 'name', required: true, maxlength: '64', value: String(template.name || '') });
    const storage = el('input', { type: 'number', name: 'storage', required: true, min: '1', max: '500', step: '1', value: '3' });
    const readers = [];
    const controls = [];
    for (const f of Array.isArray(template.fields) ? template.fields : []) {
      if (!f || typeof f !== 'object' || typeof f.key !== 'string') continue;
      const label = String(f.label || f.key);
      const help = typeof f.help === 'string' && f.help ? f.help : null;
      const defaultValue = f.defaultValue === undefined || f.defaultValue === null ? '' : String(f.defaultValue);
      const options = Array.isArray(f.options) ? f.options.filter((o) => o && typeof o === 'object') : null;
      if (f.type === 'checkbox') {
        const box = el('input', { type: 'checkbox', checked: defaultValue === 'on' || defaultValue === 'true' });
        readers.push([f.key, () => (box.checked ? 'true' : 'false')]);
        controls.push(checkboxField(label, box, help));
      } else if (options && (options.length > 0 || f.type === 'select')) {
        const choices = options.map((o) => ({ value: String(o.value), label: String(o.label === undefined ? o.value : o.label) }));
        const initial = choices.some((c) => c.value === defaultValue) ? defaultValue : choices.length ? choices[0].value : '';
        const pick = picker(choices, initial);
        readers.push([f.key, () => pick.value()]);
        controls.push(field(label, pick.button, help, pick.node));
      } else {
        const kind = f.type === 'password' || f.type === 'number' ? f.type : f.type === 'textarea' ? 'textarea' : 'text';
        const attrs = {
          name: f.key, required: f.required === true ? true : null,
          placeholder: typeof f.placeholder === 'string' && f.placeholder ? f.placeholder : null,
          value: defaultValue,
        };
        const input = kind === 'textarea' ? el('textarea', Object.assign({ rows: '4' }, attrs))
          : el('input', Object.assign({ type: kind, autocomplete: kind === 'password' ? 'new-password' : 'off' }, attrs));
        readers.push([f.key, () => input.value]);
        controls.push(field(label, input, help));
      }
    }
    const description = typeof template.description === 'string' ? template.description : '';
    show(view, [
      backButton('← Templates', () => { state.creating = 'catalog'; render(); }),
      heading(String(template.name || ''), description),
      el('section', { class: 'panel' }, form('Create project', [
        field('Project name', name),
        figures([
          ['Memory', String(template.memLimitMb) + ' MiB'],
          ['CPU limit', String(template.cpuLimit) + ' cores'],
        ]),
        field('Storage allowance (GiB)', storage),
        controls,
      ], async () => {
        const values = {};
        for (const [key, read] of readers) values[key] = String(read());
        const reply = await api('projects', {
          name: name.value, key: String(template.key), storage: Number(storage.value), values,
        });
        state.creating = null;
        if (reply && typeof reply.id === 'string') {
          state.project = reply.id;
          state.tab = 'Overview';
          state.files = { path: '', open: null };
        }
        await render();
      })),
    ]);
  }

  // --------------------------------------------------------- project detail

  const TABS = ['Overview', 'Files', 'Logs', 'Console', 'Backups'];

  async function drawProject(view, project) {
    const name = String(project.name || '');
    const tabs = el('div', { class: 'tabs', role: 'tablist', 'aria-label': 'Project views' },
      TABS.map((tab) => el('button', {
        type: 'button', role: 'tab', class: tab === state.tab ? 'tab current' : 'tab',
        'aria-selected': tab === state.tab ? 'true' : 'false',
        onclick: () => {
          if (tab === state.tab) return;
          state.tab = tab;
          state.files = { path: '', open: null };
          render();
        },
      }, tab)));
    tabs.addEventListener('keydown', (event) => {
      const at = TABS.indexOf(state.tab);
      let to = -1;
      if (event.key === 'ArrowRight') to = (at + 1) % TABS.length;
      else if (event.key === 'ArrowLeft') to = (at - 1 + TABS.length) % TABS.length;
      if (to < 0) return;
      event.preventDefault();
      state.tab = TABS[to];
      state.files = { path: '', open: null };
      render().then(() => {
        const current = document.querySelector('.tab.current');
        if (current) current.focus();
      });
    });
    const top = [
      backButton('← Projects', () => { state.project = null; state.tab = 'Overview'; render(); }),
      el('div', { class: 'heading' }, el('div', { class: 'heading-text' },
        el('h1', null, name),
        el('p', { class: 'lead' }, String(project.preset) + ' · ' + String(project.memory) + ' MiB memory · ' +
          String(project.storage) + ' GiB storage'))),
      tabs,
    ];
    const body = await TAB_VIEWS[state.tab](view, project);
    if (body) show(view, [top, el('div', { class: 'tab-body', role: 'tabpanel', 'aria-label': state.tab }, body)]);
  }

  async function overviewTab(view, project) {
    let st = null;
    try {
      st = await projectCall(project.id, 'state');
    } catch (_) {
      st = null; // the stored status still says something useful
    }
    if (!isCurrent(view)) return null;
    st = st && typeof st === 'object' ? st : {};
    const running = st.running === true;
    const status = running && st.ready === true ? 'Running' : running ? 'Starting'
      : st.exists === true ? 'Stopped' : String(project.status);
    const act = (label, action, cls) => actionButton(label, async () => {
      await projectCall(project.id, action);
      await render();
    }, cls);
    const buttons = project.status === 'error' ? [act('Retry', 'retry', 'primary')]
      : running ? [act('Stop', 'stop'), act('Restart', 'restart')] : [act('Start', 'start', 'primary')];

    const ports = (Array.isArray(project.ports) ? project.ports : []).filter((p) => p && typeof p === 'object');
    const onLoopback = location.hostname === '127.0.0.1';
    const portLines = ports.map((p) => {
      const address = '127.0.0.1:' + String(p.port);
      const target = p.http === true && onLoopback
        ? el('a', { href: 'http://' + address, target: '_blank', rel: 'noopener noreferrer', referrerpolicy: 'no-referrer' }, 'Open ' + address)
        : el('code', null, address);
      return el('li', null, el('span', { class: 'port' }, String(p.internal) + '/' + String(p.proto)), target);
    });

    const nodes = [el('section', { class: 'panel' },
      el('div', { class: 'status-row' }, badge(status), el('div', { class: 'actions' }, buttons)),
      portLines.length ? el('ul', { class: 'ports' }, portLines) : null)];

    const machine = state.info.machine;
    const tcp = ports.filter((p) => p.proto === 'tcp');
    if (machine && machine.headless === true && tcp.length) {
      const command = 'ssh -N' + tcp.map((p) => ' -L ' + p.port + ':127.0.0.1:' + p.port).join('') +
        ' ' + String(machine.sshDestination);
      nodes.push(panel(null,
        el('p', null, 'To open this project from your computer, start a second SSH tunnel using the same login as the dashboard.'),
        el('pre', { class: 'output command' }, command)));
    }
    if (typeof project.error === 'string' && project.error) {
      nodes.push(el('section', { class: 'panel attention' }, el('pre', { class: 'output' }, project.error)));
    }
    if (running) {
      const cpu = el('dd', null, '—');
      const memory = el('dd', null, '—');
      nodes.push(el('dl', { class: 'figures' },
        el('div', { class: 'figure' }, el('dt', null, 'CPU'), cpu),
        el('div', { class: 'figure' }, el('dt', null, 'Memory'), memory)));
      const stop = openStream(project.id, 'stats', (text) => {
        let sample;
        try { sample = JSON.parse(text); } catch (_) { return; }
        if (!sample || typeof sample !== 'object') return;
        if (typeof sample.cpu === 'number' && Number.isFinite(sample.cpu)) cpu.textContent = sample.cpu + '%';
        if (typeof sample.memUsed === 'number' && Number.isFinite(sample.memUsed)) {
          memory.textContent = Math.round(sample.memUsed / 1048576) + ' MiB';
        }
      });
      addCleanup(stop);
    }
    nodes.push(el('div', { class: 'danger-zone' }, el('button', {
      type: 'button', class: 'danger',
      onclick: () => confirmDialog({
        title: 'Delete ' + String(project.name) + '?',
        text: 'Its containers, files, backups and network rules will be removed.',
        accept: 'Delete project',
        danger: true,
        action: () => projectCall(project.id, 'delete'),
        done: () => { state.project = null; state.tab = 'Overview'; render(); },
      }),
    }, 'Delete project')));
    return nodes;
  }

  const joinPath = (dir, name) => (dir ? dir + '/' + name : name);

  async function filesTab(view, project) {
    const files = state.files;
    const listing = await projectCall(project.id, 'files', { path: files.path });
    let opened = null;
    let readFailure = '';
    if (files.open !== null) {
      try {
        opened = await projectCall(project.id, 'read', { path: files.open });
      } catch (err) {
        readFailure = errorText(err);
      }
    }
    if (!isCurrent(view)) return null;
    const entries = (listing && Array.isArray(listing.entries) ? listing.entries : [])
      .filter((e) => e && typeof e === 'object' && typeof e.name === 'string');
    const openFolder = (path) => { state.files = { path, open: null }; render(); };
    const items = entries.map((entry) => {
      const dir = entry.type === 'dir';
      const path = joinPath(files.path, entry.name);
      return el('li', null, el('button', {
        type: 'button', class: dir ? 'file-entry dir' : 'file-entry',
        'aria-current': files.open === path ? 'true' : null,
        onclick: () => {
          if (dir) openFolder(path);
          else {
            state.files = { path: files.path, open: path };
            render();
          }
        },
      }, dir ? '▸ ' + entry.name : entry.name));
    });
    const parent = files.path ? files.path.split('/').slice(0, -1).join('/') : null;
    const newName = el('input', { type: 'text', name: 'file', required: true, autocomplete: 'off', spellcheck: 'false' });
    const nodes = [el('section', { class: 'panel' },
      el('div', { class: 'panel-head' }, el('h2', null, 'Files'), el('code', { class: 'path' }, files.path || '/')),
      parent !== null ? backButton('← Parent folder', () => openFolder(parent)) : null,
      items.length ? el('ul', { class: 'file-list' }, items) : null,
      form('Create file', [field('New file name', newName)], async () => {
        const wanted = newName.value;
        if (wanted.includes('/') || entries.some((e) => e.name === wanted)) {
          throw new Error('Choose a new file name in this folder.');
        }
        await projectCall(project.id, 'create-file', { path: joinPath(files.path, wanted) });
        await render();
      }, 'inline'))];
    if (readFailure) {
      nodes.push(el('section', { class: 'panel attention' }, el('h2', null, files.open),
        el('p', { class: 'error-text' }, readFailure)));
    } else if (opened && typeof opened === 'object') {
      const path = files.open;
      if (opened.binary === true) {
        nodes.push(panel(null, el('p', { class: 'muted' }, 'This is a binary file.')));
      } else {
        const area = el('textarea', { class: 'editor', spellcheck: 'false', rows: '18', value: String(opened.content || '') });
        nodes.push(el('section', { class: 'panel' }, form('Save file', [field(path, area)], async () => {
          await projectCall(project.id, 'write', { path, content: area.value });
          state.files = { path: files.path, open: null };
          await render();
        })));
      }
    }
    return nodes;
  }

  function logsTab(view, project) {
    const out = el('pre', { class: 'output logs', tabindex: '0', 'aria-label': 'Logs' }, 'Connecting…');
    let text = '';
    const stop = openStream(project.id, 'logs', (chunk) => {
      text = (text + chunk).slice(-LOG_LIMIT);
      out.textContent = text;
      out.scrollTop = out.scrollHeight;
    });
    addCleanup(stop);
    return [el('section', { class: 'panel' }, out)];
  }

  let xtermLoad = null;
  function loadTerminal() {
    if (!xtermLoad) {
      xtermLoad = new Promise((resolve, reject) => {
        if (!document.querySelector('link[data-xterm]')) {
          document.head.appendChild(el('link', { rel: 'stylesheet', href: '/xterm.css', 'data-xterm': true }));
        }
        const script = el('script', { src: '/xterm.js' });
        script.addEventListener('load', () => (typeof window.Terminal === 'function' ? resolve(window.Terminal) : reject(new Error('missing'))));
        script.addEventListener('error', () => { script.remove(); reject(new Error('unavailable')); });
        document.head.appendChild(script);
      }).catch(() => {
        xtermLoad = null;
        throw new Error('Could not open the terminal.');
      });
    }
    return xtermLoad;
  }

  const terminalColumns = (width) => Math.min(220, Math.max(20, Math.floor(width / 8) - 2));

  async function consoleTab(view, project) {
    let Terminal;
    try {
      Terminal = await loadTerminal();
    } catch (err) {
      if (!isCurrent(view)) return null;
      return [el('section', { class: 'panel attention' }, el('p', { class: 'error-text' }, errorText(err)))];
    }
    if (!isCurrent(view)) return null;
    const holder = el('div', { class: 'console-screen' });
    const term = new Terminal({
      rows: TERMINAL_ROWS,
      cols: 80,
      scrollback: 1200,
      screenReaderMode: true,
      fontSize: 13,
      theme: { background: '#101010', foreground: '#f1f3ef', cursor: '#3ecf6e' },
    });
    let columns = 0;
    let socket = null;
    const sendResize = () => {
      if (socket && socket.readyState === WebSocket.OPEN && columns) {
        socket.send(JSON.stringify({ t: 'resize', cols: columns, rows: TERMINAL_ROWS }));
      }
    };
    const stop = openStream(project.id, 'terminal', (text) => term.write(text), {
      onOpen: (ws) => { socket = ws; sendResize(); },
      // A terminal needs a carriage return to start the note on a fresh line.
      onClose: (note) => term.write(note.replace(/\n/g, '\r\n')),
    });
    const input = term.onData((data) => {
      if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify({ t: 'input', d: data }));
    });
    let lastWidth = -1;
    const observer = new ResizeObserver((entries) => {
      const width = entries[entries.length - 1].contentRect.width;
      if (width === lastWidth || width <= 0) return;
      lastWidth = width;
      columns = terminalColumns(width);
      term.resize(columns, TERMINAL_ROWS);
      sendResize();
    });
    addCleanup(() => {
      observer.disconnect();
      input.dispose();
      stop();
      term.dispose();
    });
    // The terminal is attached once the view is in the page, so it can
    // measure its cells.
    whenShown(() => {
      if (!isCurrent(view) || !holder.isConnected) return;
      term.open(holder);
      observer.observe(holder);
      term.focus();
    });
    return [el('section', { class: 'panel console' }, holder)];
  }

  async function backupsTab(view, project) {
    const reply = await projectCall(project.id, 'backups');
    if (!isCurrent(view)) return null;
    const backups = (Array.isArray(reply) ? reply : []).filter((b) => b && typeof b === 'object');
    const rows = backups.map((b) => el('li', { class: 'backup' },
      el('span', { class: 'backup-date' }, new Date(Number(b.created) * 1000).toLocaleString()),
      el('span', { class: 'backup-size' }, Math.ceil(Number(b.size) / 1024) + ' KiB'),
      el('span', { class: 'actions' },
        el('button', {
          type: 'button',
          onclick: () => confirmDialog({
            title: 'Restore this backup?',
            text: "The saved volume will replace the project's current files.",
            accept: 'Restore',
            action: () => projectCall(project.id, 'restore', { backup: String(b.id) }),
            done: () => render(),
          }),
        }, 'Restore'),
        el('button', {
          type: 'button', class: 'danger-text',
          onclick: () => confirmDialog({
            title: 'Remove backup?',
            text: 'This backup will be permanently deleted.',
            accept: 'Remove',
            danger: true,
            action: () => projectCall(project.id, 'remove-backup', { backup: String(b.id) }),
            done: () => render(),
          }),
        }, 'Remove'))));
    return [el('section', { class: 'panel' },
      el('div', { class: 'panel-head' }, el('h2', null, 'Volume backups'),
        actionButton('Create backup', async () => {
          await projectCall(project.id, 'backup');
          await render();
        }, 'primary')),
      el('p', { class: 'muted' }, 'Stop the project before taking or restoring a backup.'),
      rows.length ? el('ul', { class: 'backups' }, rows) : null)];
  }

  const TAB_VIEWS = { Overview: overviewTab, Files: filesTab, Logs: logsTab, Console: consoleTab, Backups: backupsTab };

  // ---------------------------------------------------------------- streams

  // Opens a project stream and hands every message to onText as text. The
  // returned function detaches the handlers and closes the socket.
  function openStream(projectId, scope, onText, hooks) {
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    const url = scheme + '//' + location.host + '/api/stream/' + encodeURIComponent(projectId) + '/' + scope;
    let socket;
    try {
      socket = new WebSocket(url);
    } catch (_) {
      if (scope !== 'stats') onText(CLOSED_NOTE);
      return () => {};
    }
    socket.binaryType = 'arraybuffer';
    // One decoder per socket, so a character split across two messages
    // still comes out whole.
    const decoder = new TextDecoder('utf-8');
    socket.onopen = () => {
      socket.send(state.token);
      if (hooks && hooks.onOpen) hooks.onOpen(socket);
    };
    socket.onmessage = (event) => {
      const text = typeof event.data === 'string' ? event.data : decoder.decode(new Uint8Array(event.data), { stream: true });
      if (text) onText(text);
    };
    socket.onclose = () => {
      if (scope === 'stats') return;
      if (hooks && hooks.onClose) hooks.onClose(CLOSED_NOTE);
      else onText(CLOSED_NOTE);
    };
    return () => {
      socket.onopen = null;
      socket.onmessage = null;
      socket.onclose = null;
      socket.onerror = null;
      socket.close();
    };
  }

  // ----------------------------------------------------------------- people

  async function drawPeople(view) {
    const reply = await api('members');
    if (!isCurrent(view)) return;
    const members = (Array.isArray(reply) ? reply : []).filter((m) => m && typeof m === 'object');
    const linkArea = el('div', { class: 'invite-link' });
    show(view, [
      heading('People', 'Invite someone to manage their own projects on this machine.'),
      panel('Local accounts', el('ul', { class: 'members' }, members.map((m) => el('li', null,
        el('span', { class: 'avatar', 'aria-hidden': 'true' }, String(m.name || '').charAt(0).toUpperCase()),
        el('span', { class: 'entry-name' }, String(m.name)),
        el('span', { class: 'role' }, String(m.role)))))),
      panel('Invite a user',
        el('p', { class: 'muted' }, 'Each invitation works once and expires after 24 hours.'),
        el('div', { class: 'actions' }, actionButton('Create invitation', async () => {
          const created = await api('invite', {});
          if (!created || typeof created.invite !== 'string') throw new Error(NOT_JSON);
          const link = el('input', { type: 'text', readonly: true, value: location.origin + '/#invite=' + created.invite, spellcheck: 'false' });
          link.addEventListener('focus', () => link.select());
          linkArea.replaceChildren(field('Private invitation link', link,
            'Use the published dashboard address when inviting someone on another computer.'));
          link.focus();
          link.select();
        }, 'primary')),
        linkArea),
    ]);
  }

  // --------------------------------------------------------- network access

  // The owner's network access page: direct forwarding lists and creates
  // publication rules; the relay proxy pairs this installation with an
  // account of the account service and lists and creates proxy rules.
  const PROXY_POLL_MS = 2500;
  const PROXY_REFRESH_MS = 30000;
  const DEFAULT_LISTEN_PORT = 18443;
  const EDGE_INTERNAL_PORT = 18743; // every dashboard rule is carried to the HTTPS edge
  const ACCOUNT_CONNECTIONS_PATH = '/login?redirect=%2Fdashboard%2Fconnections';
  const BAD_SERVICE_PORT = 'Enter a valid service port.';
  const REFRESH_FAILED = 'Could not refresh the account connection.';
  const ACCOUNT_UNREACHABLE = 'The Corvantis account service could not be reached.';
  const ACCOUNT_KEPT = 'Your account connection and proxies are kept. Refresh to try again.';
  const CONTROLLER_UNAVAILABLE = 'Controller unavailable';
  const CODE_COPIED = 'Connection code copied.';
  const COPY_FAILED = 'Could not copy the code. Select it and copy it by hand.';
  const STATUS_LINES = [
    ['host', 'Host listener'], ['firewall', 'Firewall'], ['router', 'Router'],
    ['external', 'Outside reachability'], ['tls', 'HTTPS'],
  ];
  const RULE_FORM = 'rule'; // names the direct form's notices
  const ACCESS_METHODS = [{ value: 'direct', label: 'Direct forwarding' }, { value: 'proxy', label: 'Corvantis Proxy' }];
  const SERVICE_CHOICE = { value: 'service', label: 'Existing service on this machine' };
  const PROTOCOLS = [{ value: 'tcp', label: 'TCP' }, { value: 'udp', label: 'UDP' }];

  const objects = (value) => (Array.isArray(value) ? value : []).filter((v) => v && typeof v === 'object');
  const upper = (value) => String(value === undefined || value === null ? '' : value).toUpperCase();
  // host:port, with an IPv6 host in square brackets so its colons stay apart
  // from the port's.
  const hostPort = (host, port) => {
    const text = String(host === undefined || host === null ? '' : host);
    return (text.includes(':') ? '[' + text + ']' : text) + ':' + String(port);
  };

  // One choice per project port. The value carries the host port, which is
  // what a rule publishes: "{project id}:{host port}:{protocol}".
  function projectPortChoices(projects) {
    const choices = [];
    for (const p of projects) {
      for (const port of objects(p.ports)) {
        if (!Number.isInteger(port.port)) continue;
        choices.push({
          value: String(p.id) + ':' + port.port + ':' + String(port.proto),
          label: String(p.name) + ' · ' + String(port.internal) + '/' + String(port.proto),
        });
      }
    }
    return choices;
  }

  // The project port behind a resource choice, or null for the fixed choices.
  function chosenProjectPort(value) {
    const parts = String(value).split(':');
    if (parts.length < 3) return null;
    const protocol = parts.pop();
    const port = Number(parts.pop());
    return { project: parts.join(':'), port, protocol };
  }

  // The account service's address comes from outside: only its origin is
  // used, and only for http and https, so it can never carry a script or a
  // path of its own into a link.
  function accountOrigin(address) {
    if (typeof address !== 'string' || !address) return '';
    let url;
    try {
      url = new URL(address);
    } catch (_) {
      return '';
    }
    return url.protocol === 'http:' || url.protocol === 'https:' ? url.origin : '';
  }

  async function drawNetwork(view) {
    const method = picker(ACCESS_METHODS, state.access, (value) => {
      state.access = value;
      clearNotices();
      render();
    });
    const body = state.access === 'proxy' ? await proxyView(view) : await directView(view);
    if (!body) return;
    show(view, [
      heading('Network access', 'Publish a service on this machine. Local projects stay private until you add a rule.'),
      el('div', { class: 'access-method' }, field('Access method', method.button, null, method.node)),
      body,
    ]);
  }

  // ---------------------------------------------------- direct forwarding

  async function directView(view) {
    const [network, list] = await Promise.all([api('network'), api('projects')]);
    if (!isCurrent(view)) return null;
    const projects = objects(list);
    const reply = network && typeof network === 'object' ? network : {};
    const lan = typeof reply.lan === 'string' ? reply.lan : '';
    const ipv6 = typeof reply.ipv6 === 'string' ? reply.ipv6 : '';
    return [objects(reply.rules).map((entry) => publicationPanel(entry, projects)), ruleForm(projects, lan, ipv6)];
  }

  function publicationPanel(entry, projects) {
    const rule = entry.rule && typeof entry.rule === 'object' ? entry.rule : {};
    const status = entry.status && typeof entry.status === 'object' ? entry.status : {};
    const project = projects.find((p) => p.id === rule.project);
    const title = rule.kind === 'dashboard' ? 'Dashboard HTTPS'
      : rule.kind === 'project' ? (project ? String(project.name) : 'Project') : 'Host service';
    const lines = STATUS_LINES.filter(([key]) => typeof status[key] === 'string' && status[key])
      .map(([key, label]) => el('div', { class: 'status-line' }, el('dt', null, label), el('dd', null, status[key])));
    return el('section', { class: 'panel publication' },
      el('div', { class: 'panel-head' }, el('h2', null, title), el('span', { class: 'badge protocol' }, upper(rule.protocol))),
      lines.length ? el('dl', { class: 'status-lines' }, lines) : null,
      el('div', { class: 'actions' }, el('button', {
        type: 'button', class: 'danger',
        onclick: () => confirmDialog({
          title: 'Remove this network rule?',
          text: 'Corvantis will close its listener and release the mapping it created.',
          accept: 'Remove rule',
          danger: true,
          action: () => api('network/' + encodeURIComponent(String(entry.id)) + '/remove', {}),
          done: () => render(),
        }),
      }, 'Remove rule')));
  }

  function ruleForm(projects, lan, ipv6) {
    const machine = state.info.machine && typeof state.info.machine === 'object' ? state.info.machine : {};
    // A changed field makes the last failure's notice stale.
    const edited = () => clearNotices(RULE_FORM);
    const resource = picker([SERVICE_CHOICE, { value: 'dashboard', label: 'Corvantis dashboard (HTTPS)' },
      ...projectPortChoices(projects)], 'service', () => {
      edited();
      couple();
    });
    const servicePort = el('input', { type: 'number', name: 'service-port', required: true, min: '1', max: '65535', step: '1', value: '8080' });
    const protocol = picker(PROTOCOLS, 'tcp', edited);
    const hostname = el('input', { type: 'text', name: 'hostname', autocomplete: 'off', spellcheck: 'false' });
    const listen = el('input', { type: 'number', name: 'listen', required: true, min: '1024', max: '65535', step: '1', value: String(DEFAULT_LISTEN_PORT) });
    const external = el('input', { type: 'number', name: 'external', required: true, min: '1', max: '65535', step: '1', value: String(DEFAULT_LISTEN_PORT) });
    const routing = radios('routing', [['automatic', 'Create a router mapping automatically'],
      ['manual', 'I will enter the rule in my router']], 'automatic');
    const sources = el('input', { type: 'text', name: 'sources', autocomplete: 'off', spellcheck: 'false' });
    const firewall = el('input', { type: 'checkbox', name: 'firewall' });
    const useIpv6 = el('input', { type: 'checkbox', name: 'ipv6' });

    const serviceFields = el('div', { class: 'field-row' },
      field('Local service port', servicePort), field('Protocol', protocol.button, null, protocol.node));
    const hostField = field('Public IP or domain', hostname, 'Leave blank for the public IP reported by the router.');
    const ipv6Field = checkboxField('Use the machine’s IPv6 address', useIpv6);
    ipv6Field.hidden = !ipv6;

    // Over IPv6 the host port is opened directly, so the internet port is the
    // listening port; the dashboard is always reached on 443. Leaving the
    // dashboard hands the internet port back to the listening port, or the 443
    // the dashboard forced would stay behind for a service.
    let wasDashboard = false;
    const couple = () => {
      const kind = resource.value();
      const dashboard = kind === 'dashboard';
      const leftDashboard = wasDashboard && !dashboard;
      wasDashboard = dashboard;
      serviceFields.hidden = kind !== 'service';
      servicePort.disabled = kind !== 'service'; // a hidden field must not block the form
      hostField.hidden = !dashboard;
      const overIpv6 = useIpv6.checked;
      if (dashboard && overIpv6) {
        listen.value = '443';
        listen.readOnly = true;
      } else {
        listen.readOnly = false;
        if (Number(listen.value) === 443) listen.value = String(DEFAULT_LISTEN_PORT);
      }
      const locked = overIpv6 || dashboard;
      external.readOnly = locked;
      if (locked || leftDashboard) external.value = dashboard ? '443' : listen.value;
    };
    useIpv6.addEventListener('change', couple);
    listen.addEventListener('input', () => {
      if (useIpv6.checked) external.value = listen.value;
    });
    couple();

    const node = form('Review rule', [
      field('Resource', resource.button, null, resource.node),
      serviceFields,
      hostField,
      el('div', { class: 'field-row' },
        field('Host listening port', listen, 'Choose a free port from 1024 to 65535.'),
        field('Requested internet port', external)),
      fieldset('Router configuration', routing.node),
      field('Allowed source addresses', sources, 'Comma-separated IP addresses or CIDRs. Leave empty to allow any source.'),
      checkboxField(machine.os === 'macos' ? 'Allow Corvantis through the macOS application firewall'
        : 'Create an operating system firewall rule', firewall),
      ipv6Field,
    ], async () => {
      clearNotices(RULE_FORM);
      const kind = resource.value();
      const port = chosenProjectPort(kind);
      const dashboard = kind === 'dashboard';
      const rule = {
        kind: port ? 'project' : kind,
        project: port ? port.project : '',
        target: dashboard ? EDGE_INTERNAL_PORT : port ? port.port : Number(servicePort.value),
        protocol: dashboard ? 'tcp' : port ? port.protocol : protocol.value(),
        listen: Number(listen.value),
        external: Number(external.value),
        hostname: hostname.value.trim(),
        automatic: routing.value() === 'automatic',
        sources: sources.value.split(',').map((s) => s.trim()).filter((s) => s),
        firewall: firewall.checked,
        ipv6: useIpv6.checked,
      };
      const lines = [
        upper(rule.protocol) + ' ' + rule.external + ' → ' + hostPort(rule.ipv6 ? ipv6 : lan, rule.listen) + ' → ' +
          (dashboard ? 'dashboard over HTTPS' : 'local port ' + rule.target),
        'Allowed sources: ' + (rule.sources.length ? rule.sources.join(', ') : 'any address'),
      ];
      if (dashboard) lines.push('Public TCP 443 must reach this listener for certificate issuance and renewal.');
      let failure = '';
      confirmDialog({
        title: 'Publish this resource?',
        text: lines.join('\n'),
        accept: 'Apply rule',
        // The list is drawn again either way: a failed activation is stored
        // as an inactive rule with its reason.
        action: async () => {
          try {
            await api('network', rule);
          } catch (err) {
            failure = errorText(err);
          }
        },
        // The notice comes once the page is drawn again, so it is brought
        // into sight where the new list has put it.
        done: async () => {
          await render();
          if (failure) notice(failure, null, RULE_FORM);
        },
      });
    });
    node.addEventListener('input', edited);
    node.addEventListener('change', edited);
    return el('section', { class: 'panel' }, el('h2', null, 'Add a rule'), node);
  }

  // ---------------------------------------------------------- relay proxy

  async function refreshProxy() {
    state.proxyRefreshed = Date.now();
    try {
      await api('proxy/refresh', {});
    } catch (err) {
      state.proxyOffline = true;
      throw err;
    }
    state.proxyOffline = false;
  }

  const proxyPlan = (overview) => (overview && overview.plan && typeof overview.plan === 'object' ? overview.plan : null);
  const proxyConnection = (overview) => {
    const plan = proxyPlan(overview);
    return plan && typeof plan.connection === 'string' ? plan.connection : '';
  };

  // What the account part of the panel shows: 'connected', 'unreachable' or
  // 'pairing'. A failed refresh leaves the service without a plan, which
  // reads like an installation that was never paired; what tells the two
  // apart is a plan seen earlier on this page with a connection, or stored
  // proxy rules, which exist only under an account connection (a refresh
  // that finds none, and a disconnect, remove them all).
  function accountView(overview) {
    if (proxyConnection(overview)) return 'connected';
    const plan = proxyPlan(overview);
    if (plan) return 'pairing';
    const paired = state.proxyPaired || objects(overview && overview.rules).length > 0;
    return state.proxyOffline && paired ? 'unreachable' : 'pairing';
  }

  // Remembers, for as long as the page is open, whether the service's last
  // plan carried an account connection; without a plan nothing is learnt.
  function notePlan(overview) {
    if (proxyPlan(overview)) state.proxyPaired = proxyConnection(overview) !== '';
  }

  function showProxyStatus(row, status) {
    const st = status && typeof status === 'object' ? status : {};
    row.state.textContent = typeof st.state === 'string' && st.state ? st.state : 'Starting';
    const hasPort = (typeof st.port === 'number' && st.port > 0) || (typeof st.port === 'string' && st.port !== '');
    row.address.hidden = !hasPort;
    row.address.textContent = hasPort ? hostPort(st.host, st.port) : '';
  }

  async function proxyView(view) {
    let [overview, list] = await Promise.all([api('proxy'), api('projects')]);
    if (!isCurrent(view)) return null;
    const configured = () => overview && typeof overview.billing === 'string' && overview.billing !== '';
    if (configured() && !overview.plan) {
      // Offline, either step may fail: the page stays usable with what the
      // service holds.
      try {
        await refreshProxy();
      } catch (_) { /* read what the service holds */ }
      try {
        overview = await api('proxy');
      } catch (_) { /* keep the first reply */ }
      if (!isCurrent(view)) return null;
    }
    if (!state.proxyRefreshed) state.proxyRefreshed = Date.now();
    const projects = objects(list);
    notePlan(overview);
    const connection = proxyConnection(overview);
    const shown = accountView(overview);
    const plan = proxyPlan(overview) || {};
    const origin = accountOrigin(overview.billing);
    const accountLink = (label) => (origin ? el('a', {
      class: 'account-link', href: origin + ACCOUNT_CONNECTIONS_PATH, target: '_blank', rel: 'noopener noreferrer',
      referrerpolicy: 'no-referrer',
      onclick: () => { state.proxyFollowed = true; },
      onauxclick: () => { state.proxyFollowed = true; },
    }, label) : null);
    const refreshButton = (cls) => actionButton('Refresh', async () => {
      await refreshProxy();
      await render();
    }, cls);

    const account = [el('p', null, 'Publish a local project or service through Corvantis. Your router can stay closed.')];
    if (!configured()) {
      account.push(el('p', { class: 'muted' }, 'The relay service has not been configured for this installation.'));
    } else if (shown === 'connected') {
      account.push(
        el('p', { class: 'connected' }, 'Connected to ', el('strong', null, typeof plan.account === 'string' ? plan.account : '')),
        el('div', { class: 'actions' },
          accountLink('Manage Corvantis account connection'),
          refreshButton(),
          el('button', {
            type: 'button', class: 'danger',
            onclick: () => confirmDialog({
              title: 'Disconnect account?',
              text: 'Proxy connections close and the published proxy ports are removed from this installation.',
              accept: 'Disconnect account',
              danger: true,
              action: async () => {
                await api('proxy/connection', { action: 'disconnect', connection });
                state.proxyPaired = false;
              },
              done: () => render(),
            }),
          }, 'Disconnect account')));
    } else if (shown === 'unreachable') {
      // Paired, but the account service did not answer: pairing again would
      // not help, trying again later will.
      account.push(
        el('p', { class: 'unreachable' }, ACCOUNT_UNREACHABLE),
        el('p', { class: 'muted' }, ACCOUNT_KEPT),
        el('div', { class: 'actions' }, refreshButton('primary')));
    } else {
      const pairing = el('div', { class: 'pairing' });
      account.push(
        el('div', { class: 'actions' },
          actionButton('Get connection code', async () => {
            const reply = await api('proxy/connection', { action: 'pair' });
            const code = reply && (typeof reply.code === 'string' || typeof reply.code === 'number') ? String(reply.code) : '';
            if (!code) throw new Error(NOT_JSON);
            pairing.replaceChildren(
              el('p', { class: 'connection-code' }, el('code', null, code)),
              el('p', null, 'Enter this code under Local installations in your Corvantis account within 10 minutes, then refresh.'),
              el('div', { class: 'actions' }, actionButton('Copy code', async () => {
                try {
                  await navigator.clipboard.writeText(code);
                } catch (_) {
                  throw new Error(COPY_FAILED);
                }
                notice(CODE_COPIED, 'good');
              })));
          }, 'primary'),
          accountLink('Connect in Corvantis'),
          refreshButton()),
        pairing);
    }

    const rules = objects(overview.rules);
    const rows = new Map();
    const rulePanels = rules.map((r) => {
      const resource = r.resource && typeof r.resource === 'object' ? r.resource : {};
      const local = resource.project === null || resource.project === undefined || resource.project === '';
      const project = local ? null : projects.find((p) => p.id === resource.project);
      const row = { state: el('span', { class: 'proxy-state' }), address: el('code', { class: 'relay-address' }) };
      showProxyStatus(row, r.status);
      rows.set(String(r.slot), row);
      return el('section', { class: 'panel proxy-rule' },
        el('div', { class: 'panel-head' },
          el('h2', null, local ? 'Local service' : project ? String(project.name) : 'Project'),
          row.state),
        el('p', null, upper(resource.protocol) + ' · Local port ' + String(resource.target)),
        row.address,
        el('div', { class: 'actions' }, el('button', {
          type: 'button', class: 'danger',
          onclick: () => confirmDialog({
            title: 'Remove this proxy?',
            text: 'Existing connections through the relay close.',
            accept: 'Remove proxy',
            danger: true,
            action: () => api('proxy/' + encodeURIComponent(String(r.slot)) + '/remove', {}),
            done: () => render(),
          }),
        }, 'Remove proxy')));
    });

    // Polling: every rule's state and address in place; a changed connection
    // or set of rules draws the page again.
    if (configured()) {
      const slots = rules.map((r) => String(r.slot)).join(',');
      let polling = false;
      const poll = async () => {
        if (polling || document.hidden || !isCurrent(view)) return;
        const due = Date.now() - state.proxyRefreshed >= PROXY_REFRESH_MS;
        if (!rules.length && !due) return;
        polling = true;
        try {
          if (due) {
            try {
              await refreshProxy();
            } catch (_) {
              // What GET proxy says next is shown either way.
            }
          }
          const next = await api('proxy');
          if (!isCurrent(view)) return;
          notePlan(next);
          const nextRules = objects(next && next.rules);
          if (proxyConnection(next) !== connection || accountView(next) !== shown ||
              nextRules.map((r) => String(r.slot)).join(',') !== slots) {
            render();
            return;
          }
          for (const r of nextRules) showProxyStatus(rows.get(String(r.slot)), r.status);
        } catch (_) {
          if (!isCurrent(view)) return;
          for (const row of rows.values()) {
            row.state.textContent = CONTROLLER_UNAVAILABLE;
            row.address.hidden = true;
          }
        } finally {
          polling = false;
        }
      };
      const timer = setInterval(poll, PROXY_POLL_MS);
      addCleanup(() => clearInterval(timer));
    }

    // Coming back from the account service's pages: the pairing may have
    // changed there.
    const onReturn = async () => {
      if (!state.proxyFollowed || document.hidden || !isCurrent(view)) return;
      state.proxyFollowed = false;
      try {
        await refreshProxy();
      } catch (_) {
        notice(REFRESH_FAILED);
        return;
      }
      if (isCurrent(view)) render();
    };
    window.addEventListener('focus', onReturn);
    document.addEventListener('visibilitychange', onReturn);
    addCleanup(() => {
      window.removeEventListener('focus', onReturn);
      document.removeEventListener('visibilitychange', onReturn);
    });

    return [el('section', { class: 'panel proxy' }, el('h2', null, 'Corvantis Proxy'), account), rulePanels, proxyForm(projects)];
  }

  function proxyForm(projects) {
    const resource = picker([SERVICE_CHOICE, ...projectPortChoices(projects)], 'service', () => {
      serviceFields.hidden = resource.value() !== 'service';
    });
    // No browser constraints: a port that is not a whole number from 1 to
    // 65535 gets the form's own message.
    const servicePort = el('input', { type: 'number', name: 'proxy-port', step: 'any', value: '8080' });
    const protocol = picker(PROTOCOLS, 'tcp');
    const serviceFields = el('div', { class: 'field-row' },
      field('Local service port', servicePort), field('Protocol', protocol.button, null, protocol.node));
    return el('section', { class: 'panel' }, el('h2', null, 'Publish through Corvantis'), form('Review proxy', [
      field('Resource', resource.button, null, resource.node),
      serviceFields,
    ], async () => {
      const port = chosenProjectPort(resource.value());
      const target = port ? port.port : servicePort.value.trim() === '' ? NaN : Number(servicePort.value);
      if (!Number.isInteger(target) || target < 1 || target > 65535) throw new Error(BAD_SERVICE_PORT);
      const body = { project: port ? port.project : null, target, protocol: port ? port.protocol : protocol.value() };
      confirmDialog({
        title: 'Publish this port?',
        text: 'Local port ' + target + ' (' + upper(body.protocol) + ') will be reachable through the Corvantis relay.',
        accept: 'Publish port',
        action: () => api('proxy', body),
        done: () => render(),
      });
    }));
  }

  const PAGES = { Projects: drawProjects, Machine: drawMachine, People: drawPeople, 'Network access': drawNetwork };

  // -------------------------------------------------------- shared controls

  function field(label, control, note, replacement) {
    const id = control.id || nextId('field');
    control.id = id;
    let noteEl = null;
    if (note) {
      noteEl = el('p', { class: 'note', id: id + '-note' }, note);
      control.setAttribute('aria-describedby', id + '-note');
    }
    return el('div', { class: 'field' }, el('label', { for: id }, label), replacement || control, noteEl);
  }

  function checkboxField(label, box, note) {
    const id = nextId('check');
    box.id = id;
    let noteEl = null;
    if (note) {
      noteEl = el('p', { class: 'note', id: id + '-note' }, note);
      box.setAttribute('aria-describedby', id + '-note');
    }
    return el('div', { class: 'field check' }, el('label', { for: id }, box, el('span', null, label)), noteEl);
  }

  function fieldset(legend, content) {
    return el('fieldset', { class: 'field' }, el('legend', null, legend), content);
  }

  function radios(name, choices, selected) {
    const group = name + '-' + (++uid);
    const inputs = [];
    const node = el('div', { class: 'choices' }, choices.map(([value, label]) => {
      const input = el('input', { type: 'radio', name: group, value, checked: value === selected });
      inputs.push(input);
      return el('label', { class: 'choice' }, input, el('span', null, label));
    }));
    return { node, value: () => (inputs.find((i) => i.checked) || inputs[0]).value };
  }

  // A form whose submit button shows "Working…" while its action runs; a
  // failure is shown inside the form.
  function form(submitLabel, children, action, variant) {
    const error = el('p', { class: 'form-error', role: 'alert', hidden: true });
    const submit = el('button', { type: 'submit', class: 'primary' }, submitLabel);
    const node = el('form', { class: variant ? 'form ' + variant : 'form' },
      children, error, el('div', { class: 'form-actions' }, submit));
    let busy = false;
    node.addEventListener('submit', async (event) => {
      event.preventDefault();
      if (busy) return;
      busy = true;
      error.hidden = true;
      submit.disabled = true;
      submit.textContent = 'Working…';
      try {
        await action();
      } catch (err) {
        error.textContent = errorText(err);
        error.hidden = false;
      } finally {
        busy = false;
        submit.disabled = false;
        submit.textContent = submitLabel;
      }
    });
    return node;
  }

  // A button that runs its action once at a time; a failure becomes a notice.
  function actionButton(label, action, cls) {
    const button = el('button', { type: 'button', class: cls || null }, label);
    button.addEventListener('click', async () => {
      if (button.disabled) return;
      button.disabled = true;
      try {
        await action();
      } catch (err) {
        notice(errorText(err));
      } finally {
        button.disabled = false;
      }
    });
    return button;
  }

  // A failure, or with kind 'good' a confirmation, in the feedback area below
  // the view, brought into sight. A notice about a form names it (`form`): it
  // speaks of what the owner sent, so it goes once the form changes, is sent
  // again or leaves the page (clearNotices).
  function notice(text, kind, form) {
    const node = el('div', { class: kind ? 'notice ' + kind : 'notice', 'data-form': form || null }, el('p', null, text));
    node.appendChild(el('button', { type: 'button', class: 'ghost', onclick: () => node.remove() }, 'Dismiss'));
    $('feedback').appendChild(node);
    node.scrollIntoView({ block: 'nearest' });
  }

  // Removes the notices of the named form, or of every form without a name.
  function clearNotices(form) {
    for (const node of $('feedback').querySelectorAll('.notice[data-form]')) {
      if (!form || node.getAttribute('data-form') === form) node.remove();
    }
  }

  let openDialog = null;
  function closeDialog() {
    if (openDialog) openDialog();
  }

  function confirmDialog({ title, text, accept, danger, action, done }) {
    closeDialog();
    const returnTo = document.activeElement;
    const titleId = nextId('dialog-title');
    const textId = nextId('dialog-text');
    const error = el('p', { class: 'form-error', role: 'alert', hidden: true });
    const cancel = el('button', { type: 'button' }, 'Cancel');
    const ok = el('button', { type: 'button', class: danger ? 'danger' : 'primary' }, accept);
    const box = el('div', { class: 'dialog', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': titleId, 'aria-describedby': textId },
      el('h2', { id: titleId }, title), el('p', { id: textId, class: 'dialog-text' }, text), error,
      el('div', { class: 'dialog-actions' }, cancel, ok));
    const backdrop = el('div', { class: 'backdrop' }, box);
    const outside = [$('top'), $('shell')];
    let busy = false;
    const close = () => {
      if (openDialog !== close) return;
      openDialog = null;
      document.removeEventListener('keydown', onKey, true);
      backdrop.remove();
      for (const node of outside) node.inert = false;
      if (returnTo && returnTo.isConnected && typeof returnTo.focus === 'function') returnTo.focus();
    };
    const onKey = (event) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        if (!busy) close();
      } else if (event.key === 'Tab') {
        event.preventDefault();
        (document.activeElement === cancel ? ok : cancel).focus();
      }
    };
    backdrop.addEventListener('mousedown', (event) => {
      if (event.target === backdrop && !busy) close();
    });
    cancel.addEventListener('click', () => { if (!busy) close(); });
    ok.addEventListener('click', async () => {
      if (busy) return;
      busy = true;
      ok.disabled = true;
      cancel.disabled = true;
      error.hidden = true;
      try {
        await action();
      } catch (err) {
        busy = false;
        ok.disabled = false;
        cancel.disabled = false;
        error.textContent = errorText(err);
        error.hidden = false;
        return;
      }
      busy = false;
      close();
      if (done) done();
    });
    openDialog = close;
    for (const node of outside) node.inert = true;
    document.addEventListener('keydown', onKey, true);
    $('layer').appendChild(backdrop);
    cancel.focus();
  }

  // A button that opens a list box of choices; onChange runs with the value
  // whenever the user picks a different one.
  function picker(choices, selected, onChange) {
    const listId = nextId('picker');
    let current = choices.findIndex((c) => c.value === selected);
    if (current < 0 && choices.length) current = 0;
    let active = current;
    const button = el('button', {
      type: 'button', class: 'picker-button', 'aria-haspopup': 'listbox', 'aria-expanded': 'false', 'aria-controls': listId,
    });
    const list = el('ul', { class: 'picker-list', role: 'listbox', id: listId, tabindex: '-1', hidden: true });
    const options = choices.map((choice, i) => el('li', {
      role: 'option', id: listId + '-' + i, class: 'picker-option',
      onmousedown: (event) => event.preventDefault(),
      onclick: () => choose(i),
    }, choice.label));
    if (options.length) put(list, options);
    else list.appendChild(el('li', { class: 'picker-option empty', role: 'option', 'aria-disabled': 'true' }, 'None available'));
    const label = () => {
      button.replaceChildren(el('span', null, current >= 0 ? choices[current].label : 'None available'),
        el('span', { class: 'caret', 'aria-hidden': 'true' }, '▾'));
    };
    const mark = () => {
      options.forEach((node, i) => {
        node.classList.toggle('active', i === active);
        node.setAttribute('aria-selected', i === current ? 'true' : 'false');
      });
      if (active >= 0 && options[active]) {
        list.setAttribute('aria-activedescendant', options[active].id);
        options[active].scrollIntoView({ block: 'nearest' });
      } else list.removeAttribute('aria-activedescendant');
    };
    const onOutside = (event) => {
      if (!wrapper.contains(event.target)) close(false);
    };
    const open = () => {
      list.hidden = false;
      button.setAttribute('aria-expanded', 'true');
      active = current;
      mark();
      list.focus();
      document.addEventListener('mousedown', onOutside, true);
    };
    const close = (refocus) => {
      if (list.hidden) return;
      list.hidden = true;
      button.setAttribute('aria-expanded', 'false');
      document.removeEventListener('mousedown', onOutside, true);
      if (refocus) button.focus();
    };
    const choose = (i) => {
      if (i < 0 || i >= choices.length) return;
      const changed = i !== current;
      current = i;
      label();
      close(true);
      if (changed && onChange) onChange(choices[i].value);
    };
    // Keeps the open list focused, so a click on the button closes it
    // instead of closing it on blur and opening it again.
    button.addEventListener('mousedown', (event) => { if (!list.hidden) event.preventDefault(); });
    button.addEventListener('click', () => (list.hidden ? open() : close(true)));
    button.addEventListener('keydown', (event) => {
      if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
        event.preventDefault();
        open();
      }
    });
    list.addEventListener('keydown', (event) => {
      const n = options.length;
      if (event.key === 'Escape') {
        event.preventDefault();
        event.stopPropagation();
        close(true);
        return;
      }
      if (event.key === 'Tab') {
        close(false);
        return;
      }
      if (!n) return;
      if (event.key === 'ArrowDown') active = (active + 1) % n;
      else if (event.key === 'ArrowUp') active = (active - 1 + n) % n;
      else if (event.key === 'Home') active = 0;
      else if (event.key === 'End') active = n - 1;
      else if (event.key === 'Enter' || event.key === ' ') {
        event.preventDefault();
        choose(active);
        return;
      } else return;
      event.preventDefault();
      mark();
    });
    list.addEventListener('blur', () => close(false));
    const wrapper = el('div', { class: 'picker' }, button, list);
    label();
    return { node: wrapper, button, value: () => (current >= 0 ? choices[current].value : '') };
  }

  // -------------------------------------------------------------- page load

  // Takes a setup key or an invitation from the address into session
  // storage. Returns whether the address held one.
  function takeLinkKeys() {
    const fragment = new URLSearchParams(location.hash.replace(/^#/, ''));
    const setup = fragment.get('setup');
    const invite = fragment.get('invite');
    state.setup = setup || session.get('setup');
    state.invite = invite || session.get('invite');
    if (setup) session.set('setup', setup);
    if (invite) session.set('invite', invite);
    if (!setup && !invite) return false;
    // The one-time key leaves the address bar and the history.
    history.replaceState(null, '', location.pathname);
    return true;
  }

  function start() {
    takeLinkKeys();
    state.token = session.get('access');
    $('brand').addEventListener('click', (event) => {
      event.preventDefault();
      state.finished = false;
      openPage('Projects');
    });
    // A link opened in a tab that already shows the dashboard changes only
    // the fragment; its key must not stay in the address either.
    window.addEventListener('hashchange', () => {
      if (takeLinkKeys()) render();
    });
    render();
  }

  start();
})();
