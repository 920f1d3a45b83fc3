// The built program started for real on free loopback ports with a temporary
// data directory, and headless Chromium to look at its page.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const work = process.env.TV4_WEB_WORK;
const bin = process.env.TV4_TOLVANE_BIN;
if (!work || !bin) throw new Error('TV4_WEB_WORK and TV4_TOLVANE_BIN must be set (ctest sets them)');
const require = createRequire(resolve(work, 'package.json'));
export const { chromium } = require('playwright-core');

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export class Program {
  static async create({ env = {} } = {}) {
    const p = new Program();
    p.extraEnv = env;
    p.dir = mkdtempSync(join(tmpdir(), 'tv4-web-'));
    p.port = 0;
    p.gatewayPort = await freePort();
    return p;
  }

  get base() {
    return `http://127.0.0.1:${this.port}`;
  }

  // Starts a server and waits until /healthz answers. Each start is a new
  // run with a new session token. The first start lets the server pick its
  // own port and reads it back, so a port some other test took in between
  // can never lead this program's checks to another server; a restart asks
  // for the same port again (a page must find it), falling back as the
  // server itself does.
  async start() {
    for (let attempt = 1; ; attempt++) {
      await this.launch();
      if (!this.stderr.includes('unable to bind local smart gateway') || attempt === 3) return this;
      // The gateway port was taken since it was picked: a new one, a new run.
      await this.stop().catch(() => {});
      this.gatewayPort = await freePort();
    }
  }

  async launch() {
    const portFile = join(this.dir, 'data', 'ui.port');
    rmSync(portFile, { force: true });
    const env = {
      ...process.env,
      HOME: join(this.dir, 'home'),
      TV4_UI_PORT: String(this.port),
      TV4_GATEWAY_PORT: String(this.gatewayPort),
      TV4_NO_BROWSER: '1',
      ...this.extraEnv,
    };
    this.stderr = '';
    this.child = spawn(bin, ['--daemon', `--data-dir=${join(this.dir, 'data')}`], {
      env,
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    this.child.stderr.on('data', (d) => (this.stderr += d));
    let ended = false;
    this.exited = new Promise((resolve) =>
      this.child.on('exit', (code, signal) => {
        ended = true;
        resolve({ code, signal });
      }),
    );
    const until = Date.now() + 60_000;
    let port = 0;
    while (Date.now() < until && !ended) {
      if (!port) {
        try {
          port = Number(readFileSync(portFile, 'utf8').trim()) || 0;
        } catch {
          // not bound yet
        }
      }
      if (port) {
        try {
          const res = await fetch(`http://127.0.0.1:${port}/healthz`);
          if (res.ok) {
            this.port = port;
            return;
          }
        } catch {
          // not listening yet
        }
      }
      await sleep(50);
    }
    throw new Error(`server did not start:\n${this.stderr}`);
  }

  // The token of the running server, as its page carries it.
  async token() {
    const html = await (await fetch(`${this.base}/`)).text();
    return /<meta name="tolvane-token" content="([^"]*)" \/>/.exec(html)?.[1] ?? '';
  }

  // A call to the running server's API as its own page makes it.
  async api(path, { method = 'GET', body } = {}) {
    const res = await fetch(this.base + path, {
      method,
      headers: { 'X-Tolvane-Token': await this.token(), 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    let json;
    try {
      json = JSON.parse(text);
    } catch {
      json = undefined;
    }
    return { status: res.status, text, json };
  }

  async stop() {
    if (!this.child) return;
    this.child.kill('SIGTERM');
    const { code, signal } = await this.exited;
    this.child = undefined;
    if (code !== 0) throw new Error(`server ended with ${code ?? signal}:\n${this.stderr}`);
  }

  async dispose() {
    await this.stop().catch(() => {});
    rmSync(this.dir, { recursive: true, force: true });
  }
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.TV4_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: process.getuid?.() === 0 ? ['--no-sandbox'] : [],
  });
}

// Collects the page's uncaught errors and console errors as they come.
export function pageErrors(page) {
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  return errors;
}

export async function eventually(check, { timeout = 20_000, what = 'condition' } = {}) {
  const until = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// Screenshots go into the build tree, next to the UI build, as test artefacts.
export const SCREENSHOTS = resolve(work, '..', 'web-screenshots');

export { sleep };
