// tallowin-serve against hostile and careless clients: compressed answers,
// bodies that never end, clients that send slowly or hang up, many heavy
// queries beside a light one. Queries that must still be running are held
// by the server's test hook (HELD, harness.js) before they start, never
// left to a pattern's speed.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const {
  HELD, HOLD, startServer, stillRunning, waitFor, rawRequest, api,
} = require('./harness.js');

const servers = [];

async function serve(args) {
  const s = await startServer(args, HOLD);
  servers.push(s);
  return s;
}

after(async () => {
  for (const s of servers) await s.stop();
  for (const s of servers) {
    for (const pid of s.seen) assert.equal(stillRunning(pid, s.proc.pid), false, `worker ${pid} left behind`);
  }
});

const EMAIL = { pattern: '(\\w+)@(\\w+)\\.com', text: 'mail alice@example.com, bob@test.com' };
// Heavy by its size (four times the light lane's 64 KiB), quick to answer.
const HEAVY = { pattern: '.', text: 'a'.repeat(256 << 10), limit: 1 };

// A held query too large for the light lane: it keeps a heavy slot until
// its worker is ended.
const HELD_HEAVY = { ...HELD, text: HELD.text + ' '.repeat(100_000) };

// A query on a connection of its own. Under load the server closes idle
// kept-alive connections first, and a request sent on one just as it goes
// would be lost with it, which is the client's race, not the server's answer.
async function fresh(srv, path, body) {
  const r = await rawRequest(srv.port, {
    method: 'POST', path, body: JSON.stringify(body),
    headers: { Host: `127.0.0.1:${srv.port}`, 'Content-Type': 'application/json', Connection: 'close' },
  });
  return { status: r.status, text: r.body };
}

function kill(pids) {
  for (const pid of pids) { try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ } }
}

// A raw connection: what it was sent, what came back, and whether the
// server closed it.
function connect(port) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1');
    const conn = { sock, data: '', closed: false };
    sock.on('data', (d) => { conn.data += d; });
    sock.on('close', () => { conn.closed = true; });
    sock.on('error', () => { conn.closed = true; });
    sock.on('connect', () => resolve(conn));
    sock.once('error', reject);
  });
}

// Whether a whole answer came back on a raw connection: its head, and as
// many bytes of body as it announced (they may come in a later packet).
function answered(conn) {
  const end = conn.data.indexOf('\r\n\r\n');
  if (end < 0) return false;
  const length = /\r\ncontent-length: *(\d+)/i.exec(conn.data.slice(0, end));
  return Buffer.byteLength(conn.data.slice(end + 4)) >= (length ? Number(length[1]) : 0);
}

function head(port, path, extra) {
  return `POST ${path} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Type: application/json\r\n${extra}\r\n`;
}

test('answers to queries are never compressed, whatever the browser offers', { timeout: 60_000 }, async () => {
  const srv = await serve([]);
  const body = JSON.stringify({ ...EMAIL, replacement: '$2 $1', literal: false });
  for (const path of ['/api/replace', '/api/test']) {
    const r = await rawRequest(srv.port, {
      method: 'POST', path, body,
      headers: { Host: `127.0.0.1:${srv.port}`, 'Content-Type': 'application/json', 'Accept-Encoding': 'gzip, deflate, br' },
    });
    assert.equal(r.status, 200, r.body);
    assert.equal(r.headers['content-encoding'], undefined, path);
    assert.doesNotThrow(() => JSON.parse(r.body));
    assert.match(r.headers['server-timing'], /^query;dur=\d+(\.\d)?$/);
  }
});

test('a chunked body is refused once it passes the limit, not after it is all read', { timeout: 60_000 }, async () => {
  const srv = await serve([]);
  const conn = await connect(srv.port);
  conn.sock.write(head(srv.port, '/api/test', 'Transfer-Encoding: chunked\r\n'));
  const chunk = Buffer.alloc(1 << 20, 0x61);
  const frame = Buffer.concat([Buffer.from('100000\r\n'), chunk, Buffer.from('\r\n')]);
  let sent = 0;
  // 300 MiB at most; the server must answer long before.
  while (sent < 300 && !conn.data && !conn.closed) {
    if (!conn.sock.write(frame)) {
      await new Promise((r) => {
        conn.sock.once('drain', r);
        conn.sock.once('data', r);
        conn.sock.once('close', r);
      });
    }
    sent++;
  }
  await waitFor(() => answered(conn) || conn.closed);
  assert.match(conn.data, /^HTTP\/1\.1 413 /);
  assert.match(conn.data, /"kind":"too_large"/);
  assert.ok(sent < 300, `the server read all ${sent} MiB before answering`);
  conn.sock.destroy();
});

test('a text under the library\'s limit passes however JSON escapes it; one over gets the library\'s message', { timeout: 60_000 }, async () => {
  const srv = await serve([]);
  // Every byte a six-byte \u0001 escape: 60 MiB of JSON for a 10 MiB text.
  const text = '\u0001'.repeat(10485760);
  let r = await api(srv.url, '/api/test', { pattern: 'b', text, limit: 1 });
  assert.equal(r.status, 200, r.text.slice(0, 200));
  assert.deepEqual(JSON.parse(r.text), { matches: [] });
  r = await api(srv.url, '/api/test', { pattern: 'b', text: text + '\u0001' });
  assert.equal(r.status, 413);
  assert.deepEqual(JSON.parse(r.text), { error: 'text exceeds 10485760 bytes', kind: 'too_long' });
});

test('clients that send their requests slowly cannot starve the others', { timeout: 60_000 }, async () => {
  const srv = await serve([]);
  // More slow senders than the server has threads: each announces a body
  // and then sends a byte a second.
  const slow = [];
  for (let i = 0; i < 90; i++) {
    const c = await connect(srv.port);
    c.sock.write(head(srv.port, '/api/test', 'Content-Length: 1000\r\n'));
    slow.push(c);
  }
  const drip = setInterval(() => { for (const c of slow) if (!c.closed) c.sock.write('{'); }, 1000);
  try {
    const r = await api(srv.url, '/api/test', EMAIL);
    assert.equal(r.status, 200);
    // They could have gone on for 1,000 s; the server cut them.
    await waitFor(() => slow.some((c) => c.closed), { tries: 400, ms: 50 });
  } finally {
    clearInterval(drip);
    for (const c of slow) c.sock.destroy();
  }
});

test('a light query gets through while every heavy slot is held and 50 clients queue heavy ones', { timeout: 60_000 }, async () => {
  const srv = await serve(['--max-queries', '2', '--timeout', '60']);
  // Both heavy slots are held first, so that no heavy query of the loops
  // can take one.
  const heldQueries = [0, 1].map(() => api(srv.url, '/api/test', HELD_HEAVY).catch((e) => e));
  const pids = await waitFor(() => srv.held().length === 2 && srv.held());
  let running = true;
  const loops = Array.from({ length: 50 }, async () => {
    while (running) await api(srv.url, '/api/test', HEAVY).catch(() => {});
  });
  try {
    // The heavy lane is full: a heavy query is turned away...
    const heavy = await fresh(srv, '/api/test', HEAVY);
    assert.equal(heavy.status, 503, heavy.text);
    assert.equal(JSON.parse(heavy.text).kind, 'busy');
    // ...and a light one is answered.
    const light = await fresh(srv, '/api/test', EMAIL);
    assert.equal(light.status, 200, light.text);
    assert.equal(JSON.parse(light.text).matches.length, 2);
  } finally {
    running = false;
    kill(pids);
    await Promise.all(loops);
    await Promise.all(heldQueries);
  }
});

test('a query ends when its client hangs up', { timeout: 60_000 }, async () => {
  // No time limit: once held, only the cancel the hang-up sends can end it.
  const srv = await serve(['--timeout', '0']);
  const body = JSON.stringify(HELD_HEAVY);
  const conn = await connect(srv.port);
  conn.sock.write(head(srv.port, '/api/test', `Content-Length: ${Buffer.byteLength(body)}\r\n`) + body);
  const [pid] = await waitFor(() => srv.held().length === 1 && srv.held());
  assert.equal(stillRunning(pid, srv.proc.pid), true);
  conn.sock.destroy();
  // The server noticed, and the signal that cancels a query ended the worker.
  await waitFor(() => !stillRunning(pid, srv.proc.pid));
  assert.equal(conn.data, '', 'no answer went to a client that hung up');
  // And the server reaped it.
  await waitFor(() => srv.held().length === 0);
});

test('a listing keeps at most its limit of matches and counts them all', { timeout: 60_000 }, async () => {
  const srv = await serve(['--timeout', '30']);
  for (const [pattern, text] of [['.', 'a'.repeat(5 << 20)], ['x*', 'a'.repeat(10 << 20)]]) {
    for (const path of ['/api/test', '/api/find']) {
      const r = await api(srv.url, path, { pattern, text, limit: 2000 });
      assert.equal(r.status, 200, `${path} ${pattern} ${r.text.slice(0, 200)}`);
      const doc = JSON.parse(r.text);
      assert.equal(doc.matches.length, 2000);
      assert.equal(doc.total, pattern === '.' ? text.length : text.length + 1);
      assert.equal(doc.truncated, true);
    }
  }
  // A match at every byte of 10 MiB, each with a group, and a window at
  // the end: the matches before it are counted, never kept, so the listing
  // fits the worker's memory as a short one does.
  const text = 'a'.repeat(10485760);
  const from = text.length - 3;
  const r = await api(srv.url, '/api/test', { pattern: '(.)', text, from, limit: 2000 });
  assert.equal(r.status, 200, r.text.slice(0, 200));
  const at = (i) => ({ start: i, end: i + 1, text: 'a', groups: [{ index: 1, start: i, end: i + 1, text: 'a' }] });
  assert.deepEqual(JSON.parse(r.text), {
    matches: [at(from), at(from + 1), at(from + 2)], total: text.length, first: from, truncated: true,
  });
});

test('a window lists the library\'s matches from a byte offset, with where it starts and the total', { timeout: 60_000 }, async () => {
  const srv = await serve([]);
  const { oracle } = require('./harness.js');
  const line = 'mail alice@example.com, bob@test.com; é\t"q" \\ x\n';
  const text = line.repeat(300);
  const bytes = Buffer.byteLength(line);
  for (const pattern of ['(\\w+)@(\\w+)\\.com', '[a-z]+@[a-z]+', 'x*', '^m']) {
    const whole = JSON.parse(oracle([{ kind: 'test', pattern, text }])[0]);
    const all = whole.matches;
    for (const [from, limit] of [[0, 5], [bytes * 100 + 7, 3], [bytes * 299, 50], [text.length * 2, 4]]) {
      for (const path of ['/api/test', '/api/find']) {
        if (path === '/api/find' && pattern === '^m') continue;  // the matchers read ^ differently without (?m)
        const r = await api(srv.url, path, { pattern, text, from, limit });
        assert.equal(r.status, 200, r.text);
        const doc = JSON.parse(r.text);
        const first = all.findIndex((m) => m.end > from || m.start >= from);
        const want = first < 0 ? [] : all.slice(first, first + limit);
        assert.equal(doc.total, all.length, `${path} ${pattern} ${from}`);
        assert.equal(doc.first, first < 0 ? all.length : first, `${path} ${pattern} ${from}`);
        assert.deepEqual(doc.matches, want, `${path} ${pattern} ${from}`);
        assert.equal(doc.truncated, want.length < all.length || undefined);
      }
    }
  }
  // The library's bytes, not only its values: a listing of every match is
  // rx_test's document, and a window's matches are a run of its matches.
  // The texts hold every byte that JSON escapes (\b and \f too, which
  // JSON.stringify writes otherwise), and bytes past ASCII.
  const every = Array.from({ length: 127 }, (_, i) => String.fromCharCode(i + 1)).join('') + 'é😀';
  for (const [pattern, subject] of [['(\\w+)@(\\w+)\\.com', text], ['(.)(.)?', every.repeat(3)],
    ['([^a-z]+)|(q)', every], ['x*', every]]) {
    const whole = oracle([{ kind: 'test', pattern, text: subject }])[0];
    const total = JSON.parse(whole).matches.length;
    const r = await api(srv.url, '/api/test', { pattern, text: subject, from: 0, limit: total });
    assert.equal(r.text, `${whole.slice(0, -2)}],"total":${total},"first":0}`, pattern);
    for (const [from, limit] of [[0, 1], [40, 7], [Buffer.byteLength(subject) - 5, 3]]) {
      const w = await api(srv.url, '/api/test', { pattern, text: subject, from, limit });
      const all = JSON.parse(whole).matches;
      const found = all.findIndex((m) => m.end > from || m.start >= from);
      const first = found < 0 ? total : found;
      const matches = all.slice(first, first + limit);
      const want = { matches, total, first, ...(matches.length < total ? { truncated: true } : {}) };
      assert.deepEqual(JSON.parse(w.text), want, `${pattern} from ${from}`);
      if (first === total) continue;
      const records = w.text.slice('{"matches":['.length, w.text.lastIndexOf('],"total":'));
      // Record `first` starts after the list's '[' or a ',' and the run
      // ends before a ',' or the list's ']'.
      const offset = whole.indexOf(records, first === 0 ? 0 : 1);
      assert.ok(offset > 0 && '[,'.includes(whole[offset - 1]) && ',]'.includes(whole[offset + records.length]),
        `${pattern} from ${from}: ${records.slice(0, 120)}`);
    }
  }
});

test('on every interface: a warning, the local address, and only this machine\'s names', async () => {
  const srv = await serve(['--host', '0.0.0.0', '--timeout', '0']);
  await waitFor(() => /warning: listening on 0\.0\.0\.0/.test(srv.output()));
  assert.match(srv.output(), /queries have no time limit/);
  assert.doesNotMatch(srv.output(), /0\.0\.0\.0:\d+/);
  const get = (host) => rawRequest(srv.port, { path: '/', headers: { Host: host } });
  assert.equal((await get(`localhost:${srv.port}`)).status, 200);
  assert.equal((await get(`127.0.0.1:${srv.port}`)).status, 200);
  // A documentation address, never one of this machine's.
  assert.equal((await get(`203.0.113.7:${srv.port}`)).status, 403);
});

test('a wrong method gets 405 and a second Host header 400', async () => {
  const srv = await serve([]);
  const host = { Host: `127.0.0.1:${srv.port}` };
  let r = await rawRequest(srv.port, { path: '/api/test', headers: host });
  assert.equal(r.status, 405);
  assert.equal(r.headers.allow, 'POST');
  r = await rawRequest(srv.port, { method: 'POST', path: '/', headers: { ...host, 'Content-Type': 'application/json' }, body: '{}' });
  assert.equal(r.status, 405);
  assert.equal(r.headers.allow, 'GET, HEAD');
  const conn = await connect(srv.port);
  conn.sock.write(`GET / HTTP/1.1\r\nHost: 127.0.0.1:${srv.port}\r\nHost: evil.example:${srv.port}\r\n\r\n`);
  await waitFor(() => conn.data.includes('\r\n\r\n'));
  assert.match(conn.data, /^HTTP\/1\.1 400 /);
  conn.sock.destroy();
});

test('an example holding a NUL is refused, not cut short', async () => {
  const srv = await serve([]);
  const r = await api(srv.url, '/api/generate', { examples: ['ab\u0000cd', 'ef'] });
  assert.equal(r.status, 400);
  assert.deepEqual(JSON.parse(r.text), { error: 'an example holds a NUL byte', kind: 'bad_request' });
});
