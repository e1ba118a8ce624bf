'use strict';
// Shared set-up of the browser tests: Debian's Chromium found on PATH and
// driven headless by playwright-core, one fresh context per test, and a
// watch on every page for content-security-policy violations and uncaught
// errors, which fail the test.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const assert = require('node:assert/strict');
const { chromium } = require('playwright-core');

const SCREENSHOTS = process.env.CORVANTIS_TEST_OUTPUT
  ? path.join(process.env.CORVANTIS_TEST_OUTPUT, 'browser')
  : path.join(os.tmpdir(), 'corvantis-browser');

function findChromium() {
  for (const dir of String(process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch (_) { /* keep looking */ }
    }
  }
  throw new Error('Chromium is not on PATH; install the Debian package "chromium" (scripts/packages.txt)');
}

// `executablePath` replaces the Chromium found on PATH (for a wrapper that
// starts it somewhere else, such as a private network namespace).
async function launch(executablePath) {
  const args = [];
  // Chromium's sandbox refuses to run as root; elsewhere it stays on.
  if (typeof process.getuid === 'function' && process.getuid() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath: executablePath || findChromium(), headless: true, args });
}

// Opens a context and page that record every policy violation and page error.
async function openPage(browser, options) {
  const context = await browser.newContext(Object.assign({ viewport: { width: 1180, height: 820 } }, options || {}));
  await context.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (event) => {
      window.__violations.push(event.violatedDirective + ' ' + event.blockedURI);
    });
  });
  const page = await context.newPage();
  page.setDefaultTimeout(10000);
  const problems = [];
  page.on('pageerror', (err) => problems.push('page error: ' + err.message));
  page.on('console', (message) => {
    const text = message.text();
    if (/Content Security Policy|Refused to/i.test(text)) problems.push('console: ' + text);
  });
  page.problems = problems;
  return { context, page };
}

// Fails when the page met a policy violation or an uncaught error.
async function assertClean(page) {
  let violations = [];
  try {
    violations = await page.evaluate(() => window.__violations || []);
  } catch (_) { /* page already closed */ }
  assert.deepEqual([...page.problems, ...violations.map((v) => 'violation: ' + v)], []);
}

async function signIn(page, api, name) {
  await page.goto(api.url);
  const token = api.sessionFor(name);
  await page.evaluate((t) => sessionStorage.setItem('access', t), token);
  await page.reload();
  return token;
}

// The whole page, or with `{ fullPage: false }` only what the window shows.
async function screenshot(page, name, options) {
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  await page.screenshot(Object.assign({ path: path.join(SCREENSHOTS, name + '.png'), fullPage: true }, options || {}));
}

module.exports = { launch, findChromium, openPage, assertClean, signIn, screenshot, SCREENSHOTS };
