// The operator console in headless chromium against a real gate with routesim and gateclient:
// access, the sessions lists, kicks, the packet recorder window, the log lights, the statistics
// rows, /metrics under load (counters against what the tools counted, promtool lint), the graphs
// and their history, the search among 2,000 players, and the notices after kicks and Save.
// A screenshot of every page is kept in the artifacts folder.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { GateRig, launchBrowser, waitFor, sleep, promtoolCheck, metric, ARTIFACTS } from './rig.mjs';

const rig = new GateRig();
let browser;
let page;
let load;  // the clients online during most tests
const CLIENTS = 12;
const CROWD = 2000;  // the search test's players
const finished = [];  // gateclient results, for the metrics comparison

async function showTab(caption) {
  await page.locator('#tabs button', { hasText: caption }).first().click();
}

async function onlineKeys() {
  return page.locator('#lvVevIdorThreadOnline .row').evaluateAll((rows) => rows.map((r) => r.dataset.key));
}

async function snapshot() {
  return (await page.request.get(rig.base + '/api/state')).json();
}

before(async () => {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  // Room for the search test's crowd.
  rig.extraConfig = `cbb_ThreadNum=${CROWD + 200}\n`;
  await rig.start();
  // Clients spread over three source addresses, sending all through the tests.
  load = rig.client(['--connections', String(CLIENTS), '--sources', '3', '--rate', '60', '--duration', '40',
    '--size', '24', '--connect-spread-ms', '200']);
  ({ context: browser } = await launchBrowser());
  page = browser.pages()[0] || await browser.newPage();
});

after(async () => {
  if (browser) await browser.close();
  if (load) await load.stop();
  await rig.stop();
});

test('a request without a session is refused, and the page asks for the token', async () => {
  for (const p of ['/api/state', '/api/rows?list=online', '/api/session']) {
    const response = await fetch(rig.base + p);
    assert.equal(response.status, 401, p);
  }
  const command = await fetch(rig.base + '/api/command/kickAll', { method: 'POST', body: '{}' });
  assert.equal(command.status, 401);
  const wrong = await fetch(rig.base + '/api/state', { headers: { 'X-Console-Token': 'f'.repeat(64) } });
  assert.equal(wrong.status, 401);
  // fetch() does not let a script name the Host (browsers do not either): node:http does.
  const evil = await new Promise((resolve, reject) => {
    http.get(rig.metricsBase + '/metrics', { headers: { Host: 'evil.example' } }, (r) => { r.resume(); resolve(r.statusCode); })
      .on('error', reject);
  });
  assert.equal(evil, 421, 'another host name is refused');
  // The token in the query buys nothing: the page still asks for it.
  const response = await page.goto(rig.base + '/?token=' + rig.token);
  assert.equal(response.status(), 200);
  assert.equal(response.headers()['referrer-policy'], 'no-referrer');
  await page.locator('#loginBox').waitFor({ state: 'visible' });
  assert.match(await page.locator('#loginReason').textContent(), /console token/);
  assert.equal((await page.context().cookies()).length, 0);
  // A wrong token is said in the page; the right one logs in and the cookie holds no token.
  await page.locator('#loginToken').fill('0'.repeat(64));
  await page.locator('#loginSubmit').click();
  await page.locator('#loginError', { hasText: 'wrong' }).waitFor();
  await page.locator('#loginToken').fill(rig.token);
  await page.locator('#loginSubmit').click();
  assert.ok(await rig.loggedIn(page), 'logged in with the token');
  const cookies = await page.context().cookies();
  assert.equal(cookies.length, 1);
  assert.equal(cookies[0].name, `vevidor_console_${rig.sign}_${rig.consolePort}`);
  assert.ok(cookies[0].httpOnly);
  assert.equal(cookies[0].sameSite, 'Strict');
  assert.ok(!cookies[0].value.includes(rig.token), 'the cookie never holds the token');
  await page.context().clearCookies();
});

test('the online count and rows match the clients', async () => {
  await rig.login(page);
  assert.ok(!page.url().includes('token='), 'the token leaves the address bar');
  await showTab('OnlineConnect');
  await page.locator('#gbCurrentPlayerOnline', { hasText: `Online Count: ${CLIENTS}` }).waitFor({ timeout: 15000 });
  await waitFor(async () => (await onlineKeys()).length === CLIENTS, 5000);
  const rows = await page.locator('#lvVevIdorThreadOnline .row').evaluateAll((rs) =>
    rs.map((r) => [...r.children].map((c) => c.textContent)));
  assert.equal(rows.length, CLIENTS);
  const headers = await page.locator('#lvVevIdorThreadOnline .head div').allTextContents();
  assert.equal(headers.length, 14);
  assert.equal(headers[10], 'CommitSendBuff(KB)');
  const addresses = new Set(rows.map((r) => r[8]));
  assert.deepEqual([...addresses].sort(), ['127.0.0.1', '127.0.0.2', '127.0.0.3']);
  for (const r of rows) {
    assert.match(r[1], /^0x[0-9a-f]+$/);
    assert.notEqual(r[1], '0x0', 'every client has logged in');
    assert.equal(r[12], '3');
  }
  await page.screenshot({ path: path.join(ARTIFACTS, 'page-3-OnlineConnect.png') });
});

test('every page shows its caption and contents (screenshots kept)', async () => {
  const captions = ['ConnectPool', 'Watch', 'Thread', 'OnlineConnect', 'Debug', 'IOCP Param', 'Connect Static', 'Black List', 'Graphs'];
  assert.deepEqual(await page.locator('#tabs button').allTextContents(), captions);
  for (const [i, caption] of captions.entries()) {
    await showTab(caption);
    await sleep(1200);
    await page.screenshot({ path: path.join(ARTIFACTS, `page-${i}-${caption.replace(' ', '')}.png`) });
  }
  await showTab('Thread');
  const threads = await page.locator('#lvThreadList .row div:first-child').allTextContents();
  for (const name of ['RcvFromGameServer', 'SendToGameServer', 'ThreadProcessPack']) assert.ok(threads.includes(name), name);
  await showTab('Connect Static');
  assert.match(await page.locator('#grpConnectStaticView').textContent(), /^Count = 3$/);
  assert.equal(await page.locator('#lblMaxConnectFreq').textContent(), '最大连接频率(周期:60秒,超过导出)');
  const lights = await page.locator('#pnlLogLights .lightCaption').allTextContents();
  assert.deepEqual(lights, ['Debug', 'PyWarn', ' Warn', 'Design', 'PyErr', 'Error', 'Fatal']);
  assert.equal(await page.locator('#lblStatusLight').getAttribute('data-colour'), 'clAqua');

  // The version number: text that is not a number stays in the box (the number becomes 0); an
  // empty box gets the default again.
  await showTab('Debug');
  for (const [typed, shown] of [['abc', 'abc'], ['', '153518004']]) {
    await page.locator('#edtVerNo').fill(typed);
    await page.locator('#btnAppVerNo').click();
    await waitFor(async () => (await snapshot()).verNo === shown, 5000);
    assert.equal((await snapshot()).verNo, shown);
  }
  const logged = /Console command appVerNo \{"text":"abc"\} from 127\.0\.0\.1:\d+/;
  await waitFor(() => logged.test(rig.gateLog()), 5000);
  assert.match(rig.gateLog(), logged);
});

test('the statistics rows move with traffic', async () => {
  await showTab('IOCP Param');
  const first = await page.locator('#ListView1 .row').nth(1).textContent();
  assert.match(first, /^\+Recv Total Byte:\d+ KB,Last Sec Recv Byte:\d+ KB$/);
  const total = (text) => Number(text.match(/Recv Total Byte:(\d+)/)[1]);
  const pop = async () => Number((await page.locator('#ListView1 .row').nth(12).textContent()).match(/TOTAL:(\d+)/)[1]);
  const popBefore = await pop();
  await waitFor(async () => (await pop()) > popBefore, 5000);
  assert.ok(await pop() > popBefore, 'POP_RECV_MSG_TOTAL grows');
  await waitFor(async () => total(await page.locator('#ListView1 .row').nth(1).textContent()) > total(first), 8000);
  assert.ok(total(await page.locator('#ListView1 .row').nth(1).textContent()) >= total(first));
  assert.equal((await snapshot()).stats.length, 38);
});

test('the graphs draw the gate\'s history again after a reload, the relay latency included', async () => {
  await showTab('Graphs');
  const points = (id) => page.locator('#' + id).evaluate((el) => Number(el.dataset.points || 0));
  // Some seconds of samples, more than one snapshot carries.
  await waitFor(async () => (await points('graphOnline')) >= 10, 15000);
  const before = await points('graphOnline');
  assert.ok(before >= 10, `points before the reload: ${before}`);
  await page.reload();
  await showTab('Graphs');
  // The history arrives with the first snapshot, not a point a second.
  await waitFor(async () => (await points('graphOnline')) >= before, 3000);
  assert.ok(await points('graphOnline') >= before, 'the ring came back after the reload');
  for (const id of ['graphOnline', 'graphPackets', 'graphKicks', 'graphLatency']) {
    assert.equal(await page.locator(`#${id} canvas`).count(), 1, id);
  }
  assert.equal(await page.locator('#graphOnline').getAttribute('data-has-data'), 'true');
  await waitFor(async () => (await page.locator('#graphLatency').getAttribute('data-has-data')) === 'true', 5000);
  assert.equal(await page.locator('#graphLatency').getAttribute('data-has-data'), 'true');
  const history = await (await page.request.get(rig.base + '/api/history')).json();
  assert.ok(history.latencyMs.some((v) => v !== null && v > 0), 'the relay latency was measured');
  assert.ok(history.online.includes(CLIENTS), 'the ring counted the clients online');
  assert.ok(history.fromClients.some((v) => v > 0), 'packets from the clients were counted');
  await sleep(1200);
  await page.screenshot({ path: path.join(ARTIFACTS, 'console-graphs.png') });
});

test('the page loads without a failed request (favicon included)', async () => {
  const failed = [];
  const watch = (response) => { if (response.status() >= 400) failed.push(response.url()); };
  page.on('response', watch);
  await page.reload();
  await page.locator('#tabs button').first().waitFor();
  await sleep(1500);
  page.off('response', watch);
  assert.deepEqual(failed, []);
  assert.match(await page.locator('link[rel="icon"]').getAttribute('href'), /^data:image\/svg\+xml,/);
});

test('recording a player from the session list opens the recorder on its packets; the filter hides and shows them; the export has the lines', async () => {
  await showTab('OnlineConnect');
  const row = page.locator('#lvVevIdorThreadOnline .row').first();
  const sessionId = await row.locator('div').nth(1).textContent();
  await row.click({ button: 'right' });
  assert.equal(await page.locator('#menu li', { hasText: '记录此人封包' }).getAttribute('title'), 'Record this player\'s packets');
  await page.locator('#menu li', { hasText: '记录此人封包' }).click();
  // The recorder window opens by itself on the players' recorder, watching.
  await page.locator('#TPackRecoderFrm').waitFor();
  assert.ok(await page.locator('#recorderTabs button.active', { hasText: 'UserDefine' }).isVisible());
  await waitFor(() => page.locator('#EnableWatch').isChecked(), 5000);
  assert.ok(await page.locator('#EnableWatch').isChecked(), 'watching is on');
  await page.locator('.notice', { hasText: `Recording player ${sessionId}` }).waitFor();
  await page.locator('#recordingMark', { hasText: sessionId }).waitFor();
  await waitFor(async () => (await page.locator('#lvVevIdorThreadOnline .row').first().locator('div').nth(11).textContent()) === '1', 5000);
  assert.ok(await page.locator('#lvVevIdorThreadOnline .row.recording').count() >= 1, 'the row is marked');
  try {
    await checkRecorderWindow(sessionId);
  } finally {
    if (await page.locator('#dialog').isVisible()) await page.locator('#dialogCancel').click();
    await page.locator('#recorderClose').click();
  }
});

async function checkRecorderWindow(sessionId) {
  await page.locator('#recorderTabs button', { hasText: 'UserDefine' }).click();
  await page.locator('#directionTabs button', { hasText: 'Recv' }).click();
  await page.locator('#EnableWatch').check();
  await waitFor(async () => (await page.locator('#lvPack .row').count()) >= 3, 8000);
  const ids = await page.locator('#lvPack .row div:nth-child(2)').allTextContents();
  assert.ok(ids.length >= 3);
  assert.ok(ids.every((id) => id === sessionId), `only the recorded player's packets: ${ids} vs ${sessionId}`);
  await page.screenshot({ path: path.join(ARTIFACTS, 'recorder-window.png') });
  // The answers relayed to the player are under Send, apart from what the player sent.
  await page.locator('#directionTabs button', { hasText: 'Send' }).click();
  await page.locator('#EnableWatch').check();
  await waitFor(async () => (await page.locator('#lvPack .row').count()) >= 1, 8000);
  const sent = await page.locator('#lvPack .row div:nth-child(2)').allTextContents();
  assert.ok(sent.length >= 1 && sent.every((id) => id === sessionId), `the answers to the player: ${sent}`);
  await page.locator('#directionTabs button', { hasText: 'Recv' }).click();

  // A watch string that is not hex is refused with a notice; lower case is upper-cased; Enter
  // answers the prompt.
  await page.locator('#AddFilter').click();
  await page.locator('#dialogInput').fill('zz');
  await page.locator('#dialogInput').press('Enter');
  await page.locator('.notice', { hasText: '"zz" is not hex' }).waitFor();
  assert.equal(await page.locator('#lvWatch .row').count(), 0);
  await page.locator('#AddFilter').click();
  await page.locator('#dialogInput').fill('0a 0b');
  await page.locator('#dialogInput').press('Enter');
  await page.locator('#lvWatch .row', { hasText: '0A 0B' }).waitFor();
  await page.locator('#lvWatch .row').first().click();
  await page.locator('#DelFilter').click();
  await waitFor(async () => (await page.locator('#lvWatch .row').count()) === 0, 5000);

  // Every packet of gateclient starts with its command and sub-command bytes 02 01.
  await page.locator('#AddFilter').click();
  await page.locator('#dialogCaption', { hasText: 'InputWatchHexStr' }).waitFor();
  await page.locator('#dialogInput').fill('02 01 ');
  await page.locator('#dialogOk').click();
  await page.locator('#lvWatch .row', { hasText: '02 01' }).waitFor();
  await page.locator('#EnableFilter').check();
  await waitFor(async () => (await page.locator('#lvPack .row').count()) === 0, 5000);
  assert.equal(await page.locator('#lvPack .row').count(), 0, 'mode 1 hides the matching packets');
  assert.ok(await page.locator('#ConverseFilter').isEnabled());
  await page.locator('#ConverseFilter').check();
  await waitFor(async () => (await page.locator('#lvPack .row').count()) > 0, 5000);
  assert.ok(await page.locator('#lvPack .row').count() > 0, 'mode 2 shows only them');

  const [download] = await Promise.all([
    page.waitForEvent('download'),
    (async () => {
      await page.locator('#lvPack .row').first().click({ button: 'right' });
      await page.locator('#menu li', { hasText: '输出' }).click();
    })(),
  ]);
  const text = fs.readFileSync(await download.path(), 'utf8');
  const lines = text.split('\r\n');
  assert.equal(lines.pop(), '', 'lines end with CR LF');
  assert.ok(lines.length > 0);
  for (const line of lines) assert.match(line, /^\d+ \[\d\d:\d\d:\d\d\] \[0x[0-9a-f]+:-?\d+\]\(\d+\) (?:[0-9A-F]{2} )+$/);
  assert.ok(lines.every((l) => l.includes(`[${sessionId}:`)));
  await page.locator('#EnableWatch').uncheck();
}

test('the log lights light after a warning line', async () => {
  const warn = () => page.locator('#pnlLogLights .light[data-level="4"]');
  const before = Number(await warn().textContent());
  // A client with a wrong version number is refused with a warning (and kicked with 102).
  const wrong = rig.client(['--connections', '1', '--version', '1', '--duration', '1', '--login-timeout-ms', '1500']);
  finished.push(await wrong.result);
  await waitFor(async () => Number(await warn().textContent()) > before, 5000);
  assert.ok(Number(await warn().textContent()) > before);
  assert.equal(await warn().getAttribute('data-colour'), '#00ffff');
});

test('kicking one player closes exactly that client', async () => {
  await showTab('OnlineConnect');
  await page.locator('#gbCurrentPlayerOnline', { hasText: `Online Count: ${CLIENTS}` }).waitFor();
  const keys = await onlineKeys();
  const target = page.locator('#lvVevIdorThreadOnline .row').nth(2);
  const key = await target.getAttribute('data-key');
  await target.click();
  await target.click({ button: 'right' });
  await page.locator('#menu li', { hasText: '踢出此人' }).click();
  await page.locator('.notice', { hasText: '1 of 1 selected player(s) kicked' }).waitFor();
  await page.locator('#gbCurrentPlayerOnline', { hasText: `Online Count: ${CLIENTS - 1}` }).waitFor();
  await waitFor(async () => (await onlineKeys()).length === CLIENTS - 1, 5000);
  assert.deepEqual(await onlineKeys(), keys.filter((k) => k !== key));
});

test('/metrics under load matches the tools and passes promtool', async () => {
  const text = await (await fetch(rig.base + '/metrics')).text();
  assert.equal(metric(text, 'vevidor_clients_online'), CLIENTS - 1);
  assert.equal(metric(text, 'vevidor_route_link_up'), 1);
  assert.equal(promtoolCheck(text), '', 'promtool check metrics');
  // After the load ends, the byte counters equal what the clients wrote and routesim read.
  const result = await load.result;
  finished.push(result);
  assert.equal(result.closed_by_gate, 1, 'exactly the kicked client was closed');
  await sleep(1500);
  const after = await (await fetch(rig.base + '/metrics')).text();
  const written = finished.reduce((sum, r) => sum + r.sent_wire_bytes, 0);
  assert.equal(metric(after, 'vevidor_client_bytes_total{direction="received"}'), written);
  const route = await rig.routeStats();
  assert.equal(metric(after, 'vevidor_route_received_bytes_total'), route.bytes_out);
  assert.ok(metric(after, 'vevidor_route_sent_body_bytes_total') > 0);
  assert.equal(metric(after, 'vevidor_clients_online'), 0);
  assert.ok(metric(after, 'vevidor_connections_accepted_total') >= CLIENTS + 1);
  assert.equal(metric(after, 'vevidor_kicks_total{origin="protocol",reason="wrong_version"}'), 1, 'the wrong-version client');
  assert.equal(metric(after, 'vevidor_kicks_total{origin="route",reason="kicked_by_route"}'), 0);
  assert.equal(promtoolCheck(after), '');
});

test('kick all after the confirmation', async () => {
  const group = rig.client(['--connections', '5', '--rate', '10', '--duration', '10']);
  await showTab('OnlineConnect');
  await page.locator('#gbCurrentPlayerOnline', { hasText: 'Online Count: 5' }).waitFor({ timeout: 15000 });
  await page.locator('#lvVevIdorThreadOnline .row').first().click({ button: 'right' });
  await page.locator('#menu li', { hasText: '踢出所有人' }).click();
  await page.locator('#dialogText', { hasText: 'Kick All People?' }).waitFor();
  assert.equal(await page.locator('#dialogCaption').textContent(), 'Kick Ask');
  await page.locator('#dialogCancel').click();
  await sleep(1500);
  assert.equal(await page.locator('#gbCurrentPlayerOnline').textContent(), 'Online Count: 5');
  await page.locator('#lvVevIdorThreadOnline .row').first().click({ button: 'right' });
  await page.locator('#menu li', { hasText: '踢出所有人' }).click();
  await page.locator('#dialogOk').click();
  await page.locator('.notice', { hasText: '5 player(s) kicked' }).waitFor();
  await page.locator('#gbCurrentPlayerOnline', { hasText: 'Online Count: 0' }).waitFor();
  const result = await group.result;
  assert.equal(result.closed_by_gate, 5);
  const logged = /Console command kickAll \{\} from 127\.0\.0\.1:\d+/;
  await waitFor(() => logged.test(rig.gateLog()), 5000);
  assert.match(rig.gateLog(), logged);
});

test('Save shows a notice', async () => {
  await page.locator('#btSave').click();
  await page.locator('.notice', { hasText: 'Settings saved' }).waitFor();
});

test('the search finds one player among 2,000; Shift picks a range', async () => {
  // Spread over 20 source addresses, like players behind many networks.
  const crowd = rig.client(['--connections', String(CROWD), '--sources', '20', '--rate', '200', '--duration', '60',
    '--connect-spread-ms', '5000', '--login-timeout-ms', '20000']);
  try {
    if (!page.url().startsWith(rig.base)) await page.goto(rig.base + '/?token=' + rig.token);
    await showTab('OnlineConnect');
    await page.locator('#gbCurrentPlayerOnline', { hasText: `Online Count: ${CROWD}` }).waitFor({ timeout: 40000 });
    const target = (await (await page.request.get(rig.base + '/api/rows?list=online&first=1234&count=1')).json()).rows[0];
    const search = page.locator('.search[data-for="online"]');
    await search.fill(target.cells[1]);
    await waitFor(async () => (await onlineKeys()).join() === target.key, 5000);
    assert.deepEqual(await onlineKeys(), [target.key]);
    await page.locator('[data-page="online"] .searchCount', { hasText: '1 found' }).waitFor();
    // By a part of the address: all of them, paged like the whole list.
    await search.fill('127.0.0.');
    await page.locator('[data-page="online"] .searchCount', { hasText: `${CROWD} found` }).waitFor();
    await search.fill('');
    await waitFor(async () => (await onlineKeys()).length > 1, 5000);
    // Shift: the rows from the first picked to the one shift-clicked.
    const rows = page.locator('#lvVevIdorThreadOnline .row');
    await rows.nth(1).click();
    await rows.nth(4).click({ modifiers: ['Shift'] });
    await waitFor(async () => (await page.locator('#lvVevIdorThreadOnline .row.selected').count()) === 4, 3000);
    assert.equal(await page.locator('#lvVevIdorThreadOnline .row.selected').count(), 4);
    await page.screenshot({ path: path.join(ARTIFACTS, 'search-2000.png') });
  } finally {
    await crowd.stop();
  }
  await page.locator('#gbCurrentPlayerOnline', { hasText: 'Online Count: 0' }).waitFor({ timeout: 20000 });
});

test('Stop from the console stops the gate, which then ends at the next stop signal', async () => {
  await page.locator('#btn_Stop').click();
  await page.locator('#labCloseWarn', { hasText: '您现在可以安全的关闭程式了' }).waitFor();
  await page.locator('#statServerState', { hasText: 'Disconnect' }).waitFor();
  assert.ok(await page.locator('#btn_Start').isHidden(), 'a stopped gate is not started again');
  const health = await fetch(rig.base + '/healthz');
  assert.equal(health.status, 503);
  assert.equal(await health.text(), 'client listener down\n');
  const again = await page.request.post(rig.base + '/api/command/start', { data: {} });
  assert.equal(again.status(), 400);
  assert.match((await again.json()).error, /Start is not available/);
  await rig.gate.stop();
  assert.equal(rig.gate.proc.exitCode, 0, 'SIGTERM ends the stopped gate with exit code 0');
});
