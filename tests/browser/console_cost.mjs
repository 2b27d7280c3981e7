// Measures the operator console's cost to the gate (not a test): N clients online, the gate's
// CPU over a window with no browser and again with one browser on the sessions page, and the
// time until the sessions page shows its rows. Prints the figures.
//   node console_cost.mjs [clients=10000] [seconds=20]
import fs from 'node:fs';
import path from 'node:path';
import { GateRig, launchBrowser, waitFor, sleep, ARTIFACTS } from './rig.mjs';

const clients = Number(process.argv[2] || 10000);
const seconds = Number(process.argv[3] || 20);
const ticks = 100;  // clock ticks per second of /proc

function cpuSeconds(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / ticks;
}

async function cpuOver(pid, s) {
  const start = cpuSeconds(pid);
  await sleep(s * 1000);
  return (cpuSeconds(pid) - start) / s;
}

const rig = new GateRig();
rig.extraConfig = `cbb_ThreadNum=${clients + 100}\n`;
await rig.start();
const load = rig.client(['--connections', String(clients), '--sources', '40', '--rate', String(Math.max(10, clients / 10)),
  '--duration', String(seconds * 3 + 120), '--size', '32', '--connect-spread-ms', '20000', '--login-timeout-ms', '30000']);
const online = async () => (await (await fetch(rig.base + '/api/state', { headers: { 'X-Console-Token': rig.token } })).json()).counts.online;
await waitFor(async () => (await online()) >= clients, 90000, 500);
console.log(`clients online: ${await online()}`);
const pid = rig.gate.proc.pid;
await sleep(3000);
const idle = await cpuOver(pid, seconds);
console.log(`gate CPU without a browser: ${(idle * 100).toFixed(1)}% of one core`);

const { context } = await launchBrowser();
const page = context.pages()[0] || await context.newPage();
const t0 = Date.now();
await rig.login(page);
await page.locator('#tabs button', { hasText: 'OnlineConnect' }).click();
await page.locator('#gbCurrentPlayerOnline', { hasText: `Online Count: ` }).waitFor({ timeout: 30000 });
await waitFor(async () => (await page.locator('#lvVevIdorThreadOnline .row').count()) > 0, 30000, 20);
const render = Date.now() - t0;
console.log(`sessions page shown with rows: ${render} ms after opening the console`);
const t1 = Date.now();
await page.locator('#lvVevIdorThreadOnline .body').evaluate((el) => { el.scrollTop = el.scrollHeight / 2; });
await waitFor(async () => Number(await page.locator('#lvVevIdorThreadOnline .row').first().getAttribute('data-index')) > 100, 10000, 10);
console.log(`rows of the middle of the list drawn ${Date.now() - t1} ms after the scroll`);
const rows = await page.locator('#lvVevIdorThreadOnline .row').count();
console.log(`rows in the page: ${rows} of ${await online()}`);
fs.mkdirSync(ARTIFACTS, { recursive: true });
await page.locator('#lvVevIdorThreadOnline .body').evaluate((el) => { el.scrollTop = 0; });
await sleep(1500);
await page.screenshot({ path: path.join(ARTIFACTS, 'sessions-many-clients.png') });
const withBrowser = await cpuOver(pid, seconds);
console.log(`gate CPU with one browser on the sessions page: ${(withBrowser * 100).toFixed(1)}% of one core`);
console.log(`console cost: ${((withBrowser - idle) * 100).toFixed(1)}% of one core`);
await context.close();
await load.stop();
await rig.stop();
