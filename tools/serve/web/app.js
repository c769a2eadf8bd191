// The workbench page: sends the pattern and the text to tallowin-serve as
// the user types and shows what the library answers. Every offset in the
// library's documents counts bytes of the UTF-8 text; the page converts
// them to positions in the JavaScript string before it draws anything.
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);

  const DEBOUNCE_MS = 150;
  // Matches drawn in the text and listed in the table; the server is asked
  // for no more, and the count says how many there are in all.
  const RENDER_LIMIT = 2000;
  const MAX_TEXT_BYTES = 10485760;      // the library's limit (RX_MAX_TEXT_BYTES)
  const LINK_TEXT_LIMIT = 8000;         // characters of text kept in a shared link
  const HIGHLIGHT_TEXT_LIMIT = 2 << 20; // beyond this the text view is not redrawn
  const PREVIEW_LIMIT = 200000;         // characters of the replacement result shown
  const GROUP_COLOURS = 6;

  const ui = {
    pattern: $('pattern'), text: $('text'), highlights: $('highlights'),
    matcher: $('matcher'), replacement: $('replacement'), literal: $('literal'),
    status: $('status'), tableNote: $('table-note'), tbody: document.querySelector('#match-table tbody'),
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
    return { status: res.status, ok: res.ok, doc };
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

  // ---- Flags: the leading group, read the way the library reads it ---------

  function splitFlags(pattern) {
    const m = /^\(\?([ims]+)\)/.exec(pattern);
    return m ? { flags: m[1], rest: pattern.slice(m[0].length) } : { flags: '', rest: pattern };
  }

  function setFlag(flag, on) {
    const { flags, rest } = splitFlags(ui.pattern.value);
    const set = new Set(flags);
    if (on) set.add(flag); else set.delete(flag);
    const kept = ['i', 'm', 's'].filter((f) => set.has(f)).join('');
    ui.pattern.value = (kept ? `(?${kept})` : '') + rest;
  }

  function showFlags() {
    const { flags } = splitFlags(ui.pattern.value);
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
        span.textContent = text.slice(a, b);
        mark.append(span);
      } else {
        mark.append(text.slice(a, b));
      }
    }
  }

  function drawHighlights(text, matches, at) {
    const box = ui.highlights;
    box.textContent = '';
    const frag = document.createDocumentFragment();
    let pos = 0;
    matches.forEach((m, i) => {
      const s = at(m.start), e = Math.max(at(m.end), s);
      if (s < pos) return;
      if (s > pos) frag.append(text.slice(pos, s));
      const mark = document.createElement('mark');
      mark.className = `m${i % 2}${e === s ? ' empty' : ''}`;
      mark.title = `match ${i + 1}: ${m.start}..${m.end}`;
      fillMatch(mark, text, m, s, e, at);
      frag.append(mark);
      pos = e;
    });
    // A trailing line feed opens a last line that the textarea shows; the
    // backdrop needs a character on it to give it the same height.
    frag.append(text.slice(pos) + ' ');
    box.append(frag);
    syncScroll();
  }

  function drawPlain(text) {
    ui.highlights.textContent = `${text} `;
    syncScroll();
  }

  function syncScroll() {
    ui.highlights.scrollTop = ui.text.scrollTop;
    ui.highlights.scrollLeft = ui.text.scrollLeft;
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

  function drawTable(matches) {
    const frag = document.createDocumentFragment();
    matches.forEach((m, i) => {
      const tr = document.createElement('tr');
      const num = document.createElement('td');
      num.className = 'num';
      num.textContent = String(i + 1);
      const range = document.createElement('td');
      range.className = 'range';
      range.textContent = `${m.start}..${m.end}`;
      const txt = document.createElement('td');
      txt.className = 'text';
      txt.append(textCell(m.text));
      const groups = document.createElement('td');
      const list = document.createElement('ul');
      list.className = 'groups';
      for (const g of m.groups) {
        const li = document.createElement('li');
        li.dataset.group = String(g.index);
        const chip = document.createElement('span');
        chip.className = `chip ${groupClass(g.index)}`;
        chip.textContent = String(g.index);
        li.append(chip, ` ${g.start}..${g.end} `, textCell(g.text));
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
    if (text.length <= HIGHLIGHT_TEXT_LIMIT) drawPlain(text);
    else ui.highlights.textContent = '';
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
    setLine(ui.status, 'searching…', null);
    let answer;
    try {
      answer = await post('match', backtracking ? '/api/find' : '/api/test',
        { pattern, text, limit: RENDER_LIMIT });
    } catch (e) {
      if (ticket === generation.match) setLine(ui.status, e.message, 'error');
      return;
    }
    if (!answer || ticket !== generation.match) return;
    if (!answer.ok) {
      clearMatches(text);
      setLine(ui.status, errorText(answer.doc), 'error');
      if (typeof answer.doc.offset === 'number') showCaret(pattern, answer.doc.offset);
      return;
    }
    const matches = answer.doc.matches;
    const total = answer.doc.truncated ? answer.doc.total : matches.length;
    const at = offsetMapper(text, matchOffsets(matches));
    let line = total === 0 ? 'no match' : plural(total, 'match', 'matches');
    if (backtracking) line += ' (backtracking matcher)';
    if (text.length > HIGHLIGHT_TEXT_LIMIT) {
      line += '; the text view is not highlighted for texts over 2 MiB';
      ui.highlights.textContent = '';
    } else {
      drawHighlights(text, matches, at);
    }
    setLine(ui.status, line, null);
    drawTable(matches);
    ui.tableNote.textContent = answer.doc.truncated
      ? `showing the first ${matches.length.toLocaleString('en')} of ${plural(total, 'match', 'matches')}`
      : '';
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

  // The pattern with one span [start, end) (byte offsets) in a <mark>.
  function patternWithSpan(pattern, start, end) {
    const at = offsetMapper(pattern, [start, end]);
    const s = at(start), e = Math.max(at(end), s);
    const code = document.createElement('code');
    const mark = document.createElement('mark');
    mark.textContent = pattern.slice(s, e);
    code.append(pattern.slice(0, s), mark, pattern.slice(e));
    return code;
  }

  function drawWarnings(pattern, warnings) {
    ui.warnings.textContent = '';
    for (const w of warnings) {
      const li = document.createElement('li');
      li.dataset.rule = w.rule;
      const rule = document.createElement('span');
      rule.className = 'rule';
      rule.textContent = w.rule;
      const message = document.createElement('span');
      message.className = 'message';
      message.textContent = w.message;
      li.append(patternWithSpan(pattern, w.offset, w.offset + w.length), rule, message);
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
      answer = await post('validate', '/api/check', { pattern });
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
    if (valid) {
      setLine(ui.validation, 'valid: both matchers accept the pattern', 'ok');
    } else {
      const refusing = engine.ok ? backtracking : engine;
      setLine(ui.validation, `invalid: ${refusing.message}`, 'error');
    }
    matcherLine(ui.verdictEngine, 'system engine', engine);
    matcherLine(ui.verdictBack, 'backtracking matcher', backtracking);
    // The position the refusing matcher names; the system engine's first.
    const offset = [engine, backtracking].find((v) => !v.ok && typeof v.offset === 'number')?.offset;
    if (offset !== undefined) showCaret(pattern, offset);
    drawWarnings(pattern, warnings);
  }

  // ---- The explanation -------------------------------------------------------------

  function nodeChildren(node) {
    if (Array.isArray(node.items)) return node.items;
    return node.child ? [node.child] : [];
  }

  function drawNode(pattern, node, at) {
    const li = document.createElement('li');
    li.dataset.kind = node.kind;
    const differs = node.differs || [];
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
    const kids = nodeChildren(node);
    if (kids.length) {
      const ul = document.createElement('ul');
      for (const k of kids) ul.append(drawNode(pattern, k, at));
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
    if (!answer.ok || !doc.ok) {
      const where = typeof doc.offset === 'number' ? ` (at byte ${doc.offset})` : '';
      setLine(ui.explainStatus, answer.ok ? `cannot explain: ${doc.message}${where}` : errorText(doc), 'error');
      return;
    }
    setLine(ui.explainStatus, doc.flags ? `as the backtracking matcher reads it, with flags ${doc.flags}`
      : 'as the backtracking matcher reads it', null);
    const at = offsetMapper(pattern, nodeOffsets(doc.tree));
    ui.explainTree.append(drawNode(pattern, doc.tree, at));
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
    setLine(ui.generateStatus, `from ${plural(examples.length, 'example', 'examples')}`, 'ok');
    ui.genCompact.textContent = answer.doc.pattern;
    ui.genVerbose.textContent = answer.doc.verbose;
    ui.useGenerated.disabled = false;
  }

  // ---- State in the link -------------------------------------------------------------

  function stateFragment() {
    const parts = [['p', ui.pattern.value]];
    const longText = ui.text.value.length > LINK_TEXT_LIMIT;
    if (!longText) parts.push(['t', ui.text.value]);
    if (ui.replacement.value !== '') parts.push(['r', ui.replacement.value]);
    if (ui.literal.checked) parts.push(['l', '1']);
    parts.push(['m', ui.matcher.value]);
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
  function update({ now = false, match = true, replace = true, validate = true } = {}) {
    clearTimeout(timer);
    pending.match ||= match;
    pending.replace ||= replace;
    pending.validate ||= validate;
    const run = () => {
      saveState();
      if (pending.match) runMatch();
      if (pending.replace) runReplace();
      if (pending.validate) { runValidate(); runExplain(); }
      pending.match = pending.replace = pending.validate = false;
    };
    if (now) run(); else timer = setTimeout(run, DEBOUNCE_MS);
  }

  ui.pattern.addEventListener('input', () => { showFlags(); update(); });
  ui.text.addEventListener('input', () => {
    // Drawn at once without marks so the text view never lags the textarea.
    if (ui.text.value.length <= HIGHLIGHT_TEXT_LIMIT) drawPlain(ui.text.value);
    else ui.highlights.textContent = '';
    update({ validate: false });
  });
  ui.text.addEventListener('scroll', syncScroll);
  ui.replacement.addEventListener('input', () => update({ match: false, validate: false }));
  ui.literal.addEventListener('change', () => update({ now: true, match: false, validate: false }));
  ui.matcher.addEventListener('change', () => update({ now: true, replace: false, validate: false }));
  for (const f of ['i', 'm', 's']) {
    ui.flags[f].addEventListener('change', () => { setFlag(f, ui.flags[f].checked); update({ now: true }); });
  }
  ui.generate.addEventListener('click', runGenerate);
  ui.useGenerated.addEventListener('click', () => {
    ui.pattern.value = ui.genCompact.textContent;
    showFlags();
    update({ now: true });
  });
  ui.copyLink.addEventListener('click', copyLink);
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
