// tallowin-serve through real HTTP requests on 127.0.0.1: every endpoint
// against the library's own documents, the refusals, the guards, the
// worker limits, many clients at once, and no process left behind.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const {
  HELD, HOLD, startServer, stillRunning, waitFor, oracle, hostFind, rawRequest, api,
} = require('./harness.js');
const { translate: formerTranslate } = require('./old_export.js');

let srv;
const servers = [];

// Every server here holds the queries with the held pattern (harness.js).
async function serve(args) {
  const s = await startServer(args, HOLD);
  servers.push(s);
  return s;
}

// A limit no quick query comes near, and a slot for every client at once,
// however loaded the machine (a query that waits 2 s for a slot gets 503);
// the time limit and the busy answer are tested on servers of their own.
before(async () => { srv = await serve(['--timeout', '120', '--max-queries', '32']); });

after(async () => {
  for (const s of servers) await s.stop();
  // Every worker we saw is gone with its server.
  for (const s of servers) {
    for (const pid of s.seen) assert.equal(stillRunning(pid, s.proc.pid), false, `worker ${pid} left behind`);
  }
});

const EMAIL = { pattern: '(\\w+)@(\\w+)\\.com', text: 'mail alice@example.com, bob@test.com' };

// Patterns for the comparison with the page's former translation: every
// pair of these pieces, behind a leading flag group chosen by the pair.
const PIECES = ['a', '.', '\\d', '\\D', '\\w', '\\W', '\\s', '\\S', '\\.', '\\', '(?:', '(', ')', '[', '[^', ']', '[a.]',
  '[]a]', '[^]a.]', '*', '+', '?', '*?', '+?', '??', '{2}', '{2,3}?', '{,3}', '{a}', '{2,}?', '|', '^', '$', '(?i)', '(?s)',
  '(?x)', '(?I)', 'é', '😀', '[[:digit:]]', '[[:alpha:].]', '[[.a.]*]', '[[=e=]\\d]', '\\(', '\\t', '/', "'", '"'];
const LEADS = ['', '(?i)', '(?s)', '(?ms)', '(?ims)', '(?mi)'];
const PAIRS = PIECES.flatMap((p, i) => PIECES.map((q, j) => LEADS[(i + j) % LEADS.length] + p + q));

test('/api/check with "dialect": the check byte for byte, and the pattern as the library reads it, as the page used to read it', async () => {
  const checks = oracle(PAIRS.map((pattern) => ({ kind: 'check', pattern })));
  const answers = [];
  for (let i = 0; i < PAIRS.length; i += 16) {
    answers.push(...await Promise.all(PAIRS.slice(i, i + 16).map((pattern) => api(srv.url, '/api/check', { pattern, dialect: true }))));
  }
  let formerlyMisread = 0;
  for (const [i, pattern] of PAIRS.entries()) {
    const r = answers[i];
    assert.equal(r.status, 200, `${pattern}: ${r.text}`);
    assert.ok(r.text.startsWith(`{"check":${checks[i]},"dialect":{`), `${pattern}: ${r.text}`);
    const { dialect } = JSON.parse(r.text);
    const whole = formerTranslate(pattern), line = formerTranslate(pattern, { dotAsDot: true });
    // The letters in force, each once, in the order i, m, s.
    assert.equal(dialect.flags, [...new Set(whole.flags)].sort().join(''), pattern);
    assert.equal(pattern.slice(dialect.flags_length), pattern.slice(whole.flags ? whole.flags.length + 3 : 0), pattern);
    assert.deepEqual(dialect.cflags, ['REG_EXTENDED', ...whole.flags.includes('i') ? ['REG_ICASE'] : [],
      ...whole.flags.includes('m') ? ['REG_NEWLINE'] : []], pattern);
    // The former translation ended a bracket expression at the ']' of a
    // class name ('[[:alpha:].]'), where the engine reads on: those texts
    // were not what the engine compiles. Every other one is the same.
    if (/\[[:.=]/.test(pattern) && (dialect.ere !== whole.ere || dialect.line_ere !== line.ere.replace(/\n/g, ''))) {
      formerlyMisread++;
      continue;
    }
    assert.equal(dialect.ere, whole.ere, pattern);
    // The line form of '\s' and '\S' has no line feed now: grep and sed
    // read one as the end of the pattern, and no line holds one.
    assert.equal(dialect.line_ere, line.ere.replace(/\n/g, ''), pattern);
  }
  assert.ok(formerlyMisread > 0 && formerlyMisread < PAIRS.length / 10, `${formerlyMisread} misread`);
  // What the engine compiles there: the dot is a member, the bracket goes on.
  const r = JSON.parse((await api(srv.url, '/api/check', { pattern: '(?s)[[:alpha:].]x.', dialect: true })).text);
  assert.deepEqual(r.dialect, { flags: 's', flags_length: 4, ere: '[[:alpha:].]x[[:print:][:space:]]',
    line_ere: '[[:alpha:].]x.', cflags: ['REG_EXTENDED'] });
  // Without "dialect" (or with false) the answer is the check's document alone.
  const plain = await api(srv.url, '/api/check', { pattern: '(?i)a.', dialect: false });
  assert.equal(plain.text, oracle([{ kind: 'check', pattern: '(?i)a.' }])[0]);
});

test('every endpoint answers with the library\'s document, byte for byte', async () => {
  const cases = [
    ['/api/test', EMAIL, { kind: 'test', ...EMAIL }],
    ['/api/test', { pattern: '(?i)h(é)', text: 'Hé hé, HÉ' }, { kind: 'test', pattern: '(?i)h(é)', text: 'Hé hé, HÉ' }],
    ['/api/test', { pattern: 'x*', text: 'ab\n\tc' }, { kind: 'test', pattern: 'x*', text: 'ab\n\tc' }],
    ['/api/replace', { ...EMAIL, replacement: '<$1>', literal: true }, { kind: 'replace', ...EMAIL, replacement: '<$1>' }],
    ['/api/validate', { pattern: 'a(b' }, { kind: 'validate', pattern: 'a(b' }],
    ['/api/validate', { pattern: '\\d+' }, { kind: 'validate', pattern: '\\d+' }],
    ['/api/replace', { ...EMAIL, replacement: '<$1>' }, { kind: 'replace', ...EMAIL, replacement: '<$1>' }],
    ['/api/replace', { ...EMAIL, replacement: '$2:$1 $$ ${0}', literal: false },
      { kind: 'substitute', ...EMAIL, replacement: '$2:$1 $$ ${0}' }],
    ['/api/generate', { examples: ['abc1', 'abd22', 'x-9'] }, { kind: 'generate', examples: ['abc1', 'abd22', 'x-9'] }],
    ...['a(', ')', '[\\d]x', '(?i)(?:a)(b)\\t', '(\\w+)@(\\w+)\\.com'].flatMap((pattern) => [
      ['/api/check', { pattern }, { kind: 'check', pattern }],
      ['/api/explain', { pattern }, { kind: 'explain', pattern }],
    ]),
  ];
  const expected = oracle(cases.map((c) => c[2]));
  for (const [i, [path, body]] of cases.entries()) {
    const r = await api(srv.url, path, body);
    assert.equal(r.status, 200, `${path} ${r.text}`);
    assert.equal(r.headers.get('content-type'), 'application/json');
    assert.equal(r.text, expected[i], path);
  }
  // What those documents say, so that an oracle gone wrong shows too.
  const at = (path, pattern) => JSON.parse(expected[cases.findIndex((c) => c[0] === path && c[1].pattern === pattern)]);
  assert.deepEqual(JSON.parse(expected[cases.findIndex((c) => c[2].kind === 'substitute')]), { result: 'mail example:alice $ alice@example.com, test:bob $ bob@test.com', count: 2 });
  assert.equal(at('/api/check', 'a(').valid, false);
  assert.equal(typeof at('/api/check', 'a(').backtracking.offset, 'number');
  assert.deepEqual(at('/api/check', '[\\d]x').warnings.map((w) => [w.offset, w.length, w.rule]), [[1, 2, 'escape-in-brackets']]);
  assert.equal(at('/api/explain', 'a(').ok, false);
  const tree = at('/api/explain', '(\\w+)@(\\w+)\\.com').tree;
  assert.equal(tree.kind, 'concat');
  assert.deepEqual([tree.start, tree.end, tree.items[0].kind], [0, 16, 'group']);

  const find = await api(srv.url, '/api/find', { pattern: '\\b(a)\\w*', text: 'ab ba a' });
  assert.equal(find.status, 200);
  assert.equal(find.text, hostFind('\\b(a)\\w*', 'ab ba a'));
  assert.deepEqual(JSON.parse(find.text).matches.map((m) => [m.start, m.end]), [[0, 2], [6, 7]]);
  // A match the backtracking matcher cuts short is refused as the host refuses it.
  const long = 'a'.repeat(3000);
  const cut = await api(srv.url, '/api/find', { pattern: '.*', text: long });
  assert.equal(cut.status, 422);
  assert.equal(JSON.parse(cut.text).error, JSON.parse(hostFind('.*', long)).error);
  assert.match(JSON.parse(cut.text).error, /cut the match at 0\.\.2048 short/);
});

test('validation with detail gives the verdict and each matcher\'s word', async () => {
  const r = await api(srv.url, '/api/validate', { pattern: '(', detail: true });
  assert.equal(r.status, 200);
  const doc = JSON.parse(r.text);
  assert.deepEqual(doc.verdict, JSON.parse(oracle([{ kind: 'validate', pattern: '(' }])[0]));
  assert.equal(doc.engine.ok, false);
  assert.equal(doc.backtracking.ok, false);
  assert.match(doc.backtracking.error, /\S/);
});

test('a limit keeps the library\'s first matches and tells the total', async () => {
  const body = { pattern: 'a(b)?', text: 'ab'.repeat(50) + 'a'.repeat(50) };
  const full = oracle([{ kind: 'test', ...body }])[0];
  const r = await api(srv.url, '/api/test', { ...body, limit: 7 });
  const doc = JSON.parse(r.text);
  assert.equal(doc.total, 100);
  assert.equal(doc.truncated, true);
  assert.deepEqual(doc.matches, JSON.parse(full).matches.slice(0, 7));
  // Enough room: the document unchanged.
  assert.equal((await api(srv.url, '/api/test', { ...body, limit: 100 })).text, full);
  const f = JSON.parse((await api(srv.url, '/api/find', { ...body, limit: 3 })).text);
  assert.equal(f.total, 100);
  assert.equal(f.matches.length, 3);
});

test('bad requests get a 4xx error document', async () => {
  const check = async (path, body, status, re, headers) => {
    const r = await api(srv.url, path, body, headers);
    assert.equal(r.status, status, r.text);
    assert.match(JSON.parse(r.text).error, re);
  };
  const refused = JSON.parse(oracle([{ kind: 'test', pattern: 'a(', text: 'x' }])[0]).refused;
  await check('/api/test', { pattern: 'a(', text: 'x' }, 422, new RegExp(`^${refused.replace(/[\\()]/g, '\\$&')}$`));
  await check('/api/test', '{"pattern": "a", "text": ', 400, /malformed JSON/);
  await check('/api/test', '[1, 2]', 400, /JSON object/);
  await check('/api/test', { pattern: 'a' }, 400, /missing "text"/);
  await check('/api/test', { pattern: 7, text: '' }, 400, /"pattern" must be a string/);
  await check('/api/generate', { examples: ['a', 3] }, 400, /array of strings/);
  await check('/api/generate', { examples: [] }, 422, /empty examples/);
  // A template error is the library's message.
  for (const replacement of ['x$7', 'x${1']) {
    const msg = JSON.parse(oracle([{ kind: 'substitute', pattern: '(a)', text: 'a', replacement }])[0]).refused;
    assert.match(msg, / at offset 1$/);
    const r = await api(srv.url, '/api/replace', { pattern: '(a)', text: 'a', replacement, literal: false });
    assert.equal(r.status, 422, r.text);
    assert.deepEqual(JSON.parse(r.text), { error: msg, kind: 'refused' });
  }
  await check('/api/replace', { pattern: 'a', text: 'a', replacement: '$1', literal: 'no' }, 400, /"literal" must be true or false/);
  await check('/api/check', { text: 'a' }, 400, /missing "pattern"/);
  await check('/api/check', { pattern: 'a', dialect: 'yes' }, 400, /"dialect" must be true or false/);
  await check('/api/explain', { pattern: 3 }, 400, /"pattern" must be a string/);
  await check('/api/explain', { pattern: 'a\u0000b' }, 400, /NUL/);
  await check('/api/test', { pattern: 'a', text: 'a' }, 400, /must be JSON/, { 'Content-Type': 'text/plain' });
  await check('/api/test', { pattern: 'a', text: 'a'.repeat(10485761) }, 413, /^text exceeds 10485760 bytes$/);
  const r = await api(srv.url, '/api/test', JSON.stringify({ pattern: 'a', text: 'a'.repeat(70 << 20) }));
  assert.equal(r.status, 413);
  assert.match(JSON.parse(r.text).error, /request too large/);
});

test('the door: Host, Origin, static files only, security headers', async () => {
  const body = JSON.stringify(EMAIL);
  const json = { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) };
  for (const host of [`evil.example:${srv.port}`, `127.0.0.1:${srv.port + 1}`, 'localhost']) {
    const r = await rawRequest(srv.port, { method: 'POST', path: '/api/test', headers: { ...json, Host: host }, body });
    assert.equal(r.status, 403, host);
    assert.equal(JSON.parse(r.body).kind, 'host');
    assert.equal((await rawRequest(srv.port, { headers: { Host: host } })).status, 403);
  }
  const own = `http://127.0.0.1:${srv.port}`;
  assert.equal((await api(srv.url, '/api/test', EMAIL, { Origin: own })).status, 200);
  for (const origin of ['http://evil.example', 'null', `http://localhost:${srv.port + 1}`]) {
    const r = await api(srv.url, '/api/test', EMAIL, { Origin: origin });
    assert.equal(r.status, 403, origin);
    assert.equal(JSON.parse(r.text).kind, 'origin');
  }

  const page = await fetch(srv.url);
  assert.equal(page.status, 200);
  assert.match(page.headers.get('content-type'), /^text\/html/);
  const csp = page.headers.get('content-security-policy');
  assert.match(csp, /default-src 'none'/);
  assert.match(csp, /script-src 'self'(;|$)/);
  assert.equal(page.headers.get('x-content-type-options'), 'nosniff');
  const html = await page.text();
  assert.doesNotMatch(html, /<script(?![^>]*\bsrc=)[^>]*>/, 'no inline script');
  assert.match((await fetch(new URL('/app.js', srv.url))).headers.get('content-type'), /^text\/javascript/);
  for (const path of ['/index.html', '/../../etc/passwd', '/web/app.js', '/%2e%2e/CMakeLists.txt', '/api/test']) {
    const r = await rawRequest(srv.port, { path, headers: { Host: `127.0.0.1:${srv.port}` } });
    assert.equal(r.status, path === '/api/test' ? 405 : 404, path);
  }
});

test('a query past the time limit is stopped and says so', async () => {
  const limited = await serve(['--timeout', '1']);
  const held = api(limited.url, '/api/test', HELD);
  const worker = await waitFor(() => limited.held()[0]);
  const r = await held;
  assert.equal(r.status, 504);
  assert.deepEqual(JSON.parse(r.text), { error: 'stopped after 1 s', kind: 'timeout' });
  await waitFor(() => !stillRunning(worker, limited.proc.pid));
});

test('a newer query of the same page ends the worker of the older one', async () => {
  const page = { 'X-Page-Id': 'page-1:match' };
  const held = api(srv.url, '/api/test', HELD, page);
  const worker = await waitFor(() => srv.held()[0]);
  const quick = await api(srv.url, '/api/test', EMAIL, page);
  assert.equal(quick.status, 200);
  const old = await held;
  assert.equal(old.status, 409);
  assert.equal(JSON.parse(old.text).kind, 'superseded');
  await waitFor(() => !stillRunning(worker, srv.proc.pid));
  // Another page's query is not touched: it runs on until its worker is
  // killed, and fails of that (500), not of the newer query (409).
  const other = api(srv.url, '/api/test', HELD, { 'X-Page-Id': 'page-2:match' });
  const otherWorker = await waitFor(() => srv.held()[0]);
  assert.equal((await api(srv.url, '/api/test', EMAIL, page)).status, 200);
  assert.equal(stillRunning(otherWorker, srv.proc.pid), true);
  process.kill(otherWorker, 'SIGKILL');
  const r = await other;
  assert.equal(r.status, 500);
  assert.match(JSON.parse(r.text).error, /signal 9/);
});

test('a worker killed mid-query fails that query only', async () => {
  const held = api(srv.url, '/api/test', HELD);
  const worker = await waitFor(() => srv.held()[0]);
  process.kill(worker, 'SIGKILL');
  const r = await held;
  assert.equal(r.status, 500);
  assert.match(JSON.parse(r.text).error, /signal 9/);
  assert.equal((await api(srv.url, '/api/test', EMAIL)).status, 200);
});

test('past the number of queries at once, a query waits briefly, then gets 503', async () => {
  // The held query is heavy (its text is past the light lane's size), so it
  // keeps the one heavy slot until the server stops; a second heavy query
  // finds no slot.
  const one = await serve(['--max-queries', '1', '--timeout', '120']);
  const held = api(one.url, '/api/test', { ...HELD, text: HELD.text + ' '.repeat(100_000) });
  await waitFor(() => one.held().length === 1);
  const r = await api(one.url, '/api/test', { pattern: 'a', text: 'b'.repeat(100_000) });
  assert.equal(r.status, 503);
  assert.deepEqual(JSON.parse(r.text), { error: 'busy: 1 query is running', kind: 'busy' });
  await one.stop();
  await held.catch(() => {});
});

test('the memory limit holds inside the worker', async () => {
  const small = await serve(['--max-memory', '64M', '--timeout', '120']);
  const r = await api(small.url, '/api/test', { pattern: '.', text: 'a'.repeat(8_000_000) });
  assert.equal(r.status, 422);
  assert.deepEqual(JSON.parse(r.text), { error: 'out of memory (a query may use 64 MiB)', kind: 'memory' });
  assert.equal((await api(small.url, '/api/test', EMAIL)).status, 200);
});

test('20 clients at once all get the library\'s answers', async () => {
  const queries = [
    ['/api/test', EMAIL, { kind: 'test', ...EMAIL }],
    ['/api/test', { pattern: '[0-9]+', text: 'a1b22c333'.repeat(200) }, { kind: 'test', pattern: '[0-9]+', text: 'a1b22c333'.repeat(200) }],
    ['/api/test', { pattern: '(?m)^(\\w)(\\w*)$', text: 'one\ntwo\nthree' }, { kind: 'test', pattern: '(?m)^(\\w)(\\w*)$', text: 'one\ntwo\nthree' }],
    ['/api/replace', { pattern: 'o', text: 'foo boo', replacement: '0' }, { kind: 'replace', pattern: 'o', text: 'foo boo', replacement: '0' }],
    ['/api/validate', { pattern: '(a|b' }, { kind: 'validate', pattern: '(a|b' }],
    ['/api/validate', { pattern: '(?s)a.b' }, { kind: 'validate', pattern: '(?s)a.b' }],
    ['/api/replace', { pattern: '(o)', text: 'foo boo', replacement: '[$1]', literal: false }, { kind: 'substitute', pattern: '(o)', text: 'foo boo', replacement: '[$1]' }],
    ['/api/check', { pattern: '[\\d]+' }, { kind: 'check', pattern: '[\\d]+' }],
    ['/api/explain', { pattern: '(a|b)*c' }, { kind: 'explain', pattern: '(a|b)*c' }],
    ['/api/generate', { examples: ['2024-01-02', '1999-12-31'] }, { kind: 'generate', examples: ['2024-01-02', '1999-12-31'] }],
  ];
  const expected = oracle(queries.map((q) => q[2]));
  queries.push(['/api/find', { pattern: '\\bb\\w', text: 'ab bc bd' }]);
  expected.push(hostFind('\\bb\\w', 'ab bc bd'));
  const perClient = 60;
  let answered = 0;
  const client = async (c) => {
    for (let k = 0; k < perClient; k++) {
      const i = (c + k) % queries.length;
      const r = await api(srv.url, queries[i][0], queries[i][1]);
      assert.equal(r.status, 200, `${queries[i][0]}: ${r.text}`);
      assert.equal(r.text, expected[i], queries[i][0]);
      answered++;
      srv.children();
    }
  };
  await Promise.all(Array.from({ length: 20 }, (_, c) => client(c)));
  assert.equal(answered, 20 * perClient);
  await waitFor(() => srv.children().length === 0);
});

test('a quick query does not wait for a held one started beside it', async () => {
  // A worker forked while another query's answer pipe is open must not keep
  // that pipe open too: the other query would end only with it.
  const held = [];
  for (let round = 0; round < 10; round++) {
    const quick = Array.from({ length: 8 }, () => api(srv.url, '/api/test', EMAIL));
    held.push(api(srv.url, '/api/test', HELD, { 'X-Page-Id': `held-${round}:match` }));
    for (const r of await Promise.all(quick)) assert.equal(r.status, 200);
  }
  const workers = await waitFor(() => srv.held().length === held.length && srv.held());
  for (const w of workers) process.kill(w, 'SIGKILL');
  for (const r of await Promise.all(held)) assert.equal(r.status, 500);
});

test('SIGTERM stops the server with its running queries and leaves no process', async () => {
  // A slot for each (by default a 2-core machine has 2).
  const s = await serve(['--timeout', '120', '--max-queries', '3']);
  const running = [0, 1, 2].map(() => api(s.url, '/api/test', HELD).catch((e) => e));
  await waitFor(() => s.held().length === 3);
  const { code, signal } = await s.stop('SIGTERM');
  assert.equal(signal, null);
  assert.equal(code, 0);
  for (const r of await Promise.all(running)) {
    // Either the server answered that it is stopping or the connection went.
    if (!(r instanceof Error)) assert.equal(r.status, 503);
  }
  for (const pid of s.seen) assert.equal(stillRunning(pid, s.proc.pid), false);
  assert.match(s.output(), /stopped/);
});

test('a listing of /api/find has one step budget for all of its searches', async () => {
  // Each start position in a run of b costs the 50 repeats some 100,000
  // steps and ends in an empty match: with a budget per search the listing
  // would take 800 million steps; its one budget (8 a byte + 1,000,000)
  // runs out at the 11th search, and the answer says where, as the host's.
  const text = ('b'.repeat(999) + ' ').repeat(8) + ' '.repeat(192);
  const pattern = '(?:b*c|)'.repeat(50) + '|b';
  const r = await api(srv.url, '/api/find', { pattern, text });
  assert.equal(r.status, 422);
  const { error } = JSON.parse(r.text);
  assert.equal(error, JSON.parse(hostFind(pattern, text)).error);
  assert.equal(error, 'the backtracking matcher gave up searching from byte 10: its step budget ran out or a repeat passed 2048 iterations');
  // Within the budget, the same pattern lists every match.
  const fits = await api(srv.url, '/api/find', { pattern, text: 'b'.repeat(40) + ' b' });
  assert.equal(fits.status, 200);
  assert.equal(fits.text, hostFind(pattern, 'b'.repeat(40) + ' b'));
  assert.equal(JSON.parse(fits.text).matches.length, 43);
});
