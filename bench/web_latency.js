// Keystroke to painted highlight in the workbench page, on a 1 MiB text:
// a key that completes a match on the first line, timed from its keydown
// to the frame after its mark appears; the median of 5, beside the same
// keystroke in a bare textarea of the same text (the baseline).
//
//   TALLOWIN_SERVE=build/release/tools/serve/tallowin-serve \
//   NODE_PATH=build/release/tools/serve/node/node_modules node bench/web_latency.js
'use strict';

const { chromium } = require('playwright-core');
const { startServer } = require('../tests/web/harness.js');

const RUNS = 5;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

function oneMiB() {
  const line = 'Write to alice@example.com or to bob@test.com about the 2,125 addresses here.\n';
  let text = 'zz@example.co\n';
  while (text.length < (1 << 20)) text += line;
  return text.slice(0, 1 << 20);
}

async function timeKey(page, arm) {
  // The first line ends in "co": the 'm' typed after it makes a match.
  await page.evaluate(arm);
  await page.keyboard.press('m');
  const ms = await page.evaluate(() => window.__latency);
  await page.keyboard.press('Backspace');
  await page.waitForTimeout(600);
  return ms;
}

(async () => {
  const srv = await startServer([]);
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  const text = oneMiB();

  // The workbench.
  await page.goto(srv.url);
  await page.fill('#pattern', '(\\w+)@(\\w+)\\.com');
  await page.evaluate((t) => {
    const ta = document.getElementById('text');
    ta.value = t;
    ta.dispatchEvent(new Event('input', { bubbles: true }));
  }, text);
  await page.waitForFunction(() => /match/.test(document.getElementById('status').textContent), null, { timeout: 60000 });
  await page.focus('#text');
  await page.evaluate(() => { const ta = document.getElementById('text'); ta.setSelectionRange(13, 13); ta.scrollTop = 0; });
  const bench = [];
  for (let i = 0; i < RUNS; i++) {
    bench.push(await timeKey(page, () => new Promise((armed) => {
      const ta = document.getElementById('text');
      const box = document.getElementById('highlights');
      window.__latency = new Promise((done) => {
        ta.addEventListener('keydown', () => {
          const t0 = performance.now();
          const seen = () => [...box.querySelectorAll('mark')].some((m) => m.textContent.startsWith('zz@example.com'));
          const obs = new MutationObserver(() => {
            if (!seen()) return;
            obs.disconnect();
            requestAnimationFrame(() => setTimeout(() => done(performance.now() - t0), 0));
          });
          obs.observe(box, { childList: true, subtree: true, characterData: true });
        }, { once: true });
      });
      armed();
    })));
  }

  // A bare textarea with the same text: keydown to the frame after the input.
  await page.setContent('<textarea id="t" style="width:100%;height:20em;font:14px/20px monospace"></textarea>');
  await page.evaluate((t) => { document.getElementById('t').value = t; }, text);
  await page.focus('#t');
  await page.evaluate(() => document.getElementById('t').setSelectionRange(13, 13));
  const bare = [];
  for (let i = 0; i < RUNS; i++) {
    bare.push(await timeKey(page, () => {
      const ta = document.getElementById('t');
      window.__latency = new Promise((done) => {
        ta.addEventListener('keydown', () => {
          const t0 = performance.now();
          ta.addEventListener('input', () => requestAnimationFrame(() => setTimeout(() => done(performance.now() - t0), 0)), { once: true });
        }, { once: true });
      });
    }));
  }
  console.log(JSON.stringify({ workbench_ms: bench.map((x) => +x.toFixed(1)), bare_ms: bare.map((x) => +x.toFixed(1)),
    workbench_median: +median(bench).toFixed(1), bare_median: +median(bare).toFixed(1),
    ratio: +(median(bench) / median(bare)).toFixed(2) }));
  await browser.close();
  await srv.stop();
})();
