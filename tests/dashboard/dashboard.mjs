// Drives the dashboard page of a running zyq_api in headless Chromium and checks what a user
// sees and what the page sends. Prints "key=value" lines; exits with 1 and a reason on failure.
//
//   node dashboard.mjs --url http://127.0.0.1:PORT --mode plain|token|empty [--screenshot FILE]
import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

function option(name, fallback) {
  const i = process.argv.indexOf('--' + name);
  return i >= 0 ? process.argv[i + 1] : fallback;
}
const base = option('url');
const mode = option('mode', 'plain');
const screenshot = option('screenshot');

function check(cond, what) {
  if (!cond) throw new Error('check failed: ' + what);
}

async function waitFor(cond, what, ms = 10000) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    if (await cond()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('timed out waiting for ' + what);
}

const profile = mkdtempSync(join(tmpdir(), 'zyq-chromium-'));
// A fresh profile of its own (--user-data-dir), removed at the end.
const browser = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
         '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});

try {
  const page = await browser.newPage();
  const sent = [];
  page.on('request', (r) => sent.push({ at: Date.now(), method: r.method(), url: r.url(), body: r.postData(),
                                        type: r.headers()['content-type'], auth: r.headers()['authorization'] }));
  const lists = () => sent.filter((r) => r.method === 'GET' && new URL(r.url).pathname === '/api/v1/downloads');
  const posts = (path) => sent.filter((r) => r.method === 'POST' && new URL(r.url).pathname === path);
  const listText = () => page.$eval('#list', (e) => e.textContent);

  if (mode === 'token') {
    await page.goto(base + '/');
    await waitFor(async () => (await listText()) === 'Auth required or error', '"Auth required or error"');
    await page.fill('#url', 'http://example.test/x');
    await page.click('#add');
    await waitFor(async () => (await page.inputValue('#url')) === '', 'the field to clear after a refused add');
    check(posts('/api/v1/downloads').length === 1, 'one add request');
    check(sent.every((r) => r.auth === undefined), 'no Authorization header from the page');
    console.log('auth-text=' + (await listText()));
  } else if (mode === 'empty') {
    await page.goto(base + '/');
    await waitFor(async () => (await page.$$('#list .muted')).length === 1, 'the empty list');
    check((await listText()) === 'No downloads', '"No downloads"');
  } else {
    // What the application lists, fetched the way the page does.
    const expected = await (await fetch(base + '/api/v1/downloads')).json();

    await page.goto(base + '/');
    await waitFor(async () => (await page.$$('#list .item')).length === expected.length, 'the rows');

    // Names, statuses and numbers show as text; nothing from them became markup.
    const rows = await page.$$eval('#list .item', (items) => items.map((it) => ({
      name: it.children[0].children[0].textContent,
      line: it.children[0].children[1].textContent,
      lineClass: it.children[0].children[1].className,
      buttons: Array.from(it.querySelectorAll('button.sec')).map((b) => b.textContent),
    })));
    expected.forEach((d, i) => {
      check(rows[i].name === d.file_name, 'file name ' + i + ' shown as text: ' + rows[i].name);
      const total = d.total_bytes === null ? '?' : String(d.total_bytes);
      const line = d.status + ' \u2022 ' + d.downloaded_bytes + ' / ' + total + ' B';
      check(rows[i].line === line, 'status line ' + i + ': ' + rows[i].line);
      check(rows[i].lineClass === 'muted', 'status line class');
      check(rows[i].buttons.join(',') === 'Pause,Resume', 'buttons of row ' + i);
    });
    const injected = await page.evaluate(() => ({
      pwned: window.__pwned,
      images: document.querySelectorAll('img').length,
      scripts: document.scripts.length,
      bolds: document.querySelectorAll('#list b').length,
      items: document.querySelectorAll('.item').length,
    }));
    check(injected.pwned === undefined, 'no injected script ran');
    check(injected.images === 0 && injected.bolds === 0, 'no injected element');
    check(injected.scripts === 1, 'only the page script');
    check(injected.items === expected.length, 'no injected row');
    console.log('question-mark-line=' + rows.find((r) => r.line.includes(' / ? B')).line);

    // The refresh timer: the first list at load, then every 1.5 s. Counted over the 4.6 s
    // that follow the first one.
    const first = lists()[0].at;
    const waited = first + 4600 - Date.now();
    if (waited > 0) await page.waitForTimeout(waited);
    console.log('list-requests=' + lists().filter((r) => r.at - first <= 4600).length);

    // Add trims the field and clears it after the answer.
    await page.fill('#url', '   http://example.test/file.iso \t ');
    await page.click('#add');
    await waitFor(async () => (await page.inputValue('#url')) === '', 'the field to clear');
    const adds = posts('/api/v1/downloads');
    check(adds.length === 1, 'one add request');
    check(adds[0].body === '{"url":"http://example.test/file.iso"}', 'add body: ' + adds[0].body);
    check(adds[0].type === 'application/json', 'add content type: ' + adds[0].type);
    // Only blanks: nothing is sent.
    await page.fill('#url', '  \t ');
    await page.click('#add');
    await page.waitForTimeout(300);
    check(posts('/api/v1/downloads').length === 1, 'a blank add sends nothing');
    check((await page.inputValue('#url')) === '  \t ', 'a blank add keeps the field');

    // Pause on the first row, Resume on the third: the ids travel as one encoded segment.
    // Locators, not element handles: every refresh replaces the rows.
    const rowButton = (i, name) => page.locator('#list .item').nth(i).getByRole('button', { name, exact: true });
    await rowButton(0, 'Pause').click();
    await rowButton(2, 'Resume').click();
    const pausePath = '/api/v1/downloads/' + encodeURIComponent(expected[0].id) + '/pause';
    await waitFor(async () => posts(pausePath).length === 1, 'the pause request ' + pausePath);
    check(pausePath === '/api/v1/downloads/a%2Fb%22c/pause', 'pause path ' + pausePath);
    await waitFor(async () => sent.filter((r) => r.method === 'POST' && r.url.endsWith('/resume')).length === 1,
                  'the resume request');
    console.log('pause-path=' + pausePath);
    check(sent.every((r) => r.auth === undefined), 'no Authorization header from the page');
    check(sent.every((r) => r.method !== 'DELETE'), 'no DELETE from the page');

    if (screenshot) {
      await page.screenshot({ path: screenshot, fullPage: true });
      console.log('screenshot=' + screenshot);
    }
  }
  console.log('ok');
} catch (e) {
  console.error(e.stack || String(e));
  process.exitCode = 1;
} finally {
  await browser.close();
  rmSync(profile, { recursive: true, force: true });
}
