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

function showNotice(caption, text, toast = false) {
  const box = document.createElement('div');
  box.className = toast ? 'notice toast' : 'notice';
  const title = document.createElement('b');
  title.textContent = caption;
  const body = document.createElement('span');
  body.textContent = text;
  const close = document.createElement('button');
  close.textContent = '×';
  close.onclick = () => box.remove();
  box.append(title, body, close);
  $('notices').append(box);
  setTimeout(() => box.remove(), toast ? 6000 : 15000);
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
      $('dialogOk').onclick = $('dialogCancel').onclick = $('dialog').onkeydown = null;
      resolve(ok ? (withInput ? input.value : true) : (withInput ? null : false));
    };
    $('dialogOk').onclick = () => done(true);
    $('dialogCancel').onclick = () => done(false);
    // Enter answers OK, Escape Cancel (in the box and on the buttons).
    $('dialog').onkeydown = (e) => {
      if (e.key === 'Enter') { e.preventDefault(); done(true); }
      if (e.key === 'Escape') { e.preventDefault(); done(false); }
    };
    if (!withInput) $('dialogOk').focus();
  });
}

// ---- the context menu ----

function showMenu(x, y, items) {
  const menu = $('menu');
  menu.replaceChildren();
  for (const [label, action, hint] of items) {
    const li = document.createElement('li');
    li.textContent = label;
    if (hint) {
      li.title = hint;
      const span = document.createElement('span');
      span.className = 'hint';
      span.textContent = hint;
      li.append(span);
    }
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
    // A cut cell shows its whole text as a tooltip.
    this.rowsEl.addEventListener('mouseover', (e) => {
      const cell = e.target;
      if (cell.parentElement && cell.parentElement.classList.contains('row')) {
        cell.title = cell.scrollWidth > cell.clientWidth ? cell.textContent : '';
      }
    });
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
    this.widths = [...(widths || columns.map(() => 120))];
    this.head.replaceChildren(...columns.map((c, i) => {
      const d = document.createElement('div');
      d.textContent = c;
      d.title = c;
      // Dragging the right edge of a caption resizes its column.
      const grip = document.createElement('span');
      grip.className = 'grip';
      grip.onmousedown = (e) => this.startResize(i, e);
      d.append(grip);
      return d;
    }));
    this.applyWidths();
  }

  applyWidths() {
    this.template = this.widths.map((w) => w + 'px').join(' ');
    this.head.style.gridTemplateColumns = this.template;
    const total = this.widths.reduce((a, b) => a + b, 0);
    this.rowsEl.style.width = total + 'px';
    this.spacer.style.width = total + 'px';
    this.draw();
  }

  startResize(column, event) {
    event.preventDefault();
    event.stopPropagation();
    const startX = event.clientX;
    const startWidth = this.widths[column];
    const move = (e) => {
      this.widths[column] = Math.max(30, startWidth + e.clientX - startX);
      this.applyWidths();
    };
    const up = () => {
      document.removeEventListener('mousemove', move);
      document.removeEventListener('mouseup', up);
    };
    document.addEventListener('mousemove', move);
    document.addEventListener('mouseup', up);
  }

  // The row count; while a search is typed, only the search's own count (fromSearch) counts.
  setCount(count, fromSearch = false) {
    if (this.search && !fromSearch) return;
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
    let [first, count] = this.visibleRange();
    if (this.search) {
      // The search's own count is not known before its answer: ask for a screenful.
      first = Math.max(0, Math.floor(this.body.scrollTop / ROW_HEIGHT));
      count = Math.ceil((this.body.clientHeight || 400) / ROW_HEIGHT) + 1;
    }
    const token = (this.loadToken = (this.loadToken || 0) + 1);
    let rows = [];
    let total = null;
    if (count > 0 || this.search) {
      try {
        const result = await this.options.fetch(first, count, this.search);
        rows = Array.isArray(result) ? result : result.rows;
        if (!Array.isArray(result) && result.total >= 0) total = result.total;
      } catch (e) { return; }
    }
    if (token !== this.loadToken) return;  // a newer load is on its way
    if (total !== null) {
      this.searchTotal = total;
      this.setCount(total, true);
      rows = rows.slice(0, this.visibleRange()[1]);
    }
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
      if (this.options.recordingColumn !== undefined && row.cells[this.options.recordingColumn] === '1') {
        d.classList.add('recording');
      }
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

  // Shift: every row from the last one picked to this one (rows out of view are fetched).
  async pickRange(row, index) {
    const from = Math.min(this.anchor, index);
    const to = Math.max(this.anchor, index);
    let rows = this.rows.slice(from - this.first, to - this.first + 1);
    if (from < this.first || to >= this.first + this.rows.length) {
      const result = await this.options.fetch(from, Math.min(to - from + 1, 500), this.search);
      rows = Array.isArray(result) ? result : result.rows;
    }
    this.selected = new Set(rows.map((r) => r.key).filter((k) => k));
    this.focused = row.key;
    this.draw();
  }

  pick(row, event) {
    if (!row.key) return;
    const index = this.first + this.rows.indexOf(row);
    if (event.shiftKey && event.button === 0 && this.anchor !== undefined) {
      this.pickRange(row, index);
      return;
    }
    this.anchor = index;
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

// Rows of a list the gate pages through; with a search, only the matching rows and their
// number ({rows, total}).
function gateRows(list) {
  return async (first, count, search) => {
    const query = search ? '&search=' + encodeURIComponent(search) : '';
    const result = await getJson(`/api/rows?list=${list}&first=${first}&count=${count}${query}`);
    return search ? result : result.rows;
  };
}

// The search box above a session list: typing narrows the list (at the gate) to the sessions
// whose address or session id holds the text, or whose player or pool index is the text.
function setUpSearch(list, input) {
  const count = input.parentElement.querySelector('.searchCount');
  let timer = null;
  input.addEventListener('input', () => {
    clearTimeout(timer);
    timer = setTimeout(async () => {
      list.search = input.value.trim();
      list.body.scrollTop = 0;
      if (!list.search) {
        count.textContent = '';
        list.count = -1;
        if (state.snap) list.setCount(state.snap.counts[input.dataset.for]);
      }
      await list.load();
      count.textContent = list.search ? `${list.searchTotal ?? 0} found` : '';
    }, 250);
  });
}

const sessionWidths = [80, 90, 70, 60, 150, 200, 200, 120, 110, 140, 130, 90, 50, 80];

function setUpLists() {
  const L = state.lists;
  // Column 11 of a session row is "是否记录封包" (1: recorded).
  L.pool = new VirtualList($('lvVevIdorThread'), { fetch: gateRows('pool'), recordingColumn: 11 });
  L.online = new VirtualList($('lvVevIdorThreadOnline'), {
    fetch: gateRows('online'),
    recordingColumn: 11,
    menu: () => [
      ['踢出此人', kickSelected, 'Kick the selected players'],
      ['踢出所有人', kickAll, 'Kick all players'],
      ['记录此人封包', recordPlayer, 'Record this player\'s packets'],
    ],
  });
  document.querySelectorAll('.search').forEach((input) => setUpSearch(L[input.dataset.for], input));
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
  if (!keys.length) return;
  const result = await command('kick', { keys });
  if (result.ok) showNotice('Kick', `${result.kicked} of ${keys.length} selected player(s) kicked`, true);
}

async function kickAll() {
  if (!await dialog('Kick Ask', 'Kick All People?')) return;
  const result = await command('kickAll');
  if (result.ok) showNotice('Kick All', `${result.kicked} player(s) kicked`, true);
}

// Marks the player as recorded, then opens the recorder window on the players' recorder
// ("UserDefine") with watching on in both directions, so that its packets show at once.
async function recordPlayer() {
  const key = state.lists.online.focused;
  if (!key) return;
  const result = await command('recordPlayer', { key });
  if (!result.ok) return;
  const names = (state.snap && state.snap.recorders) || [];
  const index = names.indexOf('UserDefine');
  recorder.index = index >= 0 ? index : 0;
  recorder.direction = 0;
  for (const direction of [0, 1]) await command('recorder.enable', { recorder: recorder.index, direction, on: true });
  openRecorder();
  const row = state.lists.online.rows.find((r) => r.key === key);
  const who = row ? `${row.cells[1]} (${row.cells[8]})` : key;
  showNotice('记录此人封包', `Recording player ${who}: the recorder window shows its packets`, true);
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

// A light's count in its box: up to five digits as they are (smaller from five on), larger
// counts shortened ("123k", "4.5M"; the tooltip has the whole number).
function lightText(value) {
  const n = Number(value);
  if (!Number.isFinite(n) || String(value).length <= 5) return String(value);
  if (n < 1e6) return Math.floor(n / 1000) + 'k';
  return (n / 1e6).toFixed(n < 1e7 ? 1 : 0) + 'M';
}

// WCAG contrast of two CSS colours ("#rrggbb" or "rgb(r, g, b)").
function luminance(colour) {
  const hex = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(colour);
  const rgb = hex ? hex.slice(1).map((h) => parseInt(h, 16)) : (colour.match(/\d+/g) || [0, 0, 0]).map(Number);
  const [r, g, b] = rgb.map((v) => {
    const c = v / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}
function contrast(a, b) {
  const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}

// The panel's grey where the caption's colour reads on it (4.5:1), else a dark band when the
// colour reads better there.
function captionBackground(colour) {
  const onGrey = contrast(colour, 'rgb(240, 240, 240)');
  return onGrey >= 4.5 || contrast(colour, '#202020') <= onGrey ? '' : '#202020';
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
      caption.style.background = captionBackground(light.captionColour);
      caption.textContent = light.caption;
      panel.append(box, caption);
    }
    panel.style.width = (lights.length ? lights[lights.length - 1].left + 38 : 0) + 'px';
  }
  lights.forEach((light, i) => {
    const box = panel.children[i * 2];
    const shown = lightText(light.text);
    box.textContent = shown;
    box.title = String(light.text);
    box.style.fontSize = shown.length >= 5 ? '7.5pt' : shown.length === 4 ? '9pt' : '';
    box.style.background = light.colour;
    box.dataset.colour = light.colour;
  });
}

// The mark beside the caption while packets are recorded: the recorded players, or all packets.
function drawRecordingMark(recording) {
  const mark = $('recordingMark');
  if (!recording) { mark.hidden = true; return; }
  const parts = [];
  if (recording.playerCount > 0) {
    const names = recording.players.map((p) => `${p.sessionId} ${p.address}`).join(', ');
    parts.push(`Recording ${recording.playerCount} player${recording.playerCount > 1 ? 's' : ''}: ${names}`);
  }
  if (recording.allPackets) parts.push('Recording all packets');
  mark.hidden = parts.length === 0;
  text('recordingMark', parts.join('; '));
  mark.title = 'Packets are being recorded (Watch → 封包监测 shows them; 是否记录封包 = 1 in the session lists)';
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
  drawRecordingMark(snap.recording);
  takeGraphPoints(snap.graph);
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
  drawGraphs();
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

// ---- graphs: the gate's ring of one-second samples, drawn with uPlot ----
// The whole ring comes once from /api/history; each snapshot then brings its newest points
// ("graph", numbered by seq), of which only the ones not yet held are added. A gap (a hidden
// tab, a slow answer) or a gate started anew fetches the ring again.

const GRAPH_KEEP = 900;
const GRAPH_COLUMNS = ['time', 'online', 'fromClients', 'toClients', 'kicks', 'refusals', 'latencyMs'];
const GRAPH_DEFS = [
  { id: 'graphOnline', series: [['online', 'Clients online', '#1f5fbf']] },
  { id: 'graphPackets', series: [['fromClients', 'From clients', '#1f7a1f'], ['toClients', 'To clients', '#b35900']] },
  { id: 'graphKicks', series: [['kicks', 'Kicks', '#b00020'], ['refusals', 'Refusals', '#5a3d99']] },
  { id: 'graphLatency', series: [['latencyMs', 'Relay latency (ms)', '#00707a']],
    noData: 'no data: no packet relayed in this period' },
];
const graphs = { data: null, seq: 0, charts: {}, loading: false };

async function loadHistory() {
  if (graphs.loading) return;
  graphs.loading = true;
  try {
    const history = await getJson('/api/history');
    graphs.data = history;
    graphs.seq = history.seq;
  } catch (e) {
    return;
  } finally {
    graphs.loading = false;
  }
  drawGraphs();
}

function takeGraphPoints(points) {
  if (!points) return;
  if (!graphs.data || points.seq < graphs.seq) { loadHistory(); return; }
  const fresh = points.seq - graphs.seq;
  if (fresh <= 0) return;
  const n = points.time.length;
  if (fresh > n) { loadHistory(); return; }
  for (const column of GRAPH_COLUMNS) {
    const kept = graphs.data[column];
    kept.push(...points[column].slice(n - fresh));
    if (kept.length > GRAPH_KEEP) kept.splice(0, kept.length - GRAPH_KEEP);
  }
  graphs.seq = points.seq;
  drawGraphs();
}

// Draws the four graphs while their page is shown (uPlot needs a laid-out box).
function drawGraphs() {
  if (state.page !== 'graphs' || !graphs.data || typeof uPlot === 'undefined') return;
  for (const def of GRAPH_DEFS) {
    const el = $(def.id);
    const width = Math.max(200, el.clientWidth - 4);
    const height = Math.max(100, el.clientHeight - 70);  // the title and the legend
    const data = [graphs.data.time, ...def.series.map(([key]) => graphs.data[key])];
    let chart = graphs.charts[def.id];
    if (!chart) {
      chart = new uPlot({
        title: el.dataset.title,
        width,
        height,
        scales: { x: { time: true } },
        series: [{}, ...def.series.map(([, label, stroke]) => ({ label, stroke, width: 1.5 }))],
        axes: [{ stroke: '#222' }, { stroke: '#222', size: 60 }],
      }, data, el);
      graphs.charts[def.id] = chart;
    } else {
      if (chart.width !== width || chart.height !== height) chart.setSize({ width, height });
      chart.setData(data);
    }
    const withData = def.series.some(([key]) => graphs.data[key].some((v) => v !== null));
    el.dataset.points = String(graphs.data.time.length);
    el.dataset.hasData = String(withData);
    let note = el.querySelector('.noData');
    if (!withData && !note) {
      note = document.createElement('div');
      note.className = 'noData';
      note.textContent = def.noData || 'no data';
      el.append(note);
    } else if (withData && note) {
      note.remove();
    }
  }
}
window.addEventListener('resize', () => drawGraphs());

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

function openRecorder() {
  recorder.open = true;
  $('TPackRecoderFrm').hidden = false;
  drawRecorderTabs();
  loadRecorder();
}

// A watch string is hex bytes ("02 1A"): upper-cased to match the recorder's hex text; null
// with a message when it holds anything else.
function watchHex(value) {
  const text = value.toUpperCase();
  if (!/^[0-9A-F ]*[0-9A-F][0-9A-F ]*$/.test(text)) return null;
  return text;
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
  $('btPackWatch').onclick = openRecorder;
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
    if (!value) return;
    const hex = watchHex(value);
    if (hex === null) {
      showNotice('InputWatchHexStr', `"${value}" is not hex: type bytes as hex digits, such as 02 1A`);
      return;
    }
    await recorderCommand('addWatch', { text: hex });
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
  $('btSave').onclick = async () => {
    const result = await command('save');
    if (result.ok) showNotice('Save', 'Settings saved', true);
  };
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
