'use strict';
// Console and Logs of a real project in Chromium, against a running service,
// agent and engine that the C++ driver (tests/stream/browser_console_test.cpp)
// started: CORVANTIS_URL, CORVANTIS_TOKEN (an owner session) and
// CORVANTIS_PROJECT name them. With CORVANTIS_BENCH_RUNS set it also measures
// the dashboard load and the keystroke echo and prints their medians as JSON.
// Not a *.test.js file: it runs only through its driver.

const assert = require('node:assert/strict');
const { launch, openPage, assertClean, screenshot } = require('./harness');

const url = process.env.CORVANTIS_URL;
const token = process.env.CORVANTIS_TOKEN;
const project = process.env.CORVANTIS_PROJECT;
const runs = Number(process.env.CORVANTIS_BENCH_RUNS || 0);

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

async function signedIn(context) {
  const page = await context.newPage();
  await page.goto(url);
  await page.evaluate((t) => sessionStorage.setItem('access', t), token);
  return page;
}

async function main() {
  const browser = await launch();
  try {
    const { context, page } = await openPage(browser);
    page.setDefaultTimeout(20000);
    await page.goto(url);
    await page.evaluate((t) => sessionStorage.setItem('access', t), token);
    await page.reload();
    await page.locator('.project-entry').first().click();
    await page.getByRole('tab', { name: 'Console' }).click();
    const terminal = page.locator('.console-screen .xterm');
    await terminal.waitFor();
    await terminal.click();
    // The shell's output, not the echo of the typed line, holds the product.
    await page.keyboard.type('echo from-console-$((6*7)) > /proc/1/fd/1; echo typed-$((6*7))\n');
    await page.waitForFunction(() => ((document.querySelector('.console-screen .xterm') || {}).textContent || '').includes('typed-42'));
    await screenshot(page, 'stream-console');
    await page.getByRole('tab', { name: 'Logs' }).click();
    await page.waitForFunction(() => ((document.querySelector('pre.logs') || {}).textContent || '').includes('from-console-42'));
    await screenshot(page, 'stream-logs');
    await assertClean(page);

    if (runs > 0) {
      // Dashboard load: navigation start to the signed-in projects view.
      const loads = [];
      for (let i = 0; i < runs; i += 1) {
        const p = await signedIn(context);
        await p.reload();
        // performance.now() counts from this navigation's start.
        const shown = await p.waitForFunction(() => document.querySelector('.project-entry') && performance.now(), null, { polling: 2 });
        loads.push(await shown.jsonValue());
        await p.close();
      }
      // Keystroke echo: a key pressed in the console to its echo on screen.
      await page.getByRole('tab', { name: 'Console' }).click();
      await page.locator('.console-screen .xterm').waitFor();
      await page.locator('.console-screen .xterm').click();
      await page.waitForTimeout(500);
      const echoes = [];
      // Each run presses one key; the line so far is unique on screen only once
      // that key's echo has arrived.
      const keys = 'abcdefghijklmnopqrstuvwxyz0123456789';
      let line = 'Q';
      await page.keyboard.type(line);
      for (let i = 0; i < runs; i += 1) {
        const key = keys[i % keys.length];
        line += key;
        const before = Date.now();
        await page.keyboard.press(key);
        await page.waitForFunction((m) => (document.querySelector('.console-screen .xterm').textContent || '').includes(m), line, { polling: 2 });
        echoes.push(Date.now() - before);
      }
      // The same keystroke on a bare stream socket of the page: the service, the
      // agent and the shell without the terminal's rendering.
      const wire = await page.evaluate(async ({ id, session, n }) => {
        const ws = new WebSocket('ws://' + location.host + '/api/stream/' + encodeURIComponent(id) + '/terminal');
        ws.binaryType = 'arraybuffer';
        const decoder = new TextDecoder();
        let seen = '';
        let wake = null;
        ws.onmessage = (e) => { seen += decoder.decode(new Uint8Array(e.data), { stream: true }); if (wake) wake(); };
        await new Promise((resolve) => { ws.onopen = resolve; });
        ws.send(session);
        const until = (test) => new Promise((resolve) => {
          const check = () => { if (test()) { wake = null; resolve(); } };
          wake = check;
          check();
        });
        await until(() => seen.length > 0);
        await new Promise((r) => setTimeout(r, 300));
        const times = [];
        for (let i = 0; i < n; i += 1) {
          const mark = String.fromCharCode(97 + (i % 26));
          seen = '';
          const t0 = performance.now();
          ws.send(JSON.stringify({ t: 'input', d: mark }));
          await until(() => seen.includes(mark));
          times.push(performance.now() - t0);
        }
        ws.close();
        return times;
      }, { id: project, session: token, n: runs });
      console.log(JSON.stringify({ loadMedianMs: median(loads), echoMedianMs: median(echoes), wireEchoMedianMs: median(wire), runs }));
    }
    await context.close();
  } finally {
    await browser.close();
  }
}

main().then(() => process.exit(0), (err) => {
  console.error(err && err.stack ? err.stack : String(err));
  assert.fail('console stream check failed');
});
