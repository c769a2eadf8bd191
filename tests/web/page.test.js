// The workbench page on large texts and its newer looks, in Debian's
// Chromium: windowed highlighting, hovering a match, the dark scheme.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { chromium } = require('playwright-core');
const { startServer } = require('./harness.js');
const { exportTexts: formerExport } = require('./old_export.js');

let srv;
let browser;
let page;
const pageErrors = [];

before(async () => {
  srv = await startServer(['--timeout', '30']);
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
  page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  page.on('pageerror', (e) => pageErrors.push(e.message));
  await page.goto(srv.url);
});

after(async () => {
  assert.deepEqual(pageErrors, []);
  if (browser) await browser.close();
  if (srv) await srv.stop();
});

const status = () => page.locator('#status');

async function setText(text) {
  await page.evaluate((t) => {
    const ta = document.getElementById('text');
    ta.value = t;
    ta.dispatchEvent(new Event('input'));
  }, text);
}

// The marks drawn, as the match numbers their titles give.
const markedNumbers = () => page.$$eval('#highlights mark',
  (ms) => ms.map((m) => Number(/^match (\d+):/.exec(m.title)[1])));

test('a 10 MiB text: the lines in sight are marked wherever the text is scrolled', { timeout: 120_000 }, async () => {
  const line = 'see alice@example.com and bob@test.com here\n';  // 44 bytes, 2 matches
  const count = Math.floor((10 << 20) / line.length);
  await page.fill('#pattern', '(\\w+)@(\\w+)\\.com');
  await setText(line.repeat(count));
  const total = (2 * count).toLocaleString('en');
  await status().filter({ hasText: new RegExp(`^${total} matches$`) }).waitFor({ timeout: 60_000 });
  assert.match(await page.textContent('#timing'), new RegExp(`^${total} matches found in [\\d.,]+ ms on the server$`));
  let marked = await markedNumbers();
  assert.equal(marked[0], 1);
  assert.ok(marked.length < 2000, 'only the lines about the view are drawn');

  // Scrolled to the end: the last match is drawn, in sight.
  await page.evaluate(() => { const ta = document.getElementById('text'); ta.scrollTop = ta.scrollHeight; });
  await page.waitForFunction((n) => Array.from(document.querySelectorAll('#highlights mark'))
    .some((m) => m.title.startsWith(`match ${n}:`)), 2 * count, { timeout: 60_000 });
  marked = await markedNumbers();
  assert.equal(marked[marked.length - 1], 2 * count);
  const inSight = await page.evaluate(() => {
    const ta = document.getElementById('text').getBoundingClientRect();
    const marks = document.querySelectorAll('#highlights mark');
    const last = marks[marks.length - 1].getBoundingClientRect();
    return last.top >= ta.top && last.bottom <= ta.bottom;
  });
  assert.ok(inSight, 'the last mark lies where the textarea shows the last line');
  // Its row is in the table, numbered as in the whole text.
  const lastRow = page.locator('#match-table tbody tr').last();
  assert.equal(await lastRow.locator('td.num').textContent(), String(2 * count));

  // And half way.
  await page.evaluate(() => { const ta = document.getElementById('text'); ta.scrollTop = ta.scrollHeight / 2; });
  const middle = count;  // the match numbers about the middle line
  await page.waitForFunction((n) => Array.from(document.querySelectorAll('#highlights mark'))
    .some((m) => Math.abs(Number(/^match (\d+):/.exec(m.title)[1]) - n) < 40), middle, { timeout: 60_000 });
});

test('hovering a match lights its row, and hovering a row its match', async () => {
  await page.fill('#pattern', '(\\w+)@(\\w+)\\.com');
  await setText('mail alice@example.com, bob@test.com');
  await status().filter({ hasText: /^2 matches$/ }).waitFor();
  // The groups are drawn once the library's outline of the pattern came.
  await page.locator('#pattern-groups [data-group="2"]').waitFor();
  const row = page.locator('#match-table tbody tr').nth(1);
  await row.hover();
  assert.deepEqual(await page.$$eval('#highlights mark.hover', (ms) => ms.map((m) => m.textContent)), ['bob@test.com']);
  // The text view lies under the textarea: its marks are found by position.
  const box = await page.$eval('#highlights mark', (m) => { const r = m.getBoundingClientRect(); return { x: r.x + 3, y: r.y + r.height / 2 }; });
  await page.mouse.move(box.x, box.y);
  await page.waitForFunction(() => document.querySelector('#match-table tbody tr.hover td.num')?.textContent === '1');
  assert.deepEqual(await page.$$eval('#highlights mark.hover', (ms) => ms.map((m) => m.textContent)), ['alice@example.com']);
  // Its groups are named in the pattern too.
  assert.deepEqual(await page.$$eval('#pattern-groups .hover', (gs) => gs.map((g) => g.textContent)), ['(\\w+)', '(\\w+)']);
});

test('the dark scheme follows the system', async () => {
  const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  await page.emulateMedia({ colorScheme: 'light' });
  const light = await background();
  await page.emulateMedia({ colorScheme: 'dark' });
  const dark = await background();
  assert.notEqual(light, dark);
  const lum = (c) => { const [r, g, b] = c.match(/\d+/g).map(Number); return 0.2126 * r + 0.7152 * g + 0.0722 * b; };
  assert.ok(lum(dark) < 80 && lum(light) > 180, `${light} / ${dark}`);
  // The text stays readable on it, and so does a highlighted match.
  const ink = await page.evaluate(() => getComputedStyle(document.getElementById('text')).color);
  assert.ok(lum(ink) > 150, ink);
  await page.emulateMedia({ colorScheme: 'light' });
});

test('a file opened becomes the text', async () => {
  await page.fill('#pattern', '\\w+@\\w+\\.com');
  await page.setInputFiles('#open-file', { name: 'mail.txt', mimeType: 'text/plain', buffer: Buffer.from('to a@b.com\nand c@d.com\n') });
  await status().filter({ hasText: /^2 matches$/ }).waitFor();
  assert.equal(await page.inputValue('#text'), 'to a@b.com\nand c@d.com\n');
});

test('warnings come one line per rule, with a count and every place marked', async () => {
  await page.fill('#pattern', 'x[\\d][\\d]');
  const items = page.locator('#warnings li');
  await items.first().waitFor();
  assert.equal(await items.count(), 1);
  assert.equal(await items.first().locator('.rule').textContent(), 'escape-in-brackets ×2');
  assert.deepEqual(await items.first().locator('mark').allTextContents(), ['\\d', '\\d']);
});

test('generation offers (?m) for lines of the text, and refuses a NUL in an example', async () => {
  await setText('dates\n2024-01-15\n1999-12-31\n');
  await page.fill('#examples', '2024-01-15\n1999-12-31');
  await page.click('#generate');
  await page.locator('#gen-compact').filter({ hasText: /^\(\?m\)\^/ }).waitFor();
  await page.click('#use-generated');
  await status().filter({ hasText: /^2 matches$/ }).waitFor();
  await page.evaluate(() => { document.getElementById('examples').value = 'ab\u0000cd'; });
  await page.click('#generate');
  await page.locator('#generate-status').filter({ hasText: /NUL/ }).waitFor();
  assert.equal(await page.isDisabled('#use-generated'), true);
});

test('the replacement preview says it is working while the server works', async () => {
  await page.fill('#pattern', 'a');
  await setText('banana');
  await page.fill('#replacement', 'o');
  await page.locator('#replace-status').filter({ hasText: /^3 replacements$/ }).waitFor();
  // Between the keystroke and the answer the line says so.
  const seen = page.evaluate(() => new Promise((done) => {
    const el = document.getElementById('replace-status');
    new MutationObserver(() => { if (el.textContent === 'working…') done(true); }).observe(el, { childList: true, characterData: true, subtree: true });
  }));
  await page.fill('#replacement', 'u');
  assert.equal(await seen, true);
});

test('at 420 pixels wide nothing overflows', async () => {
  await page.setViewportSize({ width: 420, height: 900 });
  try {
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 420);
  } finally {
    await page.setViewportSize({ width: 1280, height: 900 });
  }
});

test('the tests panel: lines that must and must not match, green or red, kept in the link', async () => {
  await page.fill('#pattern', '\\d+');
  await page.fill('#must-match', '123\n12a');
  await page.fill('#must-not-match', 'abc\n7');
  const result = (list) => page.$$eval(`#${list}-results li`, (ls) => ls.map((l) => [l.textContent, l.className]));
  await page.locator('#tests-status').filter({ hasText: /^2 of 4 pass$/ }).waitFor();
  assert.deepEqual(await result('must-match'), [['123', 'pass'], ['12a', 'fail']]);
  assert.deepEqual(await result('must-not-match'), [['abc', 'pass'], ['7', 'fail']]);
  await page.selectOption('#test-mode', 'anywhere');
  await page.locator('#tests-status').filter({ hasText: /^3 of 4 pass$/ }).waitFor();
  assert.deepEqual(await result('must-match'), [['123', 'pass'], ['12a', 'pass']]);
  // Flags stay in front of the anchors: (?i) still reads the whole line.
  await page.selectOption('#test-mode', 'whole');
  await page.fill('#pattern', '(?i)[a-c]+');
  await page.fill('#must-match', 'ABC');
  await page.fill('#must-not-match', 'abcd');
  await page.locator('#tests-status').filter({ hasText: /^2 of 2 pass$/ }).waitFor();
  // The link keeps them.
  const link = await page.inputValue('#share-link');
  assert.match(link, /[#&]y=ABC(&|$)/);
  const other = await browser.newPage();
  await other.goto(link);
  await other.locator('#tests-status').filter({ hasText: /^2 of 2 pass$/ }).waitFor();
  assert.equal(await other.inputValue('#must-not-match'), 'abcd');
  await other.close();
  await page.fill('#must-match', '');
  await page.fill('#must-not-match', '');
});

test('lookaround and named groups are named as outside the dialect', async () => {
  for (const [pattern, what] of [['a(?=b)', 'a lookahead'], ['(?<y>\\d+)', 'a named group']]) {
    await page.fill('#pattern', pattern);
    await page.locator('#validation').filter({ hasText: `(${what}) is not part of this dialect` }).waitFor();
    assert.match(await page.textContent('#validation'), /^invalid: /);
    assert.equal(await page.locator('#warnings li[data-rule="outside-dialect"]').count(), 1);
  }
});

test('the matchers read bytes, and the table shows them as bytes', async () => {
  await page.fill('#pattern', '.');
  await setText('é😀');
  await status().filter({ hasText: /^6 matches$/ }).waitFor();
  assert.deepEqual(await page.locator('#match-table td.text').allTextContents(),
    ['"\\xC3"', '"\\xA9"', '"\\xF0"', '"\\x9F"', '"\\x98"', '"\\x80"']);
  await page.fill('#pattern', 'é.');
  await status().filter({ hasText: /^1 match$/ }).waitFor();
  assert.deepEqual(await page.locator('#match-table td.text').allTextContents(), ['"é\\xF0"']);
});

test('the export: the extended expression with its flags, grep -E, sed -E and C, each doing what the page does', async () => {
  const { execFileSync } = require('node:child_process');
  await page.fill('#pattern', '(?i)(\\w+)@(?:\\w+)\\.(com|org).?');
  await page.fill('#replacement', '$3:$1 $$');
  // The export follows the library's reading of the pattern typed.
  await page.waitForFunction(() => window.__tallowinDialect === document.getElementById('pattern').value);
  await page.locator('#export:not(.stale) dt').first().waitFor();
  const entries = await page.$$eval('#export dd pre', (ps) => ps.map((p) => p.textContent));
  assert.equal(entries[0], '([A-Za-z0-9_]+)@([A-Za-z0-9_]+)\\.(com|org)[^\\n]?\n(flags REG_EXTENDED | REG_ICASE)');
  assert.match(entries[3], /regcomp\(&re, "\(\[A-Za-z0-9_\]\+\)@\(\[A-Za-z0-9_\]\+\)\\\\\.\(com\|org\)\[\^\\n\]\?", REG_EXTENDED \| REG_ICASE\);/);
  // The command lines, run: they pick the lines and make the replacements the page shows.
  const lines = 'Mail ALICE@example.COM\nnone here\nbob@test.org!\n';
  const grep = execFileSync('bash', ['-c', entries[1]], { input: lines }).toString();
  assert.equal(grep, 'Mail ALICE@example.COM\nbob@test.org!\n');
  const sed = execFileSync('bash', ['-c', entries[2]], { input: lines }).toString();
  await setText(lines);
  await page.locator('#replace-status').filter({ hasText: /^2 replacements$/ }).waitFor();
  assert.equal(sed, await page.textContent('#replace-result'));
});

test('the export writes, byte for byte, what the page wrote when it translated the pattern itself', { timeout: 120_000 }, async () => {
  const patterns = ['a.b', '(?s)a.b', '(?i)(\\w+)@(?:\\w+)\\.(com|org).?', '(?m)^\\d{2,3}?-\\s*$', '(?ims)x.*?y',
    '[]a.]\\D+', '[^]a][.]\\S', 'a{,3}b{2}??c{x}', '\\.\\(\\)\\\\', 'é.😀+', "it's \"quoted\" /a/b",
    '(?x)a', 'a(?i)b', '(?i', '(?mi)(a)|(b)|(?:c)', 'tab\\there', '\\W\\w[\\d]', 'a\\', '(?is)',
    '[[:digit:]]+x', '(?s)(.)(.)\\2', 'x|y|(z)*?'];
  const replacements = [['$2:$1 $$ ${1}', false], ['a/b&c\\d', true], ['$12 $& $0', false], ['', false]];
  for (const [i, pattern] of patterns.entries()) {
    const [replacement, literal] = replacements[i % replacements.length];
    await page.fill('#replacement', replacement);
    await page.setChecked('#literal', literal);
    await page.fill('#pattern', pattern);
    await page.waitForFunction((p) => window.__tallowinDialect === p && document.querySelectorAll('#export:not(.stale) dd pre').length === 4,
      pattern);
    const entries = await page.$$eval('#export dd pre', (ps) => ps.map((p) => p.textContent));
    // The command lines lost the raw line feed of the '\s' and '\S'
    // classes, which ended their pattern; the rest is as it was.
    const former = formerExport(pattern, replacement, literal);
    assert.deepEqual(entries, [former[0], former[1].replace(/\n/g, ''), former[2].replace(/\n/g, ''), former[3]], pattern);
  }
  // Where the former command lines failed: grep and sed take '\s' now.
  const { execFileSync } = require('node:child_process');
  await page.fill('#replacement', '<$1>');
  await page.setChecked('#literal', false);
  await page.fill('#pattern', '(\\S+)\\s+=');
  await page.waitForFunction(() => window.__tallowinDialect === '(\\S+)\\s+=' && document.querySelectorAll('#export:not(.stale) dd pre').length === 4);
  const [, grep, sed] = await page.$$eval('#export dd pre', (ps) => ps.map((p) => p.textContent));
  const lines = 'key\t= 1\nnone\nname  =x\n';
  assert.equal(execFileSync('bash', ['-c', grep], { input: lines }).toString(), 'key\t= 1\nname  =x\n');
  assert.equal(execFileSync('bash', ['-c', sed], { input: lines }).toString(), '<key> 1\nnone\n<name>x\n');
});

test('the quick reference says how each matcher reads each construct', async () => {
  await page.click('#reference-pane summary');
  const rows = await page.$$eval('.reference tbody tr', (trs) => trs.map((tr) => Array.from(tr.cells, (c) => c.textContent)));
  assert.ok(rows.length >= 15);
  assert.ok(rows.every((r) => r.length === 3 && r.every((c) => c.length > 0)));
  const nonCapturing = rows.find((r) => r[0] === '(?:...)');
  assert.match(nonCapturing[1], /counts/);
  assert.match(nonCapturing[2], /neither reported nor counted/);
});

test('Explain marks "≠" only where the matchers read the pattern differently', async () => {
  await page.fill('#pattern', '[\\d]\\t(?:a)(b)');
  await page.locator('#explain-tree .intent').nth(1).waitFor();
  const kinds = await page.$$eval('#explain-tree li', (lis) => lis.map((li) => [li.dataset.kind, li.classList.contains('differs')]));
  assert.deepEqual(kinds.filter(([, d]) => d).map(([k]) => k), ['group']);
  assert.deepEqual(await page.$$eval('#explain-tree .intent', (ns) => ns.map((n) => n.textContent.slice(0, 24))),
    ['note: inside brackets \'\\', 'note: \'\\t\' matches the t']);
});

test('a pattern valid for both matchers that cannot run on the text says so in its verdict', async () => {
  await page.fill('#pattern', 'a');
  await setText('a'.repeat(3_000_000));
  await status().filter({ hasText: /matches$/ }).waitFor({ timeout: 30_000 });
  await page.fill('#pattern', 'a{20000}');
  // Refused at once, or stopped: either way the verdict no longer says only "valid".
  await page.locator('#validation').filter({ hasText: /^valid, but it cannot run on this text: pattern too costly/ })
    .waitFor({ timeout: 60_000 });
  await setText('short');
});

test('hovering a group of the pattern lights its spans in the text', async () => {
  await page.fill('#pattern', '(\\w+)@(\\w+)\\.com');
  await setText('mail alice@example.com, bob@test.com');
  await status().filter({ hasText: /^2 matches$/ }).waitFor();
  await page.locator('#pattern-groups [data-group="2"]').hover();
  assert.deepEqual(await page.$$eval('#highlights span.hover', (ss) => ss.map((s) => s.textContent)), ['example', 'test']);
});

test('the groups drawn in the pattern are the library\'s reading of it, on either matcher', async () => {
  const drawn = () => page.$$eval('#pattern-groups [data-group]', (gs) => gs.map((g) => [Number(g.dataset.group), g.textContent]));
  const groupsDrawn = (n) => page.waitForFunction((k) => document.querySelectorAll('#pattern-groups [data-group]').length === k, n);
  const lit = () => page.$$eval('#pattern-groups .hover', (gs) => gs.map((g) => g.dataset.group));
  await page.fill('#pattern', 'é(?:a)(b(c))');
  await setText('éabc éabc');
  await status().filter({ hasText: /^2 matches$/ }).waitFor();
  await groupsDrawn(3);
  // The system engine numbers '(?:' too; a match reports the others only.
  assert.deepEqual(await drawn(), [[1, '(?:a)'], [2, '(b(c))'], [3, '(c)']]);
  await page.locator('#match-table tbody tr').nth(1).hover();
  assert.deepEqual(await lit(), ['2', '3']);
  await page.mouse.move(0, 0);
  await page.selectOption('#matcher', 'backtracking');
  await groupsDrawn(2);
  assert.deepEqual(await drawn(), [[1, '(b(c))'], [2, '(c)']]);
  await status().filter({ hasText: /^2 matches \(backtracking matcher\)$/ }).waitFor();
  await page.locator('#match-table tbody tr').nth(0).hover();
  assert.deepEqual(await lit(), ['1', '2']);
  await page.mouse.move(0, 0);
  await page.selectOption('#matcher', 'engine');

  // The spans and numbers are the outline's, not the page's own reading:
  // an outline with the numbers swapped is drawn swapped.
  await page.route('**/api/explain', async (route) => {
    const res = await route.fetch();
    const doc = await res.json();
    const [a, b] = doc.tree.items;
    [a.engine_group, b.engine_group] = [b.engine_group, a.engine_group];
    await route.fulfill({ response: res, json: doc });
  });
  try {
    await page.fill('#pattern', '(x)(y)');
    await groupsDrawn(2);
    assert.deepEqual(await drawn(), [[2, '(x)'], [1, '(y)']]);
  } finally {
    await page.unroute('**/api/explain');
  }
});
