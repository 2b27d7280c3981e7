// The operator console page: the pages of the main window (their tabs, captions and order come
// with the gate's snapshot), refreshed once a second from the snapshot; virtual lists that fetch
// only the rows in view; commands as POSTs; the packet recorder window. No build step: plain
// script served by the gate.
'use strict';

const ROW_HEIGHT = 20;
const state = { snap: null, page: null, lists: {}, noticesSeen: 0, recorder: null, generation: 0, inFlight: 0 };

function $(id) { return document.getElementById(id); }

async function getJson(url) {
  const response = await fetch(url, { cache: 'no-store' });
  if (response.status === 401) consoleLogin.check();  // the session ended: login.js asks again
  if (!response.ok) throw new Error(url + ': ' + response.status);
  return response.json();
}

// Every command starts a new generation: a read that began before it may carry the old state
// of a switch the operator just changed, and is not drawn (nor one that began while a command
// was on its way).
async function command(name, params = {}) {
  state.generation += 1;
  state.inFlight += 1;
  let result = {};
  try {
    const response = await fetch('/api/command/' + name, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(params),
    });
    result = await response.json();
  } catch (e) {
    result = { ok: false, error: String(e) };
  } finally {
    state.inFlight -= 1;
    state.generation += 1;
  }
  if (!result.ok && result.error) showNotice('VevIdor', result.error);
  refresh();
  return result;
}

// ---- notices and dialogs (message boxes and questions of the window) ----

function showNotice(caption, text) {
  const box = document.createElement('div');
  box.className = 'notice';
  const title = document.createElement('b');
  title.textContent = caption;
  const body = document.createElement('span');
  body.textContent = text;
  const close = document.createElement('button');
  close.textContent = '×';
  close.onclick = () => box.remove();
  box.append(title, body, close);
  $('notices').append(box);
  setTimeout(() => box.remove(), 15000);
}

function dialog(caption, text, withInput) {
  return new Promise((resolve) => {
    $('dialogCaption').textContent = caption;
    $('dialogText').textContent = text;
    const input = $('dialogInput');
    input.hidden = !withInput;
    input.value = '';
    $('dialog').hidden = false;
    if (withInput) input.focus();
    const done = (ok) => {
      $('dialog').hidden = true;
      $('dialogOk').onclick = $('dialogCancel').onclick = null;
      resolve(ok ? (withInput ? input.value : true) : (withInput ? null : false));
    };
    $('dialogOk').onclick = () => done(true);
    $('dialogCancel').onclick = () => done(false);
  });
}

// ---- the context menu ----

function showMenu(x, y, items) {
  const menu = $('menu');
  menu.replaceChildren();
  for (const [label, action] of items) {
    const li = document.createElement('li');
    li.textContent = label;
    li.onclick = () => { menu.hidden = true; action(); };
    menu.append(li);
  }
  menu.style.left = x + 'px';
  menu.style.top = y + 'px';
  menu.hidden = false;
}
document.addEventListener('click', (e) => { if (!$('menu').contains(e.target)) $('menu').hidden = true; });

// ---- virtual lists: a fixed row height, a spacer as tall as all rows, only visible rows drawn ----

class VirtualList {
  constructor(element, options) {
    this.el = element;
    this.options = options;
    this.count = 0;
    this.first = 0;
    this.rows = [];
    this.selected = new Set();
    this.focused = null;
    this.columns = [];
    element.replaceChildren();
    this.head = document.createElement('div');
    this.head.className = 'head';
    this.body = document.createElement('div');
    this.body.className = 'body';
    this.spacer = document.createElement('div');
    this.spacer.className = 'spacer';
    this.rowsEl = document.createElement('div');
    this.rowsEl.className = 'rows';
    this.body.append(this.spacer, this.rowsEl);
    if (options.header !== false) element.append(this.head);
    element.append(this.body);
    let pending = false;
    this.body.addEventListener('scroll', () => {
      this.head.scrollLeft = this.body.scrollLeft;
      if (pending) return;
      pending = true;
      requestAnimationFrame(() => { pending = false; this.load(); });
    });
  }

  setColumns(columns, widths) {
    const key = JSON.stringify(columns);
    if (key === this.columnsKey) return;
    this.columnsKey = key;
    this.columns = columns;
    this.template = (widths || columns.map(() => 120)).map((w) => w + 'px').join(' ');
    this.head.style.gridTemplateColumns = this.template;
    this.head.replaceChildren(...columns.map((c) => {
      const d = document.createElement('div');
      d.textContent = c;
      return d;
    }));
    const total = (widths || columns.map(() => 120)).reduce((a, b) => a + b, 0);
    this.rowsEl.style.width = total + 'px';
    this.spacer.style.width = total + 'px';
    this.draw();
  }

  setCount(count) {
    if (count === this.count) return;
    this.count = count;
    this.spacer.style.height = count * ROW_HEIGHT + 'px';
  }

  visibleRange() {
    const first = Math.max(0, Math.floor(this.body.scrollTop / ROW_HEIGHT));
    const shown = Math.ceil((this.body.clientHeight || 400) / ROW_HEIGHT) + 1;
    return [first, Math.max(0, Math.min(shown, this.count - first))];
  }

  // Fetches the rows in view (only them) and draws them.
  async load() {
    const [first, count] = this.visibleRange();
    const token = (this.loadToken = (this.loadToken || 0) + 1);
    let rows = [];
    if (count > 0) {
      try { rows = await this.options.fetch(first, count); } catch (e) { return; }
    }
    if (token !== this.loadToken) return;  // a newer load is on its way
    this.first = first;
    this.rows = rows;
    this.draw();
  }

  draw() {
    const children = [];
    this.rows.forEach((row, i) => {
      const d = document.createElement('div');
      d.className = 'row';
      d.style.gridTemplateColumns = this.template;
      d.dataset.key = row.key;
      d.dataset.index = this.first + i;
      if (this.selected.has(row.key)) d.classList.add('selected');
      if (this.focused === row.key) d.classList.add('focused');
      for (const cell of row.cells) {
        const c = document.createElement('div');
        c.textContent = cell;
        d.append(c);
      }
      d.onmousedown = (e) => this.pick(row, e);
      d.oncontextmenu = (e) => {
        e.preventDefault();
        if (!this.selected.has(row.key)) this.pick(row, e);
        if (this.options.menu) showMenu(e.clientX, e.clientY, this.options.menu(row));
      };
      children.push(d);
    });
    this.rowsEl.style.top = this.first * ROW_HEIGHT + 'px';
    this.rowsEl.replaceChildren(...children);
  }

  pick(row, event) {
    if (!row.key) return;
    if (!(event.ctrlKey || event.metaKey)) this.selected.clear();
    if (event.button === 0 && (event.ctrlKey || event.metaKey) && this.selected.has(row.key)) {
      this.selected.delete(row.key);
    } else {
      this.selected.add(row.key);
    }
    this.focused = row.key;
    this.draw();
    if (this.options.onPick) this.options.onPick(row);
  }
}

// Rows of a list held in the snapshot (threads, statistics).
function localRows(get) {
  return async (first, count) => get().slice(first, first + count);
}

function gateRows(list) {
  return async (first, count) => {
    const result = await getJson(`/api/rows?list=${list}&first=${first}&count=${count}`);
    return result.rows;
  };
}

const sessionWidths = [80, 90, 70, 60, 150, 200, 200, 120, 110, 140, 130, 90, 50, 80];

function setUpLists() {
  const L = state.lists;
  L.pool = new VirtualList($('lvVevIdorThread'), { fetch: gateRows('pool') });
  L.online = new VirtualList($('lvVevIdorThreadOnline'), {
    fetch: gateRows('online'),
    menu: () => [
      ['踢出此人', kickSelected],
      ['踢出所有人', kickAll],
      ['记录此人封包', recordPlayer],
    ],
  });
  L.thread = new VirtualList($('lvThreadList'), {
    fetch: localRows(() => (state.snap.threads || []).map((cells, i) => ({ key: String(i), cells }))),
  });
  L.stats = new VirtualList($('ListView1'), {
    fetch: localRows(() => (state.snap.stats || []).map((text, i) => ({ key: String(i), cells: [text] }))),
  });
  L.connect = new VirtualList($('lvConnectStatic'), { fetch: gateRows('connect') });
  L.accept = new VirtualList($('lvBlackList'), { fetch: gateRows('accept') });
}

// The list shown by the page in view ('' for none): the snapshot's pages name it.
function pageList() {
  const page = ((state.snap && state.snap.pages) || []).find((p) => p.id === state.page);
  return page ? page.list : '';
}

// ---- the commands of the pages ----

async function kickSelected() {
  const keys = [...state.lists.online.selected];
  if (keys.length) await command('kick', { keys });
}

async function kickAll() {
  if (await dialog('Kick Ask', 'Kick All People?')) await command('kickAll');
}

async function recordPlayer() {
  const key = state.lists.online.focused;
  if (key) await command('recordPlayer', { key });
}

// ---- drawing the snapshot ----

function text(id, value) {
  const el = $(id);
  if (el && el.textContent !== value) el.textContent = value ?? '';
}

// The tabs, in the order and with the captions of the snapshot's pages.
function drawTabs(snap) {
  const tabs = $('tabs');
  const ids = snap.pages.map((p) => p.id).join(' ');
  if (tabs.dataset.pages !== ids) {
    tabs.dataset.pages = ids;
    tabs.replaceChildren(...snap.pages.map((p) => {
      const b = document.createElement('button');
      b.dataset.page = p.id;
      b.onclick = () => showPage(p.id);
      return b;
    }));
  }
  snap.pages.forEach((p, i) => {
    const b = tabs.children[i];
    b.textContent = p.caption;
    b.classList.toggle('active', p.id === state.page);
  });
}

function drawLights(lights) {
  const panel = $('pnlLogLights');
  if (panel.children.length !== lights.length * 2) {
    panel.replaceChildren();
    for (const light of lights) {
      const box = document.createElement('div');
      box.className = 'light';
      box.dataset.level = light.level;
      box.style.left = light.left + 'px';
      const caption = document.createElement('div');
      caption.className = 'lightCaption';
      caption.style.left = light.left + 'px';
      caption.style.color = light.captionColour;
      caption.textContent = light.caption;
      panel.append(box, caption);
    }
    panel.style.width = (lights.length ? lights[lights.length - 1].left + 38 : 0) + 'px';
  }
  lights.forEach((light, i) => {
    const box = panel.children[i * 2];
    box.textContent = light.text;
    box.style.background = light.colour;
    box.dataset.colour = light.colour;
  });
}

function draw(snap) {
  state.snap = snap;
  document.title = snap.caption;
  text('caption', snap.caption);
  drawTabs(snap);
  for (const [id, value] of Object.entries(snap.labels || {})) text(id, value);
  for (const [id, value] of Object.entries(snap.captions || {})) text(id, value);
  text('statServerState', snap.status);
  text('labCloseWarn', snap.closeWarn);
  const light = $('lblStatusLight');
  light.className = 'statusLight ' + (snap.statusLight || '');
  light.dataset.colour = snap.statusLight || '';
  $('btn_Start').disabled = !snap.buttons.startEnabled;
  $('btn_Start').hidden = snap.buttons.startHidden;
  $('btn_Stop').disabled = !snap.buttons.stopEnabled;
  $('btPackWatch').disabled = !snap.buttons.packWatchEnabled;
  if (document.activeElement !== $('edtVerNo')) $('edtVerNo').value = snap.verNo;
  $('cbRecordPack').checked = snap.debug.cbRecordPack;
  $('cbLogAllDecryptedPack').checked = snap.debug.cbLogAllDecryptedPack;
  text('versionBox', 'VerNO: ' + snap.verNo);
  drawLights(snap.lights || []);
  for (const notice of snap.notices || []) {
    if (notice.id > state.noticesSeen) {
      state.noticesSeen = notice.id;
      if (state.started) showNotice(notice.caption, notice.text);
    }
  }
  state.started = true;

  const L = state.lists;
  L.pool.setColumns(snap.columns.pool, sessionWidths);
  L.online.setColumns(snap.columns.online, sessionWidths);
  L.thread.setColumns(snap.columns.thread, [160, 90, 90, 130, 160]);
  L.stats.setColumns(snap.columns.stats, [640]);
  L.connect.setColumns(snap.columns.connect, [130, 110, 120, 120, 200]);
  L.accept.setColumns(snap.columns.accept, [160, 120]);
  L.pool.setCount(snap.counts.pool);
  L.online.setCount(snap.counts.online);
  L.thread.setCount((snap.threads || []).length);
  L.stats.setCount((snap.stats || []).length);
  L.connect.setCount(snap.counts.connect);
  L.accept.setCount(snap.counts.accept);
  if (state.page === null && snap.pages.length) showPage(snap.pages[0].id);
}

function showPage(id) {
  state.page = id;
  document.querySelectorAll('.page').forEach((p) => p.classList.toggle('active', p.dataset.page === id));
  if (state.snap) drawTabs(state.snap);
  const list = pageList();
  if (list) state.lists[list].load();
}

// Once a second, like the window's timer: the snapshot, then the rows of the list in view.
async function refresh() {
  if (document.hidden) return;
  try {
    const generation = state.inFlight ? -1 : state.generation;
    const snap = await getJson('/api/state');
    if (generation !== state.generation) return;
    draw(snap);
    const list = pageList();
    if (list) await state.lists[list].load();
    document.body.dataset.refreshed = String(Date.now());
  } catch (e) {
    text('statServerState', 'The gate does not answer (' + e.message + ')');
  }
}

// ---- the packet recorder window ----

const recorder = { open: false, index: 0, direction: 0, view: null, list: null, watchList: null, selectedWatch: -1 };

async function loadRecorder() {
  if (!recorder.open) return;
  const [first, count] = recorder.list.visibleRange();
  const generation = state.inFlight ? -1 : state.generation;
  const view = await getJson(`/api/recorder?recorder=${recorder.index}&direction=${recorder.direction}` +
    `&first=${first}&count=${Math.max(count, 40)}`);
  if (generation !== state.generation) return;
  recorder.view = view;
  $('EnableWatch').checked = !!view.enabled;
  $('EnableFilter').checked = view.mode >= 1;
  $('ConverseFilter').checked = view.mode === 2;
  $('ConverseFilter').disabled = view.mode < 1;
  text('recorderCount', view.present ? `${view.name}: ${view.total} / ${view.counter}` : '');
  recorder.watchList.setCount((view.watches || []).length);
  recorder.watchList.rows = (view.watches || []).map((w, i) => ({ key: String(i), cells: [w] }));
  recorder.watchList.draw();
  recorder.list.setCount(view.total || 0);
  recorder.list.first = first;
  recorder.list.rows = (view.rows || []).map((cells) => ({ key: cells[0], cells }));
  recorder.list.draw();
}

function drawRecorderTabs() {
  const names = (state.snap && state.snap.recorders) || [];
  $('recorderTabs').replaceChildren(...names.map((name, i) => {
    const b = document.createElement('button');
    b.textContent = name;
    b.classList.toggle('active', i === recorder.index);
    b.onclick = () => { recorder.index = i; drawRecorderTabs(); loadRecorder(); };
    return b;
  }));
  document.querySelectorAll('#directionTabs button').forEach((b) =>
    b.classList.toggle('active', Number(b.dataset.direction) === recorder.direction));
}

function recorderParams(extra = {}) {
  return { recorder: recorder.index, direction: recorder.direction, ...extra };
}

async function recorderCommand(name, extra) {
  await command('recorder.' + name, recorderParams(extra));
  await loadRecorder();
}

function setUpRecorder() {
  recorder.list = new VirtualList($('lvPack'), {
    fetch: async () => recorder.list.rows,
    menu: (row) => [
      ['复制', () => copyText(row.cells[5])],
      ['清空', () => recorderCommand('clear')],
      ['输出', () => { location.href = `/api/recorder/export?recorder=${recorder.index}&direction=${recorder.direction}`; }],
    ],
  });
  recorder.list.setColumns(['序号', 'SessionID', 'PackOrder', '时间', '长度', '信息'], [70, 90, 80, 80, 50, 900]);
  recorder.list.body.addEventListener('scroll', () => loadRecorder());
  recorder.watchList = new VirtualList($('lvWatch'), {
    header: false,
    fetch: async () => recorder.watchList.rows,
    onPick: (row) => { recorder.selectedWatch = Number(row.key); },
  });
  recorder.watchList.setColumns(['Str'], [190]);
  $('btPackWatch').onclick = () => {
    recorder.open = true;
    $('TPackRecoderFrm').hidden = false;
    drawRecorderTabs();
    loadRecorder();
  };
  $('recorderClose').onclick = () => { recorder.open = false; $('TPackRecoderFrm').hidden = true; };
  document.querySelectorAll('#directionTabs button').forEach((b) => {
    b.onclick = () => { recorder.direction = Number(b.dataset.direction); drawRecorderTabs(); loadRecorder(); };
  });
  $('EnableWatch').onchange = (e) => recorderCommand('enable', { on: e.target.checked });
  $('EnableAllRec').onchange = (e) => recorderCommand('enableAll', { on: e.target.checked });
  const filter = () => recorderCommand('filter', { filter: $('EnableFilter').checked, converse: $('ConverseFilter').checked });
  $('EnableFilter').onchange = filter;
  $('ConverseFilter').onchange = filter;
  $('AddFilter').onclick = async () => {
    const value = await dialog('InputWatchHexStr', 'InputWatchHexStr', true);
    if (value) await recorderCommand('addWatch', { text: value });
  };
  $('DelFilter').onclick = () => recorderCommand('deleteWatch', { index: recorder.selectedWatch });
  $('ClearFilter').onclick = () => recorderCommand('clearWatches');
  // The packet list stays live while the window is open.
  setInterval(() => { if (recorder.open && !document.hidden) loadRecorder().catch(() => {}); }, 500);
}

async function copyText(value) {
  try {
    await navigator.clipboard.writeText(value);
    showNotice('复制', value.length + ' characters copied');
  } catch (e) {
    await dialog('复制', value);
  }
}

// ---- start ----

function setUpControls() {
  $('btSave').onclick = () => command('save');
  $('btn_Start').onclick = () => command('start');
  $('btn_Stop').onclick = () => command('stop');
  $('cbRecordPack').onchange = (e) => command('recordPack', { on: e.target.checked });
  $('cbLogAllDecryptedPack').onchange = (e) => command('logDecryptedPack', { on: e.target.checked });
  $('btnAppVerNo').onclick = () => command('appVerNo', { text: $('edtVerNo').value }).then(() => $('edtVerNo').blur());
  $('btnExport').onclick = async () => {
    // Sent as typed: the gate refuses an empty or non-numeric threshold.
    const threshold = $('edtMaxConnectFreq').value.trim();
    const result = await command('export', { threshold, file: 'BlackList.ini' });
    if (result.ok) {
      showNotice('Export', 'Saved ' + result.file);
      if (result.download) location.href = result.download;
    }
  };
  $('exportDownload').onclick = (e) => {
    e.preventDefault();
    location.href = '/api/export?threshold=' + encodeURIComponent($('edtMaxConnectFreq').value);
  };
}

window.addEventListener('DOMContentLoaded', () => {
  setUpLists();
  setUpControls();
  setUpRecorder();
  // The first page shows once the first snapshot names the pages.
  refresh();
  setInterval(refresh, 1000);
  document.addEventListener('visibilitychange', refresh);
});
