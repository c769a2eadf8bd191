// The workbench page in headless Chromium (Debian's, driven by
// playwright-core; nothing downloads a browser), against a real server.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');
const {
  HELD, HOLD, startServer, stillRunning, waitFor, oracle,
} = require('./harness.js');

const ARTIFACTS = process.env.TALLOWIN_ARTIFACTS || path.join(__dirname, 'artifacts');

let srv;
let browser;
let page;
const pageErrors = [];

before(async () => {
  // A limit no quick query comes near, and a slot for each of the page's
  // queries at once, however loaded the machine; the time limit is shown by
  // a server of its own.
  srv = await startServer(['--timeout', '120', '--max-queries', '16']);
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
  const context = await browser.newContext({ viewport: { width: 1400, height: 1000 } });
  page = await watchedPage(context);
  await page.goto(srv.url);
});

// The page breaking its own Content-Security-Policy, or throwing, fails the run.
async function watchedPage(context) {
  const p = await context.newPage();
  p.on('pageerror', (e) => pageErrors.push(String(e)));
  p.on('console', (m) => { if (m.type() === 'error') pageErrors.push(m.text()); });
  return p;
}

after(async () => {
  if (browser) await browser.close();
  if (srv) await srv.stop();
});

const status = () => page.locator('#status');
const rows = () => page.locator('#match-table tbody tr');

async function typeQuery(pattern, text) {
  await page.fill('#text', text);
  await page.fill('#pattern', pattern);
}

// The text view's marks: one per match, with the text each one covers.
const marks = () => page.$$eval('mark', (ms) => ms.map((m) => ({
  text: m.textContent,
  cls: m.className,
  inView: m.closest('#highlights') !== null,
  groups: Array.from(m.querySelectorAll('span'), (s) => [s.className, s.textContent]),
})));

test('typing a pattern and a text highlights the matches and fills the table', async () => {
  await typeQuery('(\\w+)@(\\w+)\\.com', 'mail alice@example.com, bob@test.com');
  await assert.doesNotReject(status().filter({ hasText: /^2 matches$/ }).waitFor());
  assert.deepEqual(await marks(), [
    { text: 'alice@example.com', cls: 'm0', inView: true, groups: [['g1', 'alice'], ['g2', 'example']] },
    { text: 'bob@test.com', cls: 'm1', inView: true, groups: [['g1', 'bob'], ['g2', 'test']] },
  ]);
  assert.equal(await rows().count(), 2);
  const first = rows().nth(0);
  assert.equal(await first.locator('td.range').textContent(), '5..22');
  assert.equal(await first.locator('td.text').textContent(), '"alice@example.com"');
  assert.deepEqual(await first.locator('.groups li').allTextContents(), ['1 5..10 "alice"', '2 11..18 "example"']);
});

test('empty matches are thin marks; a multi-byte text keeps its marks in place', async () => {
  await typeQuery('x*', 'ab');
  await status().filter({ hasText: /^3 matches$/ }).waitFor();
  const empty = await marks();
  assert.equal(empty.length, 3);
  assert.ok(empty.every((m) => m.text === '' && / empty$/.test(m.cls)));
  // Byte offsets from the library, characters on the page.
  await typeQuery('é|[a-z]+', 'éa bé c');
  await status().filter({ hasText: /^5 matches$/ }).waitFor();
  assert.deepEqual((await marks()).map((m) => m.text), ['é', 'a', 'b', 'é', 'c']);
  assert.deepEqual(await page.locator('td.range').allTextContents(), ['0..2', '2..3', '4..5', '5..7', '8..9']);
});

// The toggles edit the pattern once the library's reading of it is there:
// at once when the check has answered, else when its answer comes.
const patternBecomes = (value) => page.waitForFunction((v) => document.getElementById('pattern').value === v, value);
const flagsRead = (pattern) => page.waitForFunction((p) => window.__tallowinDialect === p, pattern);

test('the flag toggles edit the leading group', async () => {
  await typeQuery('hello', 'Hello hello HELLO');
  await status().filter({ hasText: /^1 match$/ }).waitFor();
  await page.check('#flag-i');
  await patternBecomes('(?i)hello');
  assert.equal(await page.inputValue('#pattern'), '(?i)hello');
  await status().filter({ hasText: /^3 matches$/ }).waitFor();
  await page.check('#flag-s');
  await patternBecomes('(?is)hello');
  assert.equal(await page.inputValue('#pattern'), '(?is)hello');
  await page.uncheck('#flag-i');
  await patternBecomes('(?s)hello');
  assert.equal(await page.inputValue('#pattern'), '(?s)hello');
  await page.uncheck('#flag-s');
  await patternBecomes('hello');
  assert.equal(await page.inputValue('#pattern'), 'hello');
  await status().filter({ hasText: /^1 match$/ }).waitFor();
  // Typed by hand, the group sets the toggles.
  await page.fill('#pattern', '(?mi)^h');
  await flagsRead('(?mi)^h');
  assert.deepEqual(await Promise.all(['i', 'm', 's'].map((f) => page.isChecked(`#flag-${f}`))), [true, true, false]);
  // Quick toggles: the second before the check of what the first wrote has
  // answered; it applies to that pattern. A group the library does not
  // read as flags (upper case) is kept as pattern text.
  await page.fill('#pattern', '(?I)x');
  await flagsRead('(?I)x');
  assert.deepEqual(await Promise.all(['i', 'm', 's'].map((f) => page.isChecked(`#flag-${f}`))), [false, false, false]);
  await page.check('#flag-m');
  await page.check('#flag-s');
  await patternBecomes('(?ms)(?I)x');
  await flagsRead('(?ms)(?I)x');
  assert.deepEqual(await Promise.all(['i', 'm', 's'].map((f) => page.isChecked(`#flag-${f}`))), [false, true, true]);
});

test('the replacement preview', async () => {
  await typeQuery('a', 'banana');
  await page.fill('#replacement', 'o');
  await page.locator('#replace-result').filter({ hasText: /^bonono$/ }).waitFor();
  assert.equal(await page.textContent('#replace-status'), '3 replacements');
  await page.fill('#replacement', '');
});

test('the replacement reads group references unless it is literal', async () => {
  await typeQuery('(\\d{4})-(\\d{2})-(\\d{2})', 'from 2024-01-02 to 1999-12-31.');
  await page.fill('#replacement', '$3/$2/$1');
  assert.equal(await page.isChecked('#literal'), false);
  await page.locator('#replace-result').filter({ hasText: /^from 02\/01\/2024 to 31\/12\/1999\.$/ }).waitFor();
  assert.equal(await page.textContent('#replace-status'), '2 replacements');
  await page.check('#literal');
  await page.locator('#replace-result').filter({ hasText: /^from \$3\/\$2\/\$1 to \$3\/\$2\/\$1\.$/ }).waitFor();
  await page.uncheck('#literal');
  // A template the library refuses: its message.
  await page.fill('#replacement', '<$7>');
  const message = JSON.parse(oracle([{ kind: 'substitute', pattern: '(\\d{4})-(\\d{2})-(\\d{2})',
    text: 'x', replacement: '<$7>' }])[0]).refused;
  assert.match(message, /^unknown group 7/);
  await page.locator('#replace-status.error').filter({ hasText: message }).waitFor();
  assert.equal(await page.textContent('#replace-result'), '');
  await page.fill('#replacement', '');
});

test('an invalid pattern: the library\'s message, each matcher\'s word', async () => {
  await typeQuery('(', 'abc');
  const message = JSON.parse(oracle([{ kind: 'validate', pattern: '(' }])[0]).error;
  await page.locator('#validation').filter({ hasText: `invalid: ${message}` }).waitFor();
  await status().filter({ hasText: `invalid pattern: ${message}` }).waitFor();
  assert.match(await page.getAttribute('#status', 'class'), /error/);
  assert.equal(await page.textContent('#verdict-engine'), `system engine: ${message}`);
  assert.match(await page.textContent('#verdict-backtracking'), /^backtracking matcher: \S/);
  assert.equal(await page.locator('mark').count(), 0);
  assert.equal(await rows().count(), 0);
  // The check names the position of the '(' left open.
  await page.locator('#caret').waitFor();
  assert.equal(await page.textContent('#caret-mark'), '^');
});

test('the error position the check gives is shown as a caret', async () => {
  const check = JSON.parse(oracle([{ kind: 'check', pattern: 'ab(c' }])[0]);
  const offset = [check.engine, check.backtracking].find((v) => !v.ok && typeof v.offset === 'number').offset;
  await page.fill('#pattern', 'ab(c');
  await page.locator('#caret-pattern').filter({ hasText: /^ab\(c$/ }).waitFor();
  assert.equal(await page.textContent('#caret-mark'), `${' '.repeat(offset)}^`);
  assert.equal(offset, 2);
  // Only the backtracking matcher refuses ')': its word and its position.
  await page.fill('#pattern', 'a)');
  const closing = JSON.parse(oracle([{ kind: 'check', pattern: 'a)' }])[0]);
  await page.locator('#caret-pattern').filter({ hasText: /^a\)$/ }).waitFor();
  assert.equal(await page.textContent('#caret-mark'), `${' '.repeat(closing.backtracking.offset)}^`);
  assert.equal(await page.textContent('#verdict-engine'), 'system engine: accepts it');
  assert.equal(await page.textContent('#verdict-backtracking'), `backtracking matcher: ${closing.backtracking.message}`);
  assert.equal(await page.textContent('#validation'), `invalid: ${closing.backtracking.message}`);
  // A valid pattern takes the caret away.
  await page.fill('#pattern', 'ab');
  await page.locator('#validation').filter({ hasText: /^valid/ }).waitFor();
  assert.equal(await page.isVisible('#caret'), false);
});

test('a warning of the check marks its span in the pattern', async () => {
  await page.fill('#pattern', 'x[\\d]+é');
  const want = JSON.parse(oracle([{ kind: 'check', pattern: 'x[\\d]+é' }])[0]).warnings;
  assert.deepEqual(want.map((w) => w.rule), ['escape-in-brackets']);
  const items = page.locator('#warnings li');
  await items.first().waitFor();
  assert.equal(await items.count(), 1);
  assert.equal(await items.first().getAttribute('data-rule'), 'escape-in-brackets');
  assert.equal(await items.first().locator('mark').textContent(), '\\d');
  assert.equal(await items.first().locator('code').textContent(), 'x[\\d]+é');
  assert.equal(await items.first().locator('.message').textContent(), want[0].message);
  await page.locator('#validation').filter({ hasText: /^valid/ }).waitFor();
  await page.fill('#pattern', 'x[0-9]+');
  await page.locator('#warnings li').waitFor({ state: 'detached' });
});

test('the explanation is the library\'s tree as an outline', async () => {
  const pattern = '(?:a)(b|c)+\\d';
  const doc = JSON.parse(oracle([{ kind: 'explain', pattern }])[0]);
  // Depth, span text, description and whether the matchers differ, for
  // every node in order (the pattern is ASCII: bytes are characters).
  const flat = [];
  const walk = (n, depth) => {
    flat.push([depth, pattern.slice(n.start, n.end), n.description, n.differs.length > 0]);
    for (const k of n.items || (n.child ? [n.child] : [])) walk(k, depth + 1);
  };
  walk(doc.tree, 0);
  assert.ok(flat.some((f) => f[3]), 'the non-capturing group differs');
  await page.fill('#pattern', pattern);
  await page.locator('#explain-tree li').nth(flat.length - 1).waitFor();
  const shownTree = await page.$$eval('#explain-tree li', (lis) => lis.map((li) => {
    let depth = 0;
    for (let p = li.parentElement; p.id !== 'explain-tree'; p = p.parentElement) if (p.tagName === 'UL') depth++;
    return [depth, li.querySelector(':scope > .node .span').textContent,
      li.querySelector(':scope > .node .desc').textContent, li.classList.contains('differs')];
  }));
  assert.deepEqual(shownTree, flat);
  // Updated with the pattern; one the parser refuses says why.
  await page.fill('#pattern', 'a(');
  await page.locator('#explain-status.error').filter({ hasText: 'unclosed group' }).waitFor();
  assert.equal(await page.locator('#explain-tree li').count(), 0);
});

test('generation makes a pattern that becomes the current one', async () => {
  await typeQuery('x', 'abc1 abd22 x-9');
  await page.fill('#examples', 'abc1\nabd22\n');
  await page.click('#generate');
  const want = JSON.parse(oracle([{ kind: 'generate', examples: ['abc1', 'abd22'] }])[0]);
  await page.locator('#gen-compact').filter({ hasText: want.pattern }).waitFor();
  assert.equal(await page.textContent('#gen-verbose'), want.verbose);
  await page.click('#use-generated');
  assert.equal(await page.inputValue('#pattern'), want.pattern);
  await page.locator('#validation').filter({ hasText: /^valid/ }).waitFor();
  // Examples that are lines of the text: the anchored pattern is offered
  // with (?m), and its toggle follows.
  await page.fill('#text', 'abc1\nabd22\nx-9');
  await page.click('#generate');
  await page.locator('#generate-status').filter({ hasText: /\(\?m\) added/ }).waitFor();
  assert.equal(await page.textContent('#gen-compact'), `(?m)${want.pattern}`);
  await page.click('#use-generated');
  await page.waitForFunction((p) => window.__tallowinDialect === p, `(?m)${want.pattern}`);
  assert.equal(await page.isChecked('#flag-m'), true);
  await status().filter({ hasText: /^2 matches$/ }).waitFor();
});

test('the backtracking matcher lists its own matches', async () => {
  await typeQuery('\\ba\\w', 'ab ba ac');
  await status().filter({ hasText: /^2 matches$/ }).waitFor();
  await page.selectOption('#matcher', 'backtracking');
  await status().filter({ hasText: /^2 matches \(backtracking matcher\)$/ }).waitFor();
  assert.deepEqual((await marks()).map((m) => m.text), ['ab', 'ac']);
  await page.selectOption('#matcher', 'engine');
});

test('a long text: the count of all, the first 2000 drawn', async () => {
  await page.fill('#pattern', 'a');
  await page.evaluate(() => {
    const t = document.getElementById('text');
    t.value = 'a'.repeat(100000);
    t.dispatchEvent(new Event('input'));
  });
  await status().filter({ hasText: /^100,000 matches$/ }).waitFor();
  assert.equal(await page.locator('mark').count(), 2000);
  assert.equal(await rows().count(), 2000);
  assert.equal(await page.textContent('#table-note'), 'showing the first 2,000 of 100,000 matches');
});

test('a query past the time limit says it was stopped', async () => {
  // The held query is still running at the limit (harness.js).
  const limited = await startServer(['--timeout', '1'], HOLD);
  const held = await watchedPage(page.context());
  try {
    await held.goto(limited.url);
    await held.fill('#text', HELD.text);
    await held.fill('#pattern', HELD.pattern);
    await held.locator('#status').filter({ hasText: /^stopped after 1 s/ }).waitFor();
    assert.equal(await held.locator('mark').count(), 0);
  } finally {
    await held.close();
    await limited.stop();
  }
});

test('a newer keystroke ends the query the older one started', async () => {
  // The limit is far off: only the page's newer query can end the held one.
  const server = await startServer(['--timeout', '600'], HOLD);
  const p = await watchedPage(page.context());
  try {
    await p.goto(server.url);
    await p.fill('#text', HELD.text);
    await p.fill('#pattern', HELD.pattern);
    const worker = await waitFor(() => server.held()[0]);
    await p.fill('#pattern', 'held');
    await p.locator('#status').filter({ hasText: /^1 match$/ }).waitFor();
    await waitFor(() => !stillRunning(worker, server.proc.pid));
  } finally {
    await p.close();
    await server.stop();
  }
});

test('the link keeps the state, and opening it shows the matches at once', async () => {
  await page.fill('#text', 'Cat cat CAT; dog');
  await page.fill('#pattern', '(c)(a)t');
  await page.check('#flag-i');
  await page.fill('#replacement', '+');
  await page.selectOption('#matcher', 'backtracking');
  await status().filter({ hasText: /^3 matches/ }).waitFor();
  await page.click('#copy-link');
  const link = await page.inputValue('#share-link');
  assert.match(link, /#p=\(%3Fi\)\(c\)\(a\)t&t=Cat%20cat%20CAT%3B%20dog&r=%2B&m=backtracking$/);

  await page.locator('#replace-result').filter({ hasText: '+ + +; dog' }).waitFor();

  const fresh = await page.context().newPage();
  await fresh.goto(link);
  await fresh.locator('#status').filter({ hasText: /^3 matches \(backtracking matcher\)$/ }).waitFor();
  assert.equal(await fresh.inputValue('#pattern'), '(?i)(c)(a)t');
  assert.equal(await fresh.inputValue('#text'), 'Cat cat CAT; dog');
  assert.equal(await fresh.inputValue('#replacement'), '+');
  assert.equal(await fresh.inputValue('#matcher'), 'backtracking');
  await fresh.waitForFunction(() => window.__tallowinDialect === '(?i)(c)(a)t');
  assert.equal(await fresh.isChecked('#flag-i'), true);
  assert.equal(await fresh.locator('mark').count(), 3);
  await fresh.locator('#replace-result').filter({ hasText: '+ + +; dog' }).waitFor();
  // The literal checkbox goes with the link too.
  await fresh.check('#literal');
  await fresh.click('#copy-link');
  assert.match(await fresh.inputValue('#share-link'), /&r=%2B&l=1&m=backtracking$/);
  await fresh.close();
});

test('every panel filled in, for the picture', async () => {
  await page.selectOption('#matcher', 'engine');
  await typeQuery('(\\w+)@(?:\\w+)\\.(com|org)', 'mail alice@example.com, bob@test.org or carol@site.net');
  await page.fill('#replacement', '$1 ($3)');
  await page.fill('#examples', 'alice@example.com\nbob@test.org');
  await page.click('#generate');
  await status().filter({ hasText: /^2 matches$/ }).waitFor();
  await page.locator('#replace-result').filter({ hasText: 'mail alice (com), bob (org) or carol@site.net' }).waitFor();
  await page.locator('#warnings li').waitFor();
  await page.locator('#explain-tree li.differs').first().waitFor();
  await page.locator('#use-generated:enabled').waitFor();
  await fs.promises.mkdir(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, 'workbench.png'), fullPage: true });
  if (process.env.TALLOWIN_DOCS_SCREENSHOT) {
    await page.screenshot({ path: process.env.TALLOWIN_DOCS_SCREENSHOT, fullPage: true });
  }
});

test('the page says so when the server is gone', async () => {
  await srv.stop();
  await page.fill('#pattern', 'dog');
  await status().filter({ hasText: 'the server is not answering' }).waitFor();
  assert.match(await page.getAttribute('#status', 'class'), /error/);
  assert.deepEqual(pageErrors.filter((e) => !/Failed to load resource/.test(e)), []);
});
