// Drives the dashboard page of a running zyq_api in headless Chromium and checks what a user
// sees and what the page sends. Prints "key=value" lines; exits with 1 and a reason on failure.
//
//   node dashboard.mjs --url http://127.0.0.1:PORT --mode MODE [--screenshot FILE]
//
// Modes: plain (rows, texts, requests), token, empty, csp (the page under its own policy and
// never framed), slow (the list after one list answer that never comes), narrow (a 375 px
// wide window), focus (a row's button keeps the focus across refreshes), cookies (a jar of
// about 60 KiB for the server's host), press (a mouse click and a selection across a refresh),
// sequence (what the list shows after each of a run of list answers).
//
// The page refreshes its rows every 1.5 s, and under load a step of this script can take
// seconds. So whatever reads or clicks rows does it inside the page in one go (page.evaluate,
// dispatchEvent), except where the refresh in between is the point: a row that goes away
// between two steps would leave the second with nothing. Waits are bounded only against a hang.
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

const kWaitMs = 60000;

async function waitFor(cond, what, ms = kWaitMs) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    if (await cond()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('timed out waiting for ' + what);
}

// Records, inside the page, what #list shows right after each list answer has been applied:
// window.__views gets one entry per answer. A recording callback is attached to the page's own
// promise (of the fetch, or of the body's JSON) before the page awaits it, so it runs first and
// queues the recording behind the page's continuation, which applies the answer without another
// wait. Each row element gets a serial number when first seen; a row whose element or any element
// inside it was replaced since it was first seen is marked with '*', and the row that holds the
// focus with the focused button's text. With focusFirstRow, the first row's Resume button takes the
// focus right after the first answer, as a keyboard user's Tab would give it.
const watchAnswers = ({ focusFirstRow = false } = {}) => {
  window.__views = [];
  const serials = new WeakMap();
  let next = 1;
  const view = () => Array.from(document.getElementById('list').childNodes).map((n) => {
    if (n.nodeType === Node.TEXT_NODE) return JSON.stringify(n.data);
    if (!n.classList.contains('item')) return n.tagName.toLowerCase() + '.' + n.className + ':' + n.textContent;
    const inside = Array.from(n.querySelectorAll('*'));
    if (!serials.has(n)) serials.set(n, { serial: next++, inside });
    const first = serials.get(n);
    const same = first.inside.length === inside.length && inside.every((e, i) => e === first.inside[i]);
    const buttons = Array.from(n.querySelectorAll('button.sec')).map((b) => b.textContent).join(',');
    const focus = n.contains(document.activeElement) ? ' [focus ' + document.activeElement.textContent + ']' : '';
    return '#' + first.serial + (same ? '' : '*') + ' ' + n.children[0].children[0].textContent + ' / ' +
           n.children[0].children[1].textContent + (buttons === 'Pause,Resume' ? '' : ' [' + buttons + ']') + focus;
  }).join(' | ');
  const record = () => queueMicrotask(() => {
    window.__views.push(view());
    const resume = document.querySelector('#list .item button:last-child');
    if (focusFirstRow && window.__views.length === 1 && resume) resume.focus();
  });
  const pageFetch = window.fetch;
  window.fetch = (input, init) => {
    const answer = pageFetch(input, init);
    if (input === '/api/v1/downloads' && !(init && init.method)) {
      answer.then((res) => {
        if (!res.ok) { record(); return; }
        const body = res.json;
        res.json = () => {
          const parsed = body.call(res);
          parsed.then(record, record);
          return parsed;
        };
      }, () => {});
    }
    return answer;
  };
};

const profile = mkdtempSync(join(tmpdir(), 'zyq-chromium-'));
// A fresh profile of its own (--user-data-dir), removed at the end.
const browser = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
         '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});

browser.setDefaultTimeout(kWaitMs);
browser.setDefaultNavigationTimeout(kWaitMs);

try {
  const page = await browser.newPage();
  const sent = [];
  page.on('request', (r) => sent.push({ at: Date.now(), method: r.method(), url: r.url(), body: r.postData(),
                                        type: r.headers()['content-type'], auth: r.headers()['authorization'] }));
  const lists = () => sent.filter((r) => r.method === 'GET' && new URL(r.url).pathname === '/api/v1/downloads');
  const posts = (path) => sent.filter((r) => r.method === 'POST' && new URL(r.url).pathname === path);
  const listText = () => page.$eval('#list', (e) => e.textContent);
  // Clicks row i's button `name` where it is at this moment.
  const rowButton = (i, name) => page.locator('#list .item').nth(i).getByRole('button', { name, exact: true });
  const clickRowButton = (i, name) => rowButton(i, name).dispatchEvent('click');

  if (mode === 'token') {
    await page.goto(base + '/');
    await waitFor(async () => (await listText()) === 'Auth required or error', '"Auth required or error"');
    await page.fill('#url', 'http://example.test/x');
    await page.click('#add');
    await waitFor(async () => (await page.inputValue('#url')) === '', 'the field to clear after a refused add');
    check(posts('/api/v1/downloads').length === 1, 'one add request');
    check(sent.every((r) => r.auth === undefined), 'no Authorization header from the page');
    console.log('auth-text=' + (await listText()));
  } else if (mode === 'csp') {
    await page.addInitScript(() => {
      window.__violations = [];
      document.addEventListener('securitypolicyviolation',
                                (e) => window.__violations.push(e.violatedDirective + ' ' + e.blockedURI));
    });
    const consoleViolations = [];
    page.on('console', (m) => { if (/Content.Security.Policy/i.test(m.text())) consoleViolations.push(m.text()); });
    const response = await page.goto(base + '/');
    const policy = response.headers()['content-security-policy'];
    check(policy !== undefined, 'a Content-Security-Policy on the page');
    console.log('csp=' + policy);
    await waitFor(async () => (await page.$$('#list .item')).length > 0, 'the rows under the policy');
    await clickRowButton(0, 'Pause');
    await waitFor(async () => sent.some((r) => r.method === 'POST' && r.url.endsWith('/pause')), 'the pause request');
    await page.fill('#url', 'http://example.test/under-csp');
    await page.click('#add');
    await waitFor(async () => (await page.inputValue('#url')) === '', 'the field to clear after an add');
    // One more refresh after the clicks, so anything the policy blocks has been tried.
    const seen = lists().length;
    await waitFor(async () => lists().length > seen + 1, 'two more refreshes');
    const violations = await page.evaluate(() => window.__violations);
    check(violations.length === 0 && consoleViolations.length === 0,
          'no policy violation: ' + JSON.stringify(violations.concat(consoleViolations)));

    // Framed by another page, the dashboard does not load, so none of its buttons can be
    // clicked through a disguise.
    const framer = await browser.newPage();
    await framer.setContent('<iframe id="f" src="' + base + '/" width="600" height="400"></iframe>');
    await framer.waitForTimeout(1500);
    const framed = framer.frames().filter((f) => f !== framer.mainFrame());
    let framedRows = 0;
    for (const f of framed) {
      try { framedRows += await f.$$eval('#list, #url', (e) => e.length); } catch (e) { /* an error page */ }
    }
    check(framedRows === 0, 'the dashboard renders inside a frame');
    console.log('framed=blocked');
  } else if (mode === 'slow') {
    // The application holds the first list answer; the later refreshes are answered at once.
    // Timed from the page's second list request, so that a slow start under load does not count.
    await page.goto(base + '/');
    await waitFor(async () => (await page.$$('#list .item')).length > 0, 'the rows after a held list answer');
    console.log('rows-after-ms=' + (Date.now() - lists()[1].at));
  } else if (mode === 'narrow') {
    await page.setViewportSize({ width: 375, height: 800 });
    await page.goto(base + '/');
    await waitFor(async () => (await page.$$('#list .item')).length > 1, 'the rows');
    const outside = await page.evaluate(() => Array.from(document.querySelectorAll('button')).flatMap((b) => {
      const card = b.closest('.card').getBoundingClientRect();
      const r = b.getBoundingClientRect();
      const inside = r.left >= card.left && r.right <= card.right && r.top >= card.top && r.bottom <= card.bottom;
      return inside ? [] : [b.textContent + ' at ' + Math.round(r.left) + '..' + Math.round(r.right) +
                            ' in card ' + Math.round(card.left) + '..' + Math.round(card.right)];
    }));
    check(outside.length === 0, 'buttons outside their card: ' + outside.join('; '));
    const scroll = await page.evaluate(() => document.documentElement.scrollWidth);
    check(scroll <= 375, 'the page scrolls sideways: ' + scroll);
    if (screenshot) {
      await page.screenshot({ path: screenshot, fullPage: true });
      console.log('screenshot=' + screenshot);
    }
  } else if (mode === 'focus') {
    await page.goto(base + '/');
    await waitFor(async () => (await page.$$('#list .item')).length > 1, 'the rows');
    // Tab from the Add button into the list: the first row's Pause, then its Resume.
    await page.focus('#add');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    const focused = () => page.evaluate(() => {
      const b = document.activeElement;
      const item = b && b.closest('.item');
      return item ? item.children[0].children[0].textContent + '/' + b.textContent : String(b && b.tagName);
    });
    const before = await focused();
    console.log('focus-before=' + before);
    const seen = lists().length;
    await waitFor(async () => lists().length >= seen + 2, 'two refreshes');
    await page.waitForTimeout(300);
    console.log('focus-after=' + (await focused()));
    // The keyboard goes on from there: Enter presses the focused button.
    await page.keyboard.press('Enter');
    await waitFor(async () => sent.some((r) => r.method === 'POST' && r.url.endsWith('/resume')), 'Enter on Resume');
  } else if (mode === 'cookies') {
    // Fifteen cookies of 4000 bytes: about 60 KiB on every request to the server.
    const host = new URL(base).hostname;
    await browser.addCookies(Array.from({ length: 15 }, (_, i) => ({
      name: 'jar' + i, value: 'v'.repeat(3995), domain: host, path: '/',
    })));
    await page.goto(base + '/');
    await waitFor(async () => (await page.$$('#list .item')).length > 0, 'the rows with a full cookie jar');
    const cookieBytes = (await browser.cookies(base)).reduce((n, c) => n + c.name.length + c.value.length + 3, 0);
    console.log('cookie-bytes=' + cookieBytes);
  } else if (mode === 'press') {
    // The row of the file named --row changes its text at every list answer (the application's
    // fixture sees to that). A selection inside its file name, and a mouse press on its Pause
    // button that a refresh interrupts, must both survive.
    const name = option('row');
    await page.addInitScript(watchAnswers);
    await page.goto(base + '/');
    const views = () => page.evaluate(() => window.__views);
    const nextAnswer = async (what) => {
      const seen = (await views()).length;
      await waitFor(async () => (await views()).length > seen, what);
      const all = await views();
      check(all[all.length - 1] !== all[all.length - 2], 'the answer changed the list: ' + all[all.length - 1]);
    };
    await waitFor(async () => (await views()).some((v) => v.includes(' ' + name + ' / ')), 'the row of ' + name);
    const selected = await page.evaluate((name) => {
      const cell = Array.from(document.querySelectorAll('#list .item'), (it) => it.children[0].children[0])
        .find((c) => c.textContent === name);
      getSelection().setBaseAndExtent(cell.firstChild, 2, cell.firstChild, name.length - 2);
      return getSelection().toString();
    }, name);
    check(selected === name.slice(2, -2), 'the selection made: ' + selected);
    await nextAnswer('a refresh with part of the name selected');
    const kept = await page.evaluate(() => getSelection().toString());
    // Printed for the caller to judge, so that the click below is tried whatever became of it.
    console.log('selection-after=' + kept);

    const at = await page.evaluate((name) => {
      const item = Array.from(document.querySelectorAll('#list .item'))
        .find((it) => it.children[0].children[0].textContent === name);
      const pause = Array.from(item.querySelectorAll('button')).find((b) => b.textContent === 'Pause');
      const r = pause.getBoundingClientRect();
      return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
    }, name);
    await page.mouse.move(at.x, at.y);
    await page.mouse.down();
    await nextAnswer('a refresh while the mouse is down');
    await page.mouse.up();
    // A click sends its request at once: two list requests later it has gone out or never will.
    const seen = lists().length;
    await waitFor(async () => lists().length >= seen + 2, 'two refreshes after the release');
    const pauses = sent.filter((r) => r.method === 'POST' && r.url.endsWith('/pause')).length;
    console.log('pause-requests=' + pauses);
    check(pauses === 1, 'the click across a refresh sent one pause request');
  } else if (mode === 'sequence') {
    // Prints what the list shows after each of the first --answers list answers (see
    // watchAnswers, the first row focused), then clicks every row's Pause button of what it
    // shows at the end.
    const count = Number(option('answers'));
    await page.addInitScript(watchAnswers, { focusFirstRow: true });
    await page.goto(base + '/');
    await waitFor(async () => (await page.evaluate(() => window.__views.length)) >= count, count + ' list answers');
    const views = await page.evaluate(() => window.__views);
    views.slice(0, count).forEach((v, i) => console.log('view-' + i + '=' + v));
    const clicked = await page.evaluate(() => Array.from(document.querySelectorAll('#list .item'), (it) => {
      Array.from(it.querySelectorAll('button')).find((b) => b.textContent === 'Pause').click();
      return it.children[0].children[0].textContent;
    }));
    await waitFor(async () => sent.filter((r) => r.method === 'POST').length === clicked.length,
                  'the pause requests of ' + clicked.join(', '));
    console.log('paused=' + clicked.join(','));
  } else if (mode === 'empty') {
    await page.goto(base + '/');
    await waitFor(async () => (await page.$$('#list .muted')).length === 1, 'the empty list');
    check((await listText()) === 'No downloads', '"No downloads"');
  } else {
    // What the application lists, fetched the way the page does.
    const expected = await (await fetch(base + '/api/v1/downloads')).json();

    // When the page asks for the list, on its own clock: under load the request events reach
    // this script late and bunched together.
    await page.addInitScript(() => {
      window.__listedAt = [];
      const pageFetch = window.fetch;
      window.fetch = (input, init) => {
        if (input === '/api/v1/downloads' && !(init && init.method)) window.__listedAt.push(performance.now());
        return pageFetch(input, init);
      };
    });
    await page.goto(base + '/');
    await waitFor(async () => (await page.$$('#list .item')).length === expected.length, 'the rows');

    // Names, statuses and numbers show as text; nothing from them became markup.
    const rows = await page.evaluate(() => Array.from(document.querySelectorAll('#list .item')).map((it) => ({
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

    // The refresh timer: the first list at load, then every 1.5 s. Once it has asked three more
    // times, the requests in the 4.6 s that follow the first one are counted: a late tick (the
    // page starved of CPU) can only make them fewer.
    await waitFor(async () => (await page.evaluate(() => window.__listedAt.length)) >= 4, 'three refreshes');
    const listedAt = await page.evaluate(() => window.__listedAt);
    console.log('list-requests=' + listedAt.filter((t) => t - listedAt[0] <= 4600).length);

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
    await clickRowButton(0, 'Pause');
    await clickRowButton(2, 'Resume');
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
