// The workbench page: sends the pattern and the text to tallowin-serve as
// the user types and shows what the library answers. Every offset in the
// library's documents counts bytes of the UTF-8 text; the page converts
// them to positions in the JavaScript string before it draws anything.
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);

  const DEBOUNCE_MS = 150;
  // The highlights follow sooner: a query that a newer keystroke supersedes
  // is aborted, and the server ends its worker at once.
  const MATCH_DEBOUNCE_MS = 10;
  // Matches drawn in the text and listed in the table; the server is asked
  // for no more, and the count says how many there are in all.
  const RENDER_LIMIT = 2000;
  const MAX_TEXT_BYTES = 10485760;      // the library's limit (RX_MAX_TEXT_BYTES)
  const LINK_TEXT_LIMIT = 8000;         // characters of text kept in a shared link
  // The text view draws the lines in sight and this many screens of lines
  // above and below them; scrolling past those asks for the next window.
  const WINDOW_SCREENS = 1;
  const SCROLL_DEBOUNCE_MS = 40;
  const PREVIEW_LIMIT = 200000;         // characters of the replacement result shown
  const GROUP_COLOURS = 6;

  const ui = {
    pattern: $('pattern'), text: $('text'), highlights: $('highlights'),
    matcher: $('matcher'), replacement: $('replacement'), literal: $('literal'),
    mustMatch: $('must-match'), mustNot: $('must-not-match'), testMode: $('test-mode'),
    mustMatchResults: $('must-match-results'), mustNotResults: $('must-not-match-results'), testsStatus: $('tests-status'),
    exportList: $('export'),
    status: $('status'), timing: $('timing'), openFile: $('open-file'), patternGroups: $('pattern-groups'), tableNote: $('table-note'), tbody: document.querySelector('#match-table tbody'),
    validation: $('validation'), verdictEngine: $('verdict-engine'), verdictBack: $('verdict-backtracking'),
    caret: $('caret'), caretPattern: $('caret-pattern'), caretMark: $('caret-mark'), warnings: $('warnings'),
    explainStatus: $('explain-status'), explainTree: $('explain-tree'),
    replaceStatus: $('replace-status'), replaceResult: $('replace-result'),
    examples: $('examples'), generate: $('generate'), generateStatus: $('generate-status'),
    genCompact: $('gen-compact'), genVerbose: $('gen-verbose'), useGenerated: $('use-generated'),
    copyLink: $('copy-link'), shareLink: $('share-link'), linkNote: $('link-note'),
    flags: { i: $('flag-i'), m: $('flag-m'), s: $('flag-s') },
  };

  // Names this page to the server, one channel per kind of query, so that a
  // newer query of a channel ends the worker of the one before.
  const pageId = Array.from(crypto.getRandomValues(new Uint8Array(8)),
    (b) => b.toString(16).padStart(2, '0')).join('');
  const controllers = {};
  // Ends the request still running on a channel, if any.
  function cancel(channel) {
    if (controllers[channel]) controllers[channel].abort();
  }
  const generation = { match: 0, replace: 0, validate: 0, explain: 0 };

  class ServerGone extends Error {}

  async function post(channel, path, body) {
    if (controllers[channel]) controllers[channel].abort();
    const controller = new AbortController();
    controllers[channel] = controller;
    let res;
    try {
      res = await fetch(path, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Page-Id': `${pageId}:${channel}` },
        body: JSON.stringify(body),
        signal: controller.signal,
      });
    } catch (e) {
      if (e.name === 'AbortError') return null;
      throw new ServerGone('the server is not answering: is tallowin-serve still running?');
    }
    let doc = null;
    try {
      doc = JSON.parse(await res.text());
    } catch (e) {
      if (e.name === 'AbortError') return null;
    }
    if (controllers[channel] === controller) controllers[channel] = null;
    if (doc === null) doc = { error: `the server answered ${res.status} without a JSON document` };
    // A newer query of the same channel took this one's place: its answer
    // is on the way.
    if (res.status === 409 && doc.kind === 'superseded') return null;
    const timing = /query;dur=([\d.]+)/.exec(res.headers.get('Server-Timing') || '');
    return { status: res.status, ok: res.ok, doc, serverMs: timing ? Number(timing[1]) : null };
  }

  function setLine(el, text, kind) {
    el.textContent = text;
    el.classList.toggle('error', kind === 'error');
    el.classList.toggle('ok', kind === 'ok');
  }

  function errorText(doc) {
    if (doc.kind === 'timeout') return `${doc.error}: the time limit passed; try a simpler pattern or a shorter text`;
    return doc.error;
  }

  // ---- The pattern as the library reads it --------------------------------

  // The check's answer carries, beside both matchers' verdicts, the
  // library's reading of the pattern: its leading flag group (letters, and
  // length in bytes) and the system engine's text with its regcomp flags.
  // The flag toggles, the anchored tests and the export take them from
  // there, for the pattern that answer was for.
  const NO_FLAGS = { flags: '', flags_length: 0 };
  let dialect = { pattern: '', info: NO_FLAGS };
  let lastCheck = { pattern: null, answer: Promise.resolve(null) };

  function learnDialect(pattern, info) {
    dialect = { pattern, info };
    // For the page's tests: which pattern the toggles and the export show.
    window.__tallowinDialect = pattern;
    if (pattern !== ui.pattern.value) return;
    showFlags();
    drawExport();
  }

  // Asks for the check of the pattern; the reading in its answer goes to
  // learnDialect, and the answer itself holds the check's document.
  function askCheck(pattern) {
    const asked = post('validate', '/api/check', { pattern, dialect: true }).then((answer) => {
      if (!answer || !answer.ok) return answer;
      learnDialect(pattern, answer.doc.dialect);
      return { ...answer, doc: answer.doc.check };
    });
    lastCheck = { pattern, answer: asked.catch(() => null) };
    return asked;
  }

  // The reading of the pattern typed: at once when known, else from the
  // check on its way, or from one asked for now. Null when none comes (the
  // check failed, or the pattern changed meanwhile).
  async function dialectOf(pattern) {
    if (pattern === '') return NO_FLAGS;
    let asked = false, waited = null;
    while (dialect.pattern !== pattern) {
      if (ui.pattern.value !== pattern) return null;
      if (lastCheck.pattern !== pattern || lastCheck.answer === waited) {
        if (asked) return null;
        askCheck(pattern).catch(() => null);
        asked = true;
      }
      waited = lastCheck.answer;
      await waited;
    }
    return dialect.info;
  }

  // One toggle at a time: each reads the pattern the one before it wrote.
  // While one waits for the reading, the toggles show what was clicked.
  let flagEdits = Promise.resolve();
  let flagEditsPending = 0;
  function setFlag(flag, on) {
    ++flagEditsPending;
    flagEdits = flagEdits.then(async () => {
      const pattern = ui.pattern.value;
      const info = await dialectOf(pattern).catch(() => null);
      --flagEditsPending;
      if (!info || ui.pattern.value !== pattern) { showFlags(); return; }
      const set = new Set(info.flags);
      if (on) set.add(flag); else set.delete(flag);
      const kept = ['i', 'm', 's'].filter((f) => set.has(f)).join('');
      ui.pattern.value = (kept ? `(?${kept})` : '') + pattern.slice(info.flags_length);
      update({ now: true });
    });
  }

  // The toggles follow the reading of the pattern typed, once it has come.
  function showFlags() {
    const pattern = ui.pattern.value;
    if (flagEditsPending > 0 || (pattern !== '' && dialect.pattern !== pattern)) return;
    const flags = pattern === '' ? '' : dialect.info.flags;
    for (const f of ['i', 'm', 's']) ui.flags[f].checked = flags.includes(f);
  }

  // ---- Byte offsets to string positions --------------------------------------

  const encoder = new TextEncoder();

  // A function from byte offsets to positions in s. An offset inside a
  // character (the engine reads bytes, so '.' can stop half way through
  // one) goes to that character's start.
  function offsetMapper(s, offsets) {
    if (/^[\x00-\x7f]*$/.test(s)) return (b) => Math.min(b, s.length);
    const sorted = Array.from(new Set(offsets)).sort((a, b) => a - b);
    const map = new Map();
    let byte = 0, pos = 0;
    for (const target of sorted) {
      while (byte < target && pos < s.length) {
        const cp = s.codePointAt(pos);
        const units = cp > 0xffff ? 2 : 1;
        const bytes = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        if (byte + bytes > target) break;
        byte += bytes;
        pos += units;
      }
      map.set(target, pos);
    }
    return (b) => map.get(b) ?? s.length;
  }

  function matchOffsets(matches) {
    const out = [];
    for (const m of matches) {
      out.push(m.start, m.end);
      for (const g of m.groups) out.push(g.start, g.end);
    }
    return out;
  }

  // ---- The text view -------------------------------------------------------------

  function groupClass(index) { return `g${((index - 1) % GROUP_COLOURS) + 1}`; }

  // The pieces of one match, each in the colour of the innermost group that
  // covers it (groups may also lie side by side, or one inside another).
  function fillMatch(mark, text, m, s, e, at) {
    const groups = m.groups.map((g) => ({ index: g.index, s: at(g.start), e: at(g.end) }))
      .filter((g) => g.e > g.s && g.s >= s && g.e <= e);
    if (groups.length === 0) {
      if (e > s) mark.textContent = text.slice(s, e);
      return;
    }
    const cuts = Array.from(new Set([s, e, ...groups.flatMap((g) => [g.s, g.e])])).sort((a, b) => a - b);
    for (let k = 0; k + 1 < cuts.length; k++) {
      const a = cuts[k], b = cuts[k + 1];
      let best = null;
      for (const g of groups) {
        if (g.s <= a && g.e >= b && (!best || g.e - g.s < best.e - best.s)) best = g;
      }
      if (best) {
        const span = document.createElement('span');
        span.className = groupClass(best.index);
        span.dataset.group = String(best.index);
        span.textContent = text.slice(a, b);
        mark.append(span);
      } else {
        mark.append(text.slice(a, b));
      }
    }
  }

  // The lines of the text, read once per text: where each begins, and
  // whether the text is ASCII (then a byte offset is a string position).
  let lines = { text: null, starts: [0], ascii: true };
  function lineIndex(text) {
    if (lines.text === text) return lines;
    const starts = [0];
    for (let i = text.indexOf('\n'); i >= 0; i = text.indexOf('\n', i + 1)) starts.push(i + 1);
    lines = { text, starts, ascii: /^[\x00-\x7f]*$/.test(text) };
    return lines;
  }

  function lineHeight() { return parseFloat(getComputedStyle(ui.text).lineHeight) || 20; }
  function padTop() { return parseFloat(getComputedStyle(ui.text).paddingTop) || 0; }

  // The lines to draw: those in sight and a screen of them on either side,
  // as string positions and as the byte offset of the first.
  function visibleWindow(text) {
    const idx = lineIndex(text);
    const lh = lineHeight();
    const inSight = Math.ceil(ui.text.clientHeight / lh) + 1;
    const top = Math.floor(Math.max(0, ui.text.scrollTop - padTop()) / lh);
    const first = Math.max(0, Math.min(idx.starts.length - 1, top - inSight * WINDOW_SCREENS));
    const last = Math.min(idx.starts.length - 1, top + inSight * (1 + WINDOW_SCREENS));
    const start = idx.starts[first];
    const end = last + 1 < idx.starts.length ? idx.starts[last + 1] - 1 : text.length;
    const fromByte = idx.ascii ? start : encoder.encode(text.slice(0, start)).length;
    return { first, last, start, end, fromByte, lineCount: idx.starts.length, sightTop: top, sightLines: inSight };
  }

  // What the text view shows now: the window and its matches.
  let view = { text: null, win: null };

  function spacer(height, width) {
    const d = document.createElement('div');
    d.className = 'spacer';
    d.style.height = `${height}px`;
    if (width) d.style.width = `${width}px`;
    return d;
  }

  // Only the window's lines are laid out; spacers above and below give the
  // backdrop the textarea's height and width, so that both scroll alike.
  function drawHighlights(text, win, matches, first, at) {
    const box = ui.highlights;
    const lh = lineHeight();
    const frag = document.createDocumentFragment();
    frag.append(spacer(win.first * lh, ui.text.scrollWidth));
    const body = document.createElement('div');
    body.className = 'window';
    let pos = win.start;
    matches.forEach((m, i) => {
      const s = Math.max(at(m.start), win.start), e = Math.min(Math.max(at(m.end), s), win.end);
      if (s > win.end || s < pos) return;
      if (s > pos) body.append(text.slice(pos, s));
      const mark = document.createElement('mark');
      const n = first + i;
      mark.className = `m${n % 2}${e === s ? ' empty' : ''}`;
      mark.dataset.match = String(n);
      mark.title = `match ${n + 1}: ${m.start}..${m.end}`;
      fillMatch(mark, text, m, s, e, at);
      body.append(mark);
      pos = e;
    });
    body.append(text.slice(pos, win.end) + ' ');
    frag.append(body, spacer(Math.max(0, win.lineCount - win.last - 1) * lh));
    box.textContent = '';
    box.append(frag);
    view = { text, win, matches, first };
    syncScroll();
  }

  function drawPlain(text) {
    drawHighlights(text, visibleWindow(text), [], 0, (b) => b);
  }

  function syncScroll() {
    ui.highlights.scrollTop = ui.text.scrollTop;
    ui.highlights.scrollLeft = ui.text.scrollLeft;
    // Scrolled out of the lines drawn: the next window is asked for.
    const w = view.win;
    if (!w || view.text !== ui.text.value) return;
    const top = Math.floor(Math.max(0, ui.text.scrollTop - padTop()) / lineHeight());
    const bottom = top + Math.ceil(ui.text.clientHeight / lineHeight());
    if (top < w.first || (bottom > w.last && w.last < w.lineCount - 1)) scheduleWindow();
  }

  let scrollTimer = 0;
  function scheduleWindow() {
    clearTimeout(scrollTimer);
    scrollTimer = setTimeout(() => { if (ui.pattern.value) runMatch(); else drawPlain(ui.text.value); }, SCROLL_DEBOUNCE_MS);
  }

  // ---- The pattern's groups, and hovering ------------------------------------

  // The groups of the pattern as the library reads it: rx_explain's
  // outline gives each group's span in the pattern and its number on each
  // matcher (the system engine numbers '(?:' groups too, the backtracking
  // matcher only those that capture). Until the outline of the pattern now
  // typed has come, no group is drawn.
  let outline = { pattern: null, groups: [] };
  function learnGroups(pattern, tree) {
    const found = [];
    const walk = (n) => {
      if (n.kind === 'group') found.push(n);
      for (const k of nodeChildren(n)) walk(k);
    };
    if (tree) walk(tree);
    const at = offsetMapper(pattern, found.flatMap((g) => [g.start, g.end]));
    outline = {
      pattern,
      groups: found.map((g) => ({ start: at(g.start), end: at(g.end), engine: g.engine_group, backtracking: g.backtracking_group })),
    };
    drawPatternGroups();
  }

  function patternGroups(pattern, backtracking) {
    if (outline.pattern !== pattern) return [];
    return outline.groups.map((g) => ({ index: backtracking ? g.backtracking : g.engine, start: g.start, end: g.end }))
      .filter((g) => g.index)
      .sort((a, b) => a.start - b.start || b.end - a.end);
  }

  function drawPatternGroups() {
    const pattern = ui.pattern.value;
    const groups = patternGroups(pattern, ui.matcher.value === 'backtracking');
    const box = ui.patternGroups;
    box.textContent = '';
    if (groups.length === 0) return;
    // Nested spans, one per group, in the order the groups open.
    const stack = [{ el: box, end: Infinity }];
    let pos = 0;
    const flush = (to) => { if (to > pos) { stack[stack.length - 1].el.append(pattern.slice(pos, to)); pos = to; } };
    for (const g of groups) {
      while (stack[stack.length - 1].end <= g.start) { flush(stack[stack.length - 1].end); stack.pop(); }
      flush(g.start);
      const span = document.createElement('span');
      span.className = `grp ${groupClass(g.index)}`;
      span.dataset.group = String(g.index);
      span.title = `group ${g.index}`;
      stack[stack.length - 1].el.append(span);
      stack.push({ el: span, end: g.end });
    }
    while (stack.length > 1) { flush(stack[stack.length - 1].end); stack.pop(); }
    flush(pattern.length);
  }

  let hovered = null;
  function setHover(n) {
    if (n === hovered) return;
    hovered = n;
    for (const el of document.querySelectorAll('.hover')) el.classList.remove('hover');
    if (n === null) return;
    for (const el of document.querySelectorAll(`#highlights mark[data-match="${n}"], #match-table tr[data-match="${n}"]`)) {
      el.classList.add('hover');
    }
    const m = view.matches && view.matches[n - view.first];
    if (!m) return;
    for (const g of m.groups) {
      for (const el of ui.patternGroups.querySelectorAll(`[data-group="${g.index}"]`)) el.classList.add('hover');
    }
  }

  // The marks lie under the textarea, out of reach of the pointer: the
  // one under it is found by its boxes.
  function markAt(x, y) {
    for (const mark of ui.highlights.querySelectorAll('mark')) {
      for (const r of mark.getClientRects()) {
        if (x >= r.left - 1 && x <= r.right + 1 && y >= r.top && y <= r.bottom) return Number(mark.dataset.match);
      }
    }
    return null;
  }

  // ---- The match table ---------------------------------------------------------

  function shown(s) {
    const cut = s.length > 300 ? `${s.slice(0, 300)}…` : s;
    return cut.replace(/[\x00-\x1f\x7f]/g, (c) => ({ '\n': '\\n', '\t': '\\t', '\r': '\\r' }[c] ||
      `\\x${c.charCodeAt(0).toString(16).padStart(2, '0')}`));
  }

  function textCell(s) {
    const code = document.createElement('code');
    if (s === '') {
      code.className = 'empty-text';
      code.textContent = '(empty)';
    } else {
      code.textContent = `"${shown(s)}"`;
    }
    return code;
  }

  // The matchers read bytes: a match may hold part of a character. Its text
  // is shown from the page's own bytes, whole characters as they are and
  // any other byte as \xHH (the JSON the browser decodes would turn such a
  // byte into U+FFFD).
  let textBytes = { text: null, bytes: null };
  function bytesOf(text) {
    if (textBytes.text !== text) textBytes = { text, bytes: encoder.encode(text) };
    return textBytes.bytes;
  }

  function byteText(bytes, start, end) {
    let out = '';
    const hex = (b) => `\\x${b.toString(16).toUpperCase().padStart(2, '0')}`;
    for (let i = start; i < end;) {
      const b = bytes[i];
      const n = b < 0x80 ? 1 : b >= 0xc2 && b < 0xe0 ? 2 : b >= 0xe0 && b < 0xf0 ? 3 : b >= 0xf0 && b < 0xf5 ? 4 : 0;
      let ok = n > 0 && i + n <= end;
      for (let k = 1; ok && k < n; k++) ok = (bytes[i + k] & 0xc0) === 0x80;
      if (!ok) { out += hex(b); i++; continue; }
      out += new TextDecoder().decode(bytes.subarray(i, i + n));
      i += n;
    }
    return out;
  }

  function drawTable(matches, first) {
    const text = ui.text.value;
    const ascii = lineIndex(text).ascii;
    // The cell shows 300 characters at most: 1,200 bytes are enough.
    const slice = (m) => (ascii ? m.text : byteText(bytesOf(text), m.start, Math.min(m.end, m.start + 1200)));
    const frag = document.createDocumentFragment();
    matches.forEach((m, i) => {
      const tr = document.createElement('tr');
      tr.dataset.match = String(first + i);
      const num = document.createElement('td');
      num.className = 'num';
      num.textContent = String(first + i + 1);
      const range = document.createElement('td');
      range.className = 'range';
      range.textContent = `${m.start}..${m.end}`;
      const txt = document.createElement('td');
      txt.className = 'text';
      txt.append(textCell(slice(m)));
      const groups = document.createElement('td');
      const list = document.createElement('ul');
      list.className = 'groups';
      for (const g of m.groups) {
        const li = document.createElement('li');
        li.dataset.group = String(g.index);
        const chip = document.createElement('span');
        chip.className = `chip ${groupClass(g.index)}`;
        chip.textContent = String(g.index);
        li.append(chip, ` ${g.start}..${g.end} `, textCell(slice(g)));
        list.append(li);
      }
      groups.append(list);
      tr.append(num, range, txt, groups);
      frag.append(tr);
    });
    ui.tbody.textContent = '';
    ui.tbody.append(frag);
  }

  function plural(n, one, many) { return `${n.toLocaleString('en')} ${n === 1 ? one : many}`; }

  // ---- Queries ---------------------------------------------------------------------

  function clearMatches(text) {
    ui.tbody.textContent = '';
    ui.tableNote.textContent = '';
    drawPlain(text);
  }

  async function runMatch() {
    const ticket = ++generation.match;
    const pattern = ui.pattern.value;
    const text = ui.text.value;
    if (pattern === '') {
      cancel('match');
      clearMatches(text);
      setLine(ui.status, 'type a pattern', null);
      return;
    }
    // A string of n UTF-16 units is at most 3n bytes: only a long one can
    // pass the limit, and only then is it measured.
    const bytes = text.length > MAX_TEXT_BYTES / 3 ? encoder.encode(text).length : 0;
    if (bytes > MAX_TEXT_BYTES) {
      cancel('match');
      clearMatches(text);
      setLine(ui.status, `text too long: ${bytes.toLocaleString('en')} bytes, the limit is 10 MiB`, 'error');
      return;
    }
    const backtracking = ui.matcher.value === 'backtracking';
    if (!view.win || view.text !== text) setLine(ui.status, 'searching…', null);
    // Only the matches of the lines in sight (and a screen about them) are
    // asked for; the server counts them all.
    const win = visibleWindow(text);
    let answer;
    try {
      answer = await post('match', backtracking ? '/api/find' : '/api/test',
        { pattern, text, from: win.fromByte, limit: RENDER_LIMIT });
    } catch (e) {
      if (ticket === generation.match) setLine(ui.status, e.message, 'error');
      return;
    }
    if (!answer || ticket !== generation.match) return;
    if (!answer.ok) {
      clearMatches(text);
      setLine(ui.status, errorText(answer.doc), 'error');
      if (typeof answer.doc.offset === 'number') showCaret(pattern, answer.doc.offset);
      // Valid, yet it can never run on this text: the verdict says so.
      costly = /too costly/.test(answer.doc.error || '') ? { pattern, text, message: answer.doc.error } : null;
      showCostly();
      return;
    }
    costly = null;
    const { total, first } = answer.doc;
    // The server lists up to RENDER_LIMIT from the window's first line on;
    // those past its last line are neither drawn nor listed.
    const endByte = lineIndex(text).ascii ? win.end : win.fromByte + encoder.encode(text.slice(win.start, win.end)).length;
    const matches = answer.doc.matches.filter((m, i) => i === 0 || m.start <= endByte);
    const at = lineIndex(text).ascii ? (b) => Math.min(b, text.length) : offsetMapper(text, matchOffsets(matches));
    let line = total === 0 ? 'no match' : plural(total, 'match', 'matches');
    if (backtracking) line += ' (backtracking matcher)';
    drawHighlights(text, win, matches, first, at);
    setLine(ui.status, line, null);
    ui.timing.textContent = answer.serverMs === null ? ''
      : `${plural(total, 'match', 'matches')} found in ${answer.serverMs.toLocaleString('en')} ms on the server`;
    drawTable(matches, first);
    ui.tableNote.textContent = matches.length < total && first === 0
      ? `showing the first ${matches.length.toLocaleString('en')} of ${plural(total, 'match', 'matches')}`
      : matches.length < total ? `showing matches ${(first + 1).toLocaleString('en')} to ${(first + matches.length).toLocaleString('en')} ` +
        `of ${plural(total, 'match', 'matches')}: those about the lines in sight`
      : '';
  }

  let costly = null;
  function showCostly() {
    if (!costly || costly.pattern !== ui.pattern.value || costly.text !== ui.text.value) return;
    if (/^valid: both/.test(ui.validation.textContent))
      setLine(ui.validation, `valid, but it cannot run on this text: ${costly.message}`, 'error');
  }

  async function runReplace() {
    const ticket = ++generation.replace;
    const pattern = ui.pattern.value;
    const replacement = ui.replacement.value;
    if (pattern === '' || replacement === '') {
      cancel('replace');
      ui.replaceResult.textContent = '';
      setLine(ui.replaceStatus, replacement === '' ? 'type a replacement to preview the result' : '', null);
      return;
    }
    setLine(ui.replaceStatus, 'working…', null);
    let answer;
    try {
      answer = await post('replace', '/api/replace',
        { pattern, text: ui.text.value, replacement, literal: ui.literal.checked });
    } catch (e) {
      if (ticket === generation.replace) setLine(ui.replaceStatus, e.message, 'error');
      return;
    }
    if (!answer || ticket !== generation.replace) return;
    if (!answer.ok) {
      ui.replaceResult.textContent = '';
      setLine(ui.replaceStatus, errorText(answer.doc), 'error');
      return;
    }
    const { result, count } = answer.doc;
    let line = `${plural(count, 'replacement', 'replacements')}`;
    if (ui.matcher.value === 'backtracking') line += ' (made by the system engine)';
    if (result.length > PREVIEW_LIMIT) line += `; showing the first ${PREVIEW_LIMIT.toLocaleString('en')} characters`;
    setLine(ui.replaceStatus, line, null);
    ui.replaceResult.textContent = result.length > PREVIEW_LIMIT ? result.slice(0, PREVIEW_LIMIT) : result;
  }

  function showCaret(pattern, offset) {
    const at = offsetMapper(pattern, [offset]);
    ui.caretPattern.textContent = pattern;
    ui.caretMark.textContent = `${' '.repeat(at(offset))}^`;
    ui.caret.hidden = false;
  }

  function matcherLine(el, name, verdict) {
    el.textContent = verdict.ok ? `${name}: accepts it` : `${name}: ${verdict.message}`;
  }

  // The pattern with spans [start, end) (byte offsets) in <mark>s.
  function patternWithSpans(pattern, spans) {
    const at = offsetMapper(pattern, spans.flat());
    const code = document.createElement('code');
    let pos = 0;
    for (const [start, end] of spans) {
      const s = at(start), e = Math.max(at(end), s);
      if (s < pos) continue;
      const mark = document.createElement('mark');
      mark.textContent = pattern.slice(s, e);
      code.append(pattern.slice(pos, s), mark);
      pos = e;
    }
    code.append(pattern.slice(pos));
    return code;
  }

  // One line per rule, however often the pattern breaks it: every place
  // marked, the count, and the message of the first.
  function drawWarnings(pattern, warnings) {
    ui.warnings.textContent = '';
    const byRule = new Map();
    for (const w of warnings) {
      if (!byRule.has(w.rule)) byRule.set(w.rule, []);
      byRule.get(w.rule).push(w);
    }
    for (const [ruleName, list] of byRule) {
      const li = document.createElement('li');
      li.dataset.rule = ruleName;
      const rule = document.createElement('span');
      rule.className = 'rule';
      rule.textContent = list.length > 1 ? `${ruleName} ×${list.length}` : ruleName;
      const message = document.createElement('span');
      message.className = 'message';
      message.textContent = list[0].message;
      const spans = list.map((w) => [w.offset, w.offset + w.length]).sort((a, b) => a[0] - b[0]);
      li.append(patternWithSpans(pattern, spans), rule, message);
      ui.warnings.append(li);
    }
  }

  function clearValidation() {
    ui.caret.hidden = true;
    ui.verdictEngine.textContent = '';
    ui.verdictBack.textContent = '';
    ui.warnings.textContent = '';
  }

  async function runValidate() {
    const ticket = ++generation.validate;
    const pattern = ui.pattern.value;
    if (pattern === '') {
      cancel('validate');
      clearValidation();
      setLine(ui.validation, '', null);
      return;
    }
    let answer;
    try {
      answer = await askCheck(pattern);
    } catch (e) {
      if (ticket === generation.validate) {
        clearValidation();
        setLine(ui.validation, e.message, 'error');
      }
      return;
    }
    if (!answer || ticket !== generation.validate) return;
    clearValidation();
    if (!answer.ok) {
      setLine(ui.validation, errorText(answer.doc), 'error');
      return;
    }
    const { valid, engine, backtracking, warnings } = answer.doc;
    const selectedBack = ui.matcher.value === 'backtracking';
    if (valid) {
      setLine(ui.validation, 'valid: both matchers accept the pattern', 'ok');
      showCostly();
    } else if (selectedBack && backtracking.ok) {
      // The matcher in use accepts it: that comes first.
      setLine(ui.validation, `the backtracking matcher accepts it; the system engine refuses it: ${engine.message}`, null);
    } else {
      // A group of another dialect: say that, not what a parser made of it.
      const foreign = warnings.find((w) => w.rule === 'outside-dialect');
      const refusing = selectedBack || engine.ok ? backtracking : engine;
      setLine(ui.validation, `invalid: ${foreign ? foreign.message : refusing.message}`, 'error');
    }
    matcherLine(ui.verdictEngine, 'system engine', engine);
    matcherLine(ui.verdictBack, 'backtracking matcher', backtracking);
    // The matcher in use first.
    const list = ui.verdictEngine.parentElement;
    if (selectedBack) list.prepend(ui.verdictBack); else list.prepend(ui.verdictEngine);
    // The position the refusing matcher names; the system engine's first.
    const offset = [engine, backtracking].find((v) => !v.ok && typeof v.offset === 'number')?.offset;
    if (offset !== undefined) showCaret(pattern, offset);
    drawWarnings(pattern, warnings);
  }

  // ---- The explanation -------------------------------------------------------------

  // Rules of the check about what a pattern likely means, where both
  // matchers read it alike: Explain notes them, without the "≠" of a real
  // difference between the matchers.
  const AGREEING_RULES = new Set(['escape-in-brackets', 'plain-escape']);

  async function agreeingNotes(pattern) {
    if (lastCheck.pattern !== pattern) return new Set();
    const answer = await lastCheck.answer;
    if (!answer || !answer.ok) return new Set();
    return new Set(answer.doc.warnings.filter((w) => AGREEING_RULES.has(w.rule)).map((w) => w.message));
  }

  function nodeChildren(node) {
    if (Array.isArray(node.items)) return node.items;
    return node.child ? [node.child] : [];
  }

  function drawNode(pattern, node, at, agreeing) {
    const li = document.createElement('li');
    li.dataset.kind = node.kind;
    const notes = (node.differs || []).filter((d) => agreeing.has(d));
    const differs = (node.differs || []).filter((d) => !agreeing.has(d));
    if (differs.length) li.classList.add('differs');
    const line = document.createElement('div');
    line.className = 'node';
    const span = document.createElement('code');
    span.className = 'span';
    span.textContent = pattern.slice(at(node.start), Math.max(at(node.end), at(node.start)));
    span.title = `bytes ${node.start}..${node.end}`;
    const desc = document.createElement('span');
    desc.className = 'desc';
    desc.textContent = node.description;
    line.append(span, desc);
    li.append(line);
    for (const d of differs) {
      const note = document.createElement('div');
      note.className = 'differ';
      note.textContent = `the matchers differ: ${d}`;
      li.append(note);
    }
    for (const d of notes) {
      const note = document.createElement('div');
      note.className = 'intent';
      note.textContent = `note: ${d}`;
      li.append(note);
    }
    const kids = nodeChildren(node);
    if (kids.length) {
      const ul = document.createElement('ul');
      for (const k of kids) ul.append(drawNode(pattern, k, at, agreeing));
      li.append(ul);
    }
    return li;
  }

  function nodeOffsets(node, out = []) {
    out.push(node.start, node.end);
    for (const k of nodeChildren(node)) nodeOffsets(k, out);
    return out;
  }

  async function runExplain() {
    const ticket = ++generation.explain;
    const pattern = ui.pattern.value;
    if (pattern === '') {
      cancel('explain');
      ui.explainTree.textContent = '';
      setLine(ui.explainStatus, 'type a pattern to see how it is read', null);
      learnGroups(pattern, null);
      return;
    }
    let answer;
    try {
      answer = await post('explain', '/api/explain', { pattern });
    } catch (e) {
      if (ticket === generation.explain) {
        ui.explainTree.textContent = '';
        setLine(ui.explainStatus, e.message, 'error');
      }
      return;
    }
    if (!answer || ticket !== generation.explain) return;
    ui.explainTree.textContent = '';
    const doc = answer.doc;
    learnGroups(pattern, answer.ok && doc.ok ? doc.tree : null);
    if (!answer.ok || !doc.ok) {
      const where = typeof doc.offset === 'number' ? ` (at byte ${doc.offset})` : '';
      setLine(ui.explainStatus, answer.ok ? `cannot explain: ${doc.message}${where}` : errorText(doc), 'error');
      return;
    }
    setLine(ui.explainStatus, doc.flags ? `as the backtracking matcher reads it, with flags ${doc.flags}`
      : 'as the backtracking matcher reads it', null);
    const at = offsetMapper(pattern, nodeOffsets(doc.tree));
    const agreeing = await agreeingNotes(pattern);
    if (ticket !== generation.explain) return;
    ui.explainTree.textContent = '';
    ui.explainTree.append(drawNode(pattern, doc.tree, at, agreeing));
  }

  async function runGenerate() {
    const examples = ui.examples.value.split('\n').map((l) => l.replace(/\r$/, ''));
    while (examples.length && examples[examples.length - 1] === '') examples.pop();
    ui.useGenerated.disabled = true;
    ui.genCompact.textContent = '';
    ui.genVerbose.textContent = '';
    if (examples.length === 0) {
      setLine(ui.generateStatus, 'type at least one example', 'error');
      return;
    }
    // The library reads examples as C strings: a NUL would end one early.
    const withNul = examples.findIndex((e) => e.includes('\u0000'));
    if (withNul >= 0) {
      setLine(ui.generateStatus, `example ${withNul + 1} holds a NUL byte, which a pattern cannot be made from`, 'error');
      return;
    }
    setLine(ui.generateStatus, 'generating…', null);
    let answer;
    try {
      answer = await post('generate', '/api/generate', { examples });
    } catch (e) {
      setLine(ui.generateStatus, e.message, 'error');
      return;
    }
    if (!answer) return;
    if (!answer.ok) {
      setLine(ui.generateStatus, errorText(answer.doc), 'error');
      return;
    }
    // Anchored examples that are lines of the text match there only with
    // ^ and $ at every line: the pattern offered says so. One that begins
    // with '^' has no flag group before it.
    let pattern = answer.doc.pattern;
    const lines = new Set(ui.text.value.split('\n'));
    const asLines = examples.every((e) => lines.has(e)) && ui.text.value.includes('\n');
    if (asLines && pattern.startsWith('^')) pattern = `(?m)${pattern}`;
    setLine(ui.generateStatus, `from ${plural(examples.length, 'example', 'examples')}` +
      (pattern !== answer.doc.pattern ? '; (?m) added: the examples are lines of the text' : ''), 'ok');
    ui.genCompact.textContent = pattern;
    ui.genVerbose.textContent = answer.doc.verbose;
    ui.useGenerated.disabled = false;
  }

  // ---- Export ------------------------------------------------------------------------

  const shellQuote = (s) => `'${s.replace(/'/g, "'\\''")}'`;
  const cString = (s) => `"${Array.from(encoder.encode(s), (b) => {
    const ch = String.fromCharCode(b);
    if (ch === '"' || ch === '\\') return `\\${ch}`;
    if (b === 10) return '\\n';
    if (b === 9) return '\\t';
    if (b === 13) return '\\r';
    if (b === 12) return '\\f';
    if (b === 11) return '\\v';
    if (b < 0x20 || b >= 0x7f) return `\\${b.toString(8).padStart(3, '0')}`;
    return ch;
  }).join('')}"`;
  const visible = (s) => s.replace(/[\n\t\r\f\v]/g, (c) => ({ '\n': '\\n', '\t': '\\t', '\r': '\\r', '\f': '\\f', '\v': '\\v' }[c]));

  // A template of the page ($1, ${1}, $& or $0, $$) as sed's replacement.
  function sedReplacement(template) {
    return template.replace(/\$(\$|&|\d+|\{\d+\})|[\\/&\n]/g, (t, ref) => {
      if (ref === undefined) return t === '\n' ? '\\n' : `\\${t}`;
      if (ref === '$') return '$';
      const n = ref === '&' ? 0 : Number(ref.replace(/[{}]/g, ''));
      return n === 0 ? '&' : n <= 9 ? `\\${n}` : `<group ${n}: sed has 1 to 9>`;
    });
  }

  // What the system engine compiles, as the check's answer gives it: the
  // text with its regcomp flags, and for grep and sed, which read a line at
  // a time, the line form (each '.' stays a '.', the classes of '\s' and
  // '\S' hold no line feed). Until the answer for the pattern typed has
  // come, the export of the one before stays, dimmed.
  function drawExport() {
    const pattern = ui.pattern.value;
    const current = pattern === '' || dialect.pattern === pattern;
    ui.exportList.classList.toggle('stale', !current);
    if (!current) return;
    ui.exportList.textContent = '';
    if (pattern === '') return;
    const { ere, flags } = dialect.info;
    const line = { ere: dialect.info.line_ere };
    const cflags = dialect.info.cflags.join(' | ');
    const replacement = ui.literal.checked ? ui.replacement.value.replace(/\$/g, '$$$$') : ui.replacement.value;
    const items = [
      ['extended expression', `${visible(ere)}\n(flags ${cflags})`,
        'what the system engine compiles; groups are numbered by every opening parenthesis, \'(?:\' ones too'],
      ['grep -E', `LC_ALL=C grep -E${flags.includes('i') ? ' -i' : ''} -e ${shellQuote(line.ere)}`,
        'grep reads line by line: a match never spans a line feed, and ^ and $ hold at every line, as with (?m); ' +
        'the C locale reads bytes, as the library does'],
      ['sed -E', `LC_ALL=C sed -E ${shellQuote(`s/${line.ere.replace(/\//g, '\\/')}/${sedReplacement(replacement || '')}/g${flags.includes('i') ? 'I' : ''}`)}`,
        'sed too works line by line; in its replacement \\1 to \\9 are groups and & the match'],
      ['C (regcomp, regexec)', [
        '#include <regex.h>',
        '',
        'regex_t re;',
        `int rc = regcomp(&re, ${cString(ere)}, ${cflags});`,
        '/* rc != 0: regerror(rc, &re, buf, sizeof buf) says why */',
        'regmatch_t m[17];',
        '/* every match: search from pos, REG_NOTBOL past the start; after an',
        '   empty match, step one byte further */',
        'int found = regexec(&re, text + pos, 17, m, pos ? REG_NOTBOL : 0) == 0;',
        'regfree(&re);',
      ].join('\n'), 'the library runs this engine itself, under its own limits of time and size'],
    ];
    for (const [name, code, differs] of items) {
      const dt = document.createElement('dt');
      dt.textContent = name;
      const dd = document.createElement('dd');
      const pre = document.createElement('pre');
      pre.textContent = code;
      const note = document.createElement('p');
      note.className = 'differs';
      note.textContent = differs;
      dd.append(pre, note);
      ui.exportList.append(dt, dd);
    }
  }

  // ---- Tests: lines that must match, lines that must not -------------------

  const TESTS_MAX = 100;  // lines of each list that are tried
  const generationTests = { n: 0 };

  function testLines(area) {
    const lines = area.value.split('\n').map((l) => l.replace(/\r$/, ''));
    while (lines.length && lines[lines.length - 1] === '') lines.pop();
    return lines.slice(0, TESTS_MAX);
  }

  // As a whole, a line must be one match of the pattern from its start to
  // its end: the pattern anchored at both, its flag group kept in front.
  // Null when the library's reading of the pattern did not come.
  async function anchoredPattern(pattern) {
    const info = await dialectOf(pattern);
    if (!info) return null;
    const n = info.flags_length;
    return `${pattern.slice(0, n)}^(?:${pattern.slice(n)})$`;
  }

  let testsAsked = null;
  async function runTests() {
    const pattern = ui.pattern.value;
    // Only what the tests read starts them again (not the text, say).
    const key = [pattern, ui.testMode.value, ui.matcher.value, ui.mustMatch.value, ui.mustNot.value].join('\u0000');
    if (key === testsAsked) return;
    testsAsked = key;
    const ticket = ++generationTests.n;
    const must = testLines(ui.mustMatch), mustNot = testLines(ui.mustNot);
    ui.mustMatchResults.textContent = '';
    ui.mustNotResults.textContent = '';
    if (pattern === '' || must.length + mustNot.length === 0) {
      setLine(ui.testsStatus, must.length + mustNot.length ? 'type a pattern' : '', null);
      return;
    }
    const whole = ui.testMode.value === 'whole';
    const path = ui.matcher.value === 'backtracking' ? '/api/find' : '/api/test';
    const asked = whole ? await anchoredPattern(pattern) : pattern;
    if (ticket !== generationTests.n) return;
    if (asked === null) {
      setLine(ui.testsStatus, 'the pattern could not be read: see the check', 'error');
      return;
    }
    const one = async (line, i, list) => {
      const answer = await post(`tests-${list}-${i}`, path, { pattern: asked, text: line, limit: 1 });
      if (!answer) return null;
      if (!answer.ok) return { error: errorText(answer.doc) };
      return { matched: answer.doc.matches.length > 0 };
    };
    let results;
    try {
      results = await Promise.all([
        Promise.all(must.map((l, i) => one(l, i, 'y'))),
        Promise.all(mustNot.map((l, i) => one(l, i, 'n'))),
      ]);
    } catch (e) {
      if (ticket === generationTests.n) setLine(ui.testsStatus, e.message, 'error');
      return;
    }
    if (ticket !== generationTests.n) return;
    const failure = results.flat().find((r) => r && r.error);
    if (failure) {
      setLine(ui.testsStatus, failure.error, 'error');
      return;
    }
    let passed = 0;
    const draw = (box, lines, rs, wanted) => {
      lines.forEach((line, i) => {
        const li = document.createElement('li');
        const ok = rs[i] && rs[i].matched === wanted;
        if (ok) passed++;
        li.className = ok ? 'pass' : 'fail';
        li.textContent = line === '' ? '(empty line)' : line;
        box.append(li);
      });
    };
    draw(ui.mustMatchResults, must, results[0], true);
    draw(ui.mustNotResults, mustNot, results[1], false);
    const all = must.length + mustNot.length;
    setLine(ui.testsStatus, `${passed} of ${all} pass`, passed === all ? 'ok' : 'error');
  }

  // ---- State in the link -------------------------------------------------------------

  function stateFragment() {
    const parts = [['p', ui.pattern.value]];
    const longText = ui.text.value.length > LINK_TEXT_LIMIT;
    if (!longText) parts.push(['t', ui.text.value]);
    if (ui.replacement.value !== '') parts.push(['r', ui.replacement.value]);
    if (ui.literal.checked) parts.push(['l', '1']);
    parts.push(['m', ui.matcher.value]);
    if (ui.mustMatch.value !== '') parts.push(['y', ui.mustMatch.value]);
    if (ui.mustNot.value !== '') parts.push(['n', ui.mustNot.value]);
    if (ui.testMode.value !== 'whole') parts.push(['w', ui.testMode.value]);
    ui.linkNote.textContent = longText
      ? `the link leaves the text out: it is longer than ${LINK_TEXT_LIMIT.toLocaleString('en')} characters`
      : '';
    return parts.map(([k, v]) => `${k}=${encodeURIComponent(v)}`).join('&');
  }

  function saveState() {
    const url = `${location.pathname}${location.search}#${stateFragment()}`;
    history.replaceState(null, '', url);
    ui.shareLink.value = location.href;
  }

  function loadState() {
    const params = new URLSearchParams(location.hash.replace(/^#/, '').replace(/\+/g, '%2B'));
    if (params.has('p')) ui.pattern.value = params.get('p');
    if (params.has('t')) ui.text.value = params.get('t');
    if (params.has('r')) ui.replacement.value = params.get('r');
    ui.literal.checked = params.get('l') === '1';
    const m = params.get('m');
    if (m === 'engine' || m === 'backtracking') ui.matcher.value = m;
    ui.mustMatch.value = params.get('y') || '';
    ui.mustNot.value = params.get('n') || '';
    ui.testMode.value = params.get('w') === 'anywhere' ? 'anywhere' : 'whole';
  }

  async function copyLink() {
    saveState();
    try {
      await navigator.clipboard.writeText(ui.shareLink.value);
      ui.linkNote.textContent = 'link copied';
    } catch (e) {
      ui.shareLink.select();
      ui.linkNote.textContent = 'press Ctrl-C to copy the link';
    }
  }

  // ---- Wiring ------------------------------------------------------------------------

  // What the next run will query. A change queues its queries on top of
  // those still waiting, so a quick second change (the matcher right after
  // the replacement, say) does not drop the first one's.
  let timer = 0;
  const pending = { match: false, replace: false, validate: false };
  let matchTimer = 0;
  function update({ now = false, match = true, replace = true, validate = true } = {}) {
    clearTimeout(timer);
    drawPatternGroups();
    drawExport();
    if (match && !now) {
      clearTimeout(matchTimer);
      matchTimer = setTimeout(runMatch, MATCH_DEBOUNCE_MS);
      match = false;
    }
    pending.match ||= match;
    pending.replace ||= replace;
    pending.validate ||= validate;
    const run = () => {
      saveState();
      if (pending.match) runMatch();
      if (pending.replace) runReplace();
      // The check first: Explain reads its warnings.
      if (pending.validate) { runValidate(); runExplain(); }
      runTests();
      pending.match = pending.replace = pending.validate = false;
    };
    if (now) run(); else timer = setTimeout(run, DEBOUNCE_MS);
  }

  ui.pattern.addEventListener('input', () => { showFlags(); update(); });
  let hoverFrame = 0;
  ui.text.addEventListener('mousemove', (e) => {
    cancelAnimationFrame(hoverFrame);
    hoverFrame = requestAnimationFrame(() => setHover(markAt(e.clientX, e.clientY)));
  });
  ui.text.addEventListener('mouseleave', () => setHover(null));
  ui.tbody.addEventListener('mouseover', (e) => {
    const tr = e.target.closest('tr');
    setHover(tr ? Number(tr.dataset.match) : null);
  });
  ui.tbody.addEventListener('mouseleave', () => setHover(null));
  // A group of the pattern lights its spans in every match drawn.
  ui.patternGroups.addEventListener('mouseover', (e) => {
    const g = e.target.closest('[data-group]');
    for (const el of document.querySelectorAll('#highlights span.hover')) el.classList.remove('hover');
    if (!g) return;
    for (const el of ui.highlights.querySelectorAll(`span[data-group="${g.dataset.group}"]`)) el.classList.add('hover');
  });
  ui.patternGroups.addEventListener('mouseleave', () => {
    for (const el of document.querySelectorAll('#highlights span.hover')) el.classList.remove('hover');
  });
  ui.text.addEventListener('input', () => update({ validate: false }));

  // A file opened or dropped becomes the text, read as UTF-8.
  async function useFile(file) {
    if (!file) return;
    if (file.size > MAX_TEXT_BYTES) {
      setLine(ui.status, `${file.name} is ${file.size.toLocaleString('en')} bytes; the limit is 10 MiB`, 'error');
      return;
    }
    ui.text.value = await file.text();
    ui.text.scrollTop = 0;
    update({ now: true, validate: false });
  }
  ui.openFile.addEventListener('change', () => useFile(ui.openFile.files[0]));
  const editor = ui.text.parentElement;
  ui.text.addEventListener('dragover', (e) => {
    if (!e.dataTransfer.types.includes('Files')) return;
    e.preventDefault();
    editor.classList.add('dropping');
  });
  ui.text.addEventListener('dragleave', () => editor.classList.remove('dropping'));
  ui.text.addEventListener('drop', (e) => {
    editor.classList.remove('dropping');
    if (!e.dataTransfer.files.length) return;
    e.preventDefault();
    useFile(e.dataTransfer.files[0]);
  });
  ui.text.addEventListener('scroll', syncScroll);
  ui.replacement.addEventListener('input', () => update({ match: false, validate: false }));
  ui.literal.addEventListener('change', () => update({ now: true, match: false, validate: false }));
  ui.matcher.addEventListener('change', () => update({ now: true, replace: false, validate: false }));
  for (const f of ['i', 'm', 's']) {
    ui.flags[f].addEventListener('change', () => setFlag(f, ui.flags[f].checked));
  }
  ui.generate.addEventListener('click', runGenerate);
  ui.useGenerated.addEventListener('click', () => {
    ui.pattern.value = ui.genCompact.textContent;
    showFlags();
    update({ now: true });
  });
  ui.copyLink.addEventListener('click', copyLink);
  for (const el of [ui.mustMatch, ui.mustNot]) el.addEventListener('input', () => update({ match: false, replace: false, validate: false }));
  ui.testMode.addEventListener('change', () => update({ now: true, match: false, replace: false, validate: false }));
  window.addEventListener('hashchange', () => {
    if (location.hash.slice(1) === stateFragment()) return;
    loadState();
    showFlags();
    update({ now: true });
  });

  loadState();
  showFlags();
  drawPlain(ui.text.value);
  update({ now: true });
})();
