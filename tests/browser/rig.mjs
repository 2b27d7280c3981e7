// Rig of the console's browser tests: routesim, the gate and gateclient as real processes on
// loopback in a temporary work folder, and Debian's chromium driven through playwright-core.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const BIN = process.env.VEVIDOR_BIN || path.resolve('../../build/bin');
export const ARTIFACTS = process.env.VEVIDOR_ARTIFACTS || path.resolve('../../build/browser-artifacts');

export function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }

// Polls fn until it returns a truthy value or timeoutMs passes; returns the last value.
export async function waitFor(fn, timeoutMs = 10000, stepMs = 100) {
  const end = Date.now() + timeoutMs;
  let value;
  for (;;) {
    try { value = await fn(); } catch (e) { value = undefined; }
    if (value || Date.now() > end) return value;
    await sleep(stepMs);
  }
}

// Ports are taken below the kernel's ephemeral range (32768 on), so that an outgoing
// connection of a test running at the same time cannot take one between this call and the
// listener's bind; each process starts at its own place in the range.
const FIRST_PORT = 21000;
const PORT_COUNT = 11000;
let nextPort = (process.pid * 7919) % PORT_COUNT;

function bindable(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(false));
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
  });
}

export async function freePort() {
  for (let tries = 0; tries < PORT_COUNT; ++tries) {
    const port = FIRST_PORT + (nextPort++ % PORT_COUNT);
    if (await bindable(port)) return port;
  }
  throw new Error('no free loopback port');
}

// A child process whose output is kept; stopped with SIGTERM, then SIGKILL after 5 s.
export class Child {
  constructor(name, file, args, options) {
    this.name = name;
    this.out = '';
    this.proc = spawn(file, args, { ...options, stdio: ['pipe', 'pipe', 'pipe'] });
    this.proc.stdout.on('data', (d) => { this.out += d; });
    this.proc.stderr.on('data', (d) => { this.out += d; });
    this.exited = new Promise((resolve) => this.proc.on('exit', (code) => resolve(code)));
  }
  write(line) { this.proc.stdin.write(line + '\n'); }
  async stop() {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return;
    this.proc.kill('SIGTERM');
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), 5000);
    await this.exited;
    clearTimeout(timer);
  }
}

export class GateRig {
  async start() {
    this.work = fs.mkdtempSync(path.join(os.tmpdir(), 'vev_browser_'));
    this.runDir = path.join(this.work, 'run');
    this.sign = 'browser' + process.pid;
    [this.gatePort, this.routePort, this.consolePort, this.metricsPort] =
      [await freePort(), await freePort(), await freePort(), await freePort()];
    fs.mkdirSync(path.join(this.work, 'Config'));
    fs.writeFileSync(path.join(this.work, 'Config/Config.ini'),
      `[KestServer]\nedt_Port=${this.gatePort}\nedt_SrvPort=${this.routePort}\n` +
      `ConsolePort=${this.consolePort}\nMetricsPort=${this.metricsPort}\n` + (this.extraConfig || 'cbb_ThreadNum=200\n'));
    fs.writeFileSync(path.join(this.work, 'KestZadoVezivi.ini'),
      `[KestServer]\nedt_SrvIp=127.0.0.1\nedtMutexSign=${this.sign}\n`);
    this.route = new Child('routesim', path.join(BIN, 'routesim'), ['--port', String(this.routePort), '--quiet'], { cwd: this.work });
    if (!await waitFor(() => this.route.out.includes('listening'), 5000)) throw new Error('routesim did not start: ' + this.route.out);
    this.gate = new Child('vevidor', path.join(BIN, 'vevidor'), ['--log-dir', path.join(this.work, 'logs'), 'autostart', 'Cls', 'Wnd'],
      { cwd: this.work, env: { ...process.env, VEVIDOR_RUNTIME_DIR: this.runDir } });
    this.base = `http://127.0.0.1:${this.consolePort}`;
    this.metricsBase = `http://127.0.0.1:${this.metricsPort}`;
    const tokenFile = path.join(this.runDir, this.sign + '.console-token');
    this.token = await waitFor(() => fs.existsSync(tokenFile) && fs.readFileSync(tokenFile, 'utf8').trim(), 10000);
    if (!this.token) throw new Error('no console token file: ' + this.gate.out);
    const healthy = await waitFor(async () => (await fetch(this.base + '/healthz')).status === 200, 10000);
    if (!healthy) throw new Error('the gate did not become healthy: ' + this.gate.out);
  }

  // Opens the console in the page and logs in as an operator does: the token once in the
  // address's fragment, traded for the gate's session cookie.
  async login(page) {
    await page.goto(this.base + '/#token=' + this.token);
    if (!await this.loggedIn(page)) throw new Error('the console login did not finish: ' + page.url());
  }

  // Whether the page shows the gate's figures (it reloads once logged in) within 10 s.
  async loggedIn(page) {
    return waitFor(async () => {
      try {
        return await page.evaluate(() => !location.hash && Boolean(document.body.dataset.refreshed));
      } catch (e) {
        return false;  // the page is reloading
      }
    }, 10000);
  }

  // Runs gateclient with the options; resolves with its JSON line when it ends.
  client(args) {
    const child = new Child('gateclient', path.join(BIN, 'gateclient'),
      ['--port', String(this.gatePort), '--json-only', ...args], { cwd: this.work });
    child.result = child.exited.then(() => {
      const line = child.out.trim().split('\n').filter((l) => l.startsWith('{')).pop();
      return line ? JSON.parse(line) : null;
    });
    return child;
  }

  async routeStats() {
    const before = this.route.out.length;
    this.route.write('stats');
    await waitFor(() => this.route.out.slice(before).includes('stats links='), 3000);
    const line = this.route.out.slice(before).split('\n').find((l) => l.startsWith('stats links='));
    return Object.fromEntries(line.split(' ').slice(1).map((kv) => kv.split('=')).map(([k, v]) => [k, Number(v)]));
  }

  gateLog() {
    const dir = path.join(this.work, 'logs');
    if (!fs.existsSync(dir)) return '';
    return fs.readdirSync(dir).map((f) => fs.readFileSync(path.join(dir, f), 'utf8')).join('\n');
  }

  async stop() {
    if (this.gate) await this.gate.stop();
    if (this.route) await this.route.stop();
  }
}

export async function launchBrowser() {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vev_chromium_'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--no-first-run', '--disable-dev-shm-usage'],
    viewport: { width: 1500, height: 1000 },
    acceptDownloads: true,
    timeout: 30000,
  });
  context.setDefaultTimeout(10000);
  return { context, userDataDir };
}

// Checks the metrics text with promtool; returns its output ('' when clean).
export function promtoolCheck(text) {
  try {
    return execFileSync('promtool', ['check', 'metrics'], { input: text, encoding: 'utf8', stdio: ['pipe', 'pipe', 'pipe'] }).trim();
  } catch (e) {
    return (e.stdout || '') + (e.stderr || '') || String(e);
  }
}

// The value of one sample line of the Prometheus text ("name{labels} value").
export function metric(text, series) {
  const line = text.split('\n').find((l) => l.startsWith(series + ' '));
  return line === undefined ? undefined : Number(line.slice(series.length + 1));
}
