// Starts tallowin-serve for a test and answers questions about its
// processes. Everything talks to 127.0.0.1 only.
'use strict';

const { spawn, spawnSync, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');

const SERVE = process.env.TALLOWIN_SERVE;
const ORACLE = process.env.TALLOWIN_ORACLE;
const HOST_TOOL = process.env.TALLOWIN_HOST;

// A query that is still running until something ends it, whatever the speed
// of the machine: with HOLD in its environment, the server's test hook
// (TALLOWIN_TEST_HOLD, tools/worker.h) holds the worker of a query over a
// text with this pattern before the query starts. Unheld, it is quick.
const HELD = { pattern: '(held)+', text: 'held' };
const HOLD = { TALLOWIN_TEST_HOLD: HELD.pattern };

// Starts a server on a free port; resolves once it printed its address.
function startServer(args = [], env = {}) {
  return new Promise((resolve, reject) => {
    const proc = spawn(SERVE, ['--port', '0', ...args], {
      stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env },
    });
    let out = '';
    let err = '';
    const exited = new Promise((res) => proc.on('exit', (code, signal) => res({ code, signal })));
    proc.stderr.on('data', (d) => { err += d; });
    proc.stdout.on('data', (d) => {
      out += d;
      const m = /http:\/\/127\.0\.0\.1:(\d+)\//.exec(out);
      if (m && !proc.started) {
        proc.started = true;
        const port = Number(m[1]);
        const seen = new Set();
        resolve({
          proc, port, url: m[0], exited, output: () => out + err, seen,
          // Live children of the server, remembered for the final check.
          children() {
            const kids = childrenOf(proc.pid);
            for (const k of kids) seen.add(k);
            return kids;
          },
          // The workers the test hook holds (they name themselves "held").
          held() {
            return this.children().filter((k) => {
              try { return fs.readFileSync(`/proc/${k}/comm`, 'utf8') === 'held\n'; } catch { return false; }
            });
          },
          async stop(signal = 'SIGTERM') {
            if (proc.exitCode === null && proc.signalCode === null) proc.kill(signal);
            return exited;
          },
        });
      }
    });
    proc.on('error', reject);
    exited.then(({ code }) => { if (!proc.started) reject(new Error(`server exited (${code}): ${err}`)); });
  });
}

function childrenOf(pid) {
  const kids = [];
  let tasks = [];
  try { tasks = fs.readdirSync(`/proc/${pid}/task`); } catch { return kids; }
  for (const t of tasks) {
    try {
      const list = fs.readFileSync(`/proc/${pid}/task/${t}/children`, 'utf8').trim();
      if (list) kids.push(...list.split(/\s+/).map(Number));
    } catch { /* the thread ended meanwhile */ }
  }
  return kids;
}

// Whether a process we once saw as the server's child still runs as one of
// its forks (a pid may have been reused by something else since).
function stillRunning(pid, serverPid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
    return cmd.startsWith(SERVE) || stat.includes(`) S ${serverPid} `) || stat.includes(`) R ${serverPid} `);
  } catch {
    return false;
  }
}

// Polls until f() returns something truthy. The bound only keeps a broken
// run from hanging; it is far above what a loaded machine needs.
async function waitFor(f, { seconds = 120, ms = 25 } = {}) {
  const deadline = Date.now() + seconds * 1000;
  for (;;) {
    const v = await f();
    if (v) return v;
    if (Date.now() > deadline) throw new Error('condition not reached');
    await new Promise((r) => setTimeout(r, ms));
  }
}

// The library's own answers, from the oracle program linked to it.
function oracle(queries) {
  const input = queries.map((q) => JSON.stringify(q)).join('\n') + '\n';
  const out = execFileSync(ORACLE, { input, maxBuffer: 1 << 28 });
  const lines = out.toString('utf8').split('\n');
  return queries.map((_, i) => lines[i]);
}

// `tallowin find --json` prints the backtracking matcher's document.
function hostFind(pattern, text) {
  // Its exit status says whether anything matched; the document is the answer.
  const r = spawnSync(HOST_TOOL, ['find', '--json', '--timeout', '0', '--text', text, '--', pattern]);
  return r.stdout.toString('utf8').replace(/\n$/, '');
}

// A raw request, for what fetch will not send (a foreign Host header).
function rawRequest(port, { method = 'GET', path = '/', headers = {}, body = null } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path, headers, agent: false }, (res) => {
      let data = '';
      res.on('data', (d) => { data += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
    });
    req.on('error', reject);
    if (body !== null) req.write(body);
    req.end();
  });
}

async function api(base, path, body, headers = {}) {
  const res = await fetch(new URL(path, base), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', ...headers },
    body: typeof body === 'string' ? body : JSON.stringify(body),
  });
  const text = Buffer.from(await res.arrayBuffer()).toString('utf8');
  return { status: res.status, text, headers: res.headers };
}

module.exports = {
  HELD, HOLD, startServer, childrenOf, stillRunning, waitFor, oracle, hostFind, rawRequest, api,
};
