/*
 * Holds the operator console's single web page as three strings built into the program: markup,
 * style sheet and script. The markup loads the other two as /console.css and /console.js, and the
 * script finds its elements by id and data attribute, so a renamed id or class has to change in
 * all the strings that use it. On loading, the script asks for the session and shows either the
 * login or the console. Once logged in it keeps an event stream open, whose topics tell it which
 * part of the JSON API to read again; the operator's actions go back as POST requests.
 */
#include "shell/console/console_assets.h"

namespace kelvane {

// Login, console and modal all start hidden, and the script reveals what is needed. Names are
// paired: data-page "status" belongs to id "page-status", and data-list "jobs" to "list-jobs". The
// setup form is a template, cloned at each opening, so edits dropped with Cancel leave no trace.
// Its orvex section has no tab and stays hidden because show() skips it, yet its fields are still
// filled, collected and sent. The raw string ends at the first )KV followed by a quote, so that
// sequence must not occur in the text.
const std::string_view kConsoleIndexHtml = R"KV(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Kelvane Server</title>
<link rel="stylesheet" href="/console.css">
<script src="/console.js" defer></script>
</head>
<body>
<div id="login" class="login" hidden>
  <form id="login-form" class="card">
    <h1>Kelvane Server</h1>
    <p class="sub">Operator console</p>
    <label>Password <input id="login-password" type="password" autocomplete="current-password" autofocus></label>
    <button type="submit">Log in</button>
    <p id="login-error" class="error"></p>
  </form>
  <form id="setup-form" class="card" hidden>
    <h1>Kelvane Server</h1>
    <p class="sub">Choose the console password</p>
    <label>Password <input id="setup-password" type="password" autocomplete="new-password"></label>
    <label>Again <input id="setup-password2" type="password" autocomplete="new-password"></label>
    <button type="submit">Set password</button>
    <p id="setup-error" class="error"></p>
  </form>
</div>

<div id="app" class="app" hidden>
  <header>
    <span id="caption" class="caption">Kelvane Server</span>
    <nav class="menu">
      <div class="menu-item">File
        <div class="menu-drop">
          <button data-action="debug-report">Debug Report</button>
          <button data-action="logout">Log out of the console</button>
          <button data-action="exit">Exit</button>
        </div>
      </div>
      <div class="menu-item">Data
        <div class="menu-drop">
          <button data-action="setup">Setup</button>
          <button data-action="reindex">Reindex</button>
          <button data-action="reset-suspended">Reset suspended sales</button>
          <button data-action="data-path">Path for data...</button>
        </div>
      </div>
      <div class="menu-item">Journal
        <div class="menu-drop">
          <button data-action="rearrange">Rearrange Windows</button>
        </div>
      </div>
    </nav>
  </header>
  <div class="tabs">
    <button class="tab" data-page="status">Status</button>
    <button class="tab" data-page="activity">Total Activity</button>
    <button class="tab" data-page="journal">Client Journal</button>
    <button class="tab" data-page="clerk">Clerk Messages</button>
    <button class="tab" data-page="printers">Printer Status</button>
  </div>
  <main>
    <section id="page-status" class="page">
      <div class="path">Path for data: <span id="data-path"></span></div>
      <div class="grid3">
        <div class="box"><h2>Connected clients</h2><ul id="clients" class="plain"></ul></div>
        <div class="box"><h2>Requests</h2><pre id="requests" class="display"></pre></div>
        <div class="box"><h2>Replies</h2><pre id="replies" class="display"></pre></div>
      </div>
    </section>
    <section id="page-activity" class="page">
      <div class="box full"><h2>Total Activity</h2><pre id="activity" class="display tall"></pre></div>
    </section>
    <section id="page-journal" class="page">
      <div id="journals" class="journals"></div>
      <p id="no-journals" class="muted">No terminal is connected on the broadcast port.</p>
    </section>
    <section id="page-clerk" class="page">
      <div class="grid2">
        <div class="box"><h2>Clerk messages:</h2><ul id="clerk-messages" class="clerk"></ul></div>
        <div class="box"><h2>Bumped off messages:</h2><ul id="clerk-bumped" class="clerk"></ul></div>
      </div>
    </section>
    <section id="page-printers" class="page">
      <h2>Printer Status</h2>
      <div id="printer-panels" class="panels"></div>
      <div class="grid2">
        <div class="box">
          <h2>Print Job List</h2>
          <select id="list-jobs" multiple size="8"></select>
          <div class="buttons" data-list="jobs">
            <button data-op="view">View</button><button data-op="delete">Delete</button><button data-op="cancel_all">Cancel All</button>
          </div>
        </div>
        <div class="box">
          <h2>Preparing to Print</h2>
          <select id="list-preparing" multiple size="8"></select>
          <div class="buttons" data-list="preparing">
            <button data-op="view">View</button><button data-op="delete">Delete</button><button data-op="cancel_all">Cancel All</button>
          </div>
        </div>
      </div>
      <button id="clear-all" class="wide">Cancel all print jobs</button>
    </section>
  </main>
  <footer>
    <span id="panel0" class="panel"></span>
    <span id="panel1" class="panel"></span>
    <span id="panel-plu" class="panel grow"></span>
  </footer>
</div>

<div id="modal" class="modal" hidden>
  <div class="dialog" role="dialog" aria-modal="true">
    <div id="modal-title" class="dialog-title"></div>
    <div id="modal-body" class="dialog-body"></div>
    <div id="modal-buttons" class="dialog-buttons"></div>
  </div>
</div>

<template id="setup-template">
  <div class="setup">
    <div class="tabs small">
      <button class="stab" data-spage="preload">Pre-load</button>
      <button class="stab" data-spage="journal">Journal</button>
      <button class="stab" data-spage="misc">Misc</button>
    </div>
    <div class="spage" data-spage="preload">
      <p>Pre-load Stores (Allows reindexing and Stock/PLU updates before any PosClients have been connected to the server).</p>
      <div class="grid2">
        <div><h3>Pre-Load</h3><select id="s-preload" size="8"></select></div>
        <div><h3>Currently Active</h3><select id="s-active" size="8" disabled></select></div>
      </div>
      <div class="row">
        <input id="s-add-text" maxlength="3" size="4">
        <button id="s-add" type="button">Add</button>
        <button id="s-delete" type="button">Delete</button>
        <button id="s-add-active" type="button">Add Active</button>
      </div>
    </div>
    <div class="spage" data-spage="journal">
      <label class="block">Highlight lines with the following keywords<textarea id="s-keywords" rows="4"></textarea></label>
      <label><input type="checkbox" id="s-disable-journals"> Disable journal messages processing</label>
      <label><input type="checkbox" id="s-beep"> Beep when an item is highlighted (requires Windows Sound Events enabled)</label>
      <label class="block">Wav file to play on new clerk message <input id="s-clerk-wav" size="40"> <small>(a file in the data folder's Sounds folder)</small></label>
      <label>Column width (px) <input type="number" id="s-journal-width" min="200" max="400"></label>
      <label><input type="checkbox" id="s-save-journals"> Save all columns to a text file for later viewing</label>
      <label>Delete files older that a value in the edit (0 - don't delete) <input type="number" id="s-save-period" min="0" max="365"></label>
    </div>
    <div class="spage" data-spage="misc">
      <label><input type="checkbox" id="s-autohide"> Automatically hide to tray on startup</label>
      <label><input type="checkbox" id="s-confirm-quit"> Confirm Exit</label>
      <label><input type="checkbox" id="s-resolve-ip"> Resolve client names from IP (requires restart)</label>
      <label><input type="checkbox" id="s-local-updates"> Local Updates (do not touch PLU and stock)</label>
      <label><input type="checkbox" id="s-countdown"> Allow countdown items to continue selling when run out</label>
      <label><input type="checkbox" id="s-verbose"> Verbose logging (debugging only)</label>
    </div>
    <div class="spage" data-spage="orvex" hidden>
      <label><input type="checkbox" id="s-orvex-enabled"> Send sale data to Orvex BI</label>
      <label>How often send information <select id="s-orvex-freq"><option value="0">Each hour</option><option value="1">Each 3 hours</option><option value="2">Each day</option><option value="3">Each week</option></select></label>
      <label>Ftp server location <input id="s-orvex-server"></label>
      <label>Ftp user login <input id="s-orvex-login"></label>
      <label>Ftp user password <input id="s-orvex-password" type="password" autocomplete="off"></label>
      <button id="s-orvex-send" type="button">Apply and Send Now</button>
    </div>
    <p id="s-error" class="error"></p>
  </div>
</template>
</body>
</html>
)KV";

// The [hidden] rule needs its !important: .login, .app and .modal set display: flex, which would
// otherwise beat the hidden attribute and show them all at once. Pages work differently and appear
// only with the class active. The menu drops at 38px, the header's height, so the pointer can
// reach it without leaving the item. The modal's z-index of 100 keeps it above the menu's 10.
// Printer panels are 60px high with absolutely placed text, to fit the rows the script puts at 2,
// 18 and 34.
const std::string_view kConsoleCss = R"KV(
* { box-sizing: border-box; }
html, body { margin: 0; height: 100%; }
body { font: 14px/1.4 Tahoma, "DejaVu Sans", Verdana, sans-serif; color: #1d2733; background: #eef1f5; }
[hidden] { display: none !important; }
h1 { font-size: 22px; margin: 0 0 4px; }
h2 { font-size: 14px; margin: 0 0 6px; color: #35506e; }
h3 { font-size: 13px; margin: 4px 0; }
button { font: inherit; padding: 4px 12px; border: 1px solid #9aa9ba; border-radius: 4px; background: #fff; cursor: pointer; }
button:hover:not(:disabled) { background: #e5eef9; }
button:disabled { color: #9aa; cursor: default; }
input, select, textarea { font: inherit; }
.error { color: #b00020; min-height: 1.2em; margin: 6px 0 0; }
.muted { color: #6b7785; }
.login { display: flex; align-items: center; justify-content: center; height: 100%; background: #2c4763; }
.card { background: #fff; padding: 28px 32px; border-radius: 8px; width: 340px; display: flex; flex-direction: column; gap: 10px; box-shadow: 0 6px 24px rgba(0,0,0,.3); }
.card .sub { margin: 0 0 8px; color: #6b7785; }
.card label { display: flex; flex-direction: column; gap: 4px; }
.card input { padding: 6px; border: 1px solid #9aa9ba; border-radius: 4px; }
.app { display: flex; flex-direction: column; height: 100%; }
header { display: flex; align-items: center; gap: 24px; background: #2c4763; color: #fff; padding: 0 12px; height: 38px; }
.caption { font-weight: bold; }
.menu { display: flex; gap: 4px; }
.menu-item { position: relative; padding: 9px 10px; cursor: default; }
.menu-item:hover { background: #3d5d80; }
.menu-drop { display: none; position: absolute; top: 38px; left: 0; background: #fff; border: 1px solid #9aa9ba; min-width: 200px; z-index: 10; box-shadow: 0 4px 12px rgba(0,0,0,.2); }
.menu-item:hover .menu-drop { display: block; }
.menu-drop button { display: block; width: 100%; text-align: left; border: 0; border-radius: 0; padding: 7px 12px; }
.tabs { display: flex; gap: 2px; padding: 8px 12px 0; background: #dde3ea; }
.tab, .stab { border-bottom: 0; border-radius: 4px 4px 0 0; background: #eef1f5; }
.tab.active, .stab.active { background: #fff; font-weight: bold; }
main { flex: 1; overflow: auto; padding: 12px; background: #fff; }
.page { display: none; }
.page.active { display: block; }
.box { border: 1px solid #cfd7e0; border-radius: 6px; padding: 8px; background: #fafbfc; min-width: 0; }
.grid2 { display: grid; grid-template-columns: 1fr 1fr; gap: 12px; }
.grid3 { display: grid; grid-template-columns: 1fr 2fr 2fr; gap: 12px; }
.display { margin: 0; height: 420px; overflow: auto; font: 12px/1.35 "DejaVu Sans Mono", monospace; white-space: pre; background: #fff; border: 1px solid #e1e6ec; padding: 4px; }
.display.tall { height: calc(100vh - 190px); }
.path { margin-bottom: 10px; }
ul.plain { list-style: none; margin: 0; padding: 0; }
ul.plain li { padding: 3px 4px; border-bottom: 1px solid #e6eaef; }
ul.plain li .addr { color: #6b7785; font-size: 12px; margin-left: 6px; }
footer { display: flex; gap: 0; border-top: 1px solid #9aa9ba; background: #dde3ea; }
.panel { padding: 4px 12px; border-right: 1px solid #b5c0cc; min-width: 170px; white-space: nowrap; }
.panel.grow { flex: 1; }
.online { color: #0a6b2b; font-weight: bold; }
.offline { color: #b00020; font-weight: bold; }
.journals { display: flex; gap: 0; overflow-x: auto; height: calc(100vh - 150px); background: #cfd7e0; }
.jcol { flex: none; display: flex; flex-direction: column; border-right: 2px solid #9aa9ba; background: #fff; }
.jhead { display: flex; align-items: center; justify-content: space-between; gap: 6px; padding: 4px 6px; background: #35506e; color: #fff; }
.jhead .jtitle { font-weight: bold; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
.jhead a { color: #fff; font-size: 12px; border: 1px solid #8fa6bf; border-radius: 3px; padding: 1px 6px; text-decoration: none; white-space: nowrap; }
.jlines { flex: 1; overflow: auto; margin: 0; padding: 4px; font: 12px/1.35 "DejaVu Sans Mono", monospace; }
.jlines div { white-space: pre; }
.jlines .hot { color: #d00000; font-weight: bold; }
ul.clerk { list-style: none; margin: 0; padding: 0; }
ul.clerk li { position: relative; background: #fff; border: 1px solid #d8dee5; border-radius: 4px; margin-bottom: 6px; padding: 4px 30px 4px 8px; }
ul.clerk li .row { line-height: 16px; }
ul.clerk li .row:first-child { color: #6b7785; font-size: 12px; }
ul.clerk li .close { position: absolute; top: 6px; right: 4px; padding: 0 6px; font-size: 14px; line-height: 18px; }
.panels { display: flex; flex-direction: column; gap: 4px; margin-bottom: 12px; }
.pp { position: relative; height: 60px; background: #fff; border: 1px solid #d8dee5; border-radius: 4px; }
.pp img { position: absolute; left: 6px; top: 6px; width: 32px; height: 32px; }
.pp .t { position: absolute; white-space: pre; }
.pp .desc { font-weight: bold; text-decoration: underline; }
select[multiple] { width: 100%; font: 12px "DejaVu Sans Mono", monospace; }
.buttons { display: flex; gap: 6px; margin-top: 6px; }
.wide { margin-top: 12px; font-weight: bold; }
.modal { position: fixed; inset: 0; background: rgba(20,30,45,.45); display: flex; align-items: center; justify-content: center; z-index: 100; }
.dialog { background: #fff; border-radius: 6px; min-width: 360px; max-width: 760px; max-height: 90vh; display: flex; flex-direction: column; box-shadow: 0 8px 30px rgba(0,0,0,.35); }
.dialog-title { background: #35506e; color: #fff; padding: 6px 12px; font-weight: bold; border-radius: 6px 6px 0 0; }
.dialog-body { padding: 16px; overflow: auto; }
.dialog-body .msg { white-space: pre-wrap; }
.dialog-body .msg.centred { text-align: center; }
.dialog-body pre.view { margin: 0; max-height: 60vh; overflow: auto; font: 12px "DejaVu Sans Mono", monospace; }
.dialog-buttons { display: flex; justify-content: flex-end; gap: 8px; padding: 8px 12px; border-top: 1px solid #e1e6ec; }
.setup { width: 620px; }
.setup label { display: block; margin: 6px 0; }
.setup label.block textarea, .setup label.block input { display: block; width: 100%; margin-top: 4px; }
.setup .spage { padding: 10px; border: 1px solid #cfd7e0; min-height: 300px; }
.setup select { width: 100%; }
.row { display: flex; gap: 6px; margin-top: 8px; align-items: center; }
ul.order { list-style: none; margin: 8px 0 0; padding: 0; min-width: 280px; }
ul.order li { padding: 6px 10px; border: 1px solid #9aa9ba; border-radius: 4px; margin-bottom: 4px; background: #f4f7fa; cursor: grab; }
ul.order li.over { border-color: #2c6fd1; background: #e5eef9; }
ul.folders { list-style: none; margin: 6px 0; padding: 0; max-height: 320px; overflow: auto; border: 1px solid #cfd7e0; min-width: 420px; }
ul.folders li { padding: 4px 8px; cursor: pointer; }
ul.folders li:hover { background: #e5eef9; }
)KV";

// api() sends a GET without a body and a POST with the token when there is one; a 401 outside
// login brings back the login form. connect() closes the old stream before opening another, and
// each "hello" reloads everything, so changes missed while disconnected are caught up. While
// localModal is set, server dialogs are held back, and closeModal() clears it before fetching
// them. shownDialog stops the same dialog from being redrawn at every event. Server text is set
// through textContent, so markup in a journal line or printer name appears as plain characters.
const std::string_view kConsoleJs = R"KV(
'use strict';
(() => {
const $ = (id) => document.getElementById(id);
const el = (tag, cls, text) => { const e = document.createElement(tag); if (cls) e.className = cls; if (text !== undefined) e.textContent = text; return e; };
let token = '';
let page = 'status';
let events = null;
let shownDialog = null;   // id of the server dialog on screen
let localModal = false;   // a dialog of the page itself is on screen

async function api(path, body) {
  const opts = body === undefined ? {} : { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Console-Token': token }, body: JSON.stringify(body) };
  const res = await fetch(path, opts);
  let data = {};
  try { data = await res.json(); } catch (e) { data = {}; }
  if (res.status === 401 && path !== '/api/login') { showLogin(); throw new Error('login required'); }
  if (!res.ok) throw new Error(data.error || ('HTTP ' + res.status));
  return data;
}

// ---- login ----
function showLogin() {
  if (events) { events.close(); events = null; }
  $('app').hidden = true; $('login').hidden = false;
  const m = location.hash.match(/setup=([0-9a-f]+)/);
  $('setup-form').hidden = !m; $('login-form').hidden = !!m;
}
$('login-form').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  try {
    const r = await api('/api/login', { password: $('login-password').value });
    token = r.token; $('login-password').value = ''; start();
  } catch (e) { $('login-error').textContent = e.message; }
});
$('setup-form').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  if ($('setup-password').value !== $('setup-password2').value) { $('setup-error').textContent = 'The two passwords differ'; return; }
  const m = location.hash.match(/setup=([0-9a-f]+)/);
  try {
    const r = await api('/api/setup-password', { token: m ? m[1] : '', password: $('setup-password').value });
    token = r.token; history.replaceState(null, '', '/'); start();
  } catch (e) { $('setup-error').textContent = e.message; }
});

// ---- pages ----
function setPage(p) {
  page = p;
  document.querySelectorAll('.tab').forEach(t => t.classList.toggle('active', t.dataset.page === p));
  document.querySelectorAll('.page').forEach(s => s.classList.toggle('active', s.id === 'page-' + p));
  connect();
}
document.querySelectorAll('.tab').forEach(t => t.addEventListener('click', () => setPage(t.dataset.page)));

function connect() {
  if (events) events.close();
  // The request and reply displays fill only while a page that shows them is open.
  const displays = page === 'status' || page === 'activity' ? 1 : 0;
  events = new EventSource('/api/events?displays=' + displays);
  events.addEventListener('hello', () => refreshAll());
  events.addEventListener('changed', (ev) => {
    const topics = JSON.parse(ev.data);
    for (const t of topics) {
      if (t === 'beep') beep();
      else if (t === 'sound') playWav();
    }
    if (topics.some(t => t === 'status' || t === 'activity')) refreshStatus();
    if (topics.includes('clients')) { refreshClients(); refreshJournals(); }
    if (topics.includes('journals')) refreshJournals();
    if (topics.includes('clerk')) refreshClerk();
    if (topics.includes('printers')) refreshPrinters();
    if (topics.includes('dialogs')) refreshDialogs();
  });
  events.onerror = () => { api('/api/session').then(s => { if (!s.logged_in) showLogin(); }).catch(() => {}); };
}

function refreshAll() {
  refreshStatus(); refreshClients(); refreshJournals(); refreshClerk(); refreshPrinters(); refreshDialogs();
}

function fillPre(pre, lines) {
  const atEnd = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
  pre.textContent = lines.join('\n');
  if (atEnd) pre.scrollTop = pre.scrollHeight;
}

async function refreshStatus() {
  const s = await api('/api/status');
  $('caption').textContent = s.caption; document.title = s.caption;
  $('panel0').textContent = s.panel0;
  $('panel0').className = 'panel ' + (s.panel0.endsWith('ONLINE') ? 'online' : 'offline');
  $('panel1').textContent = s.panel1;
  $('panel-plu').textContent = s.plu;
  $('data-path').textContent = s.data_path;
  fillPre($('requests'), s.requests);
  fillPre($('replies'), s.replies);
  fillPre($('activity'), s.replies);
}

async function refreshClients() {
  const r = await api('/api/clients');
  const ul = $('clients'); ul.replaceChildren();
  for (const c of r.clients) { const li = el('li', '', c.name); if (c.name !== c.address) li.append(el('span', 'addr', c.address)); ul.append(li); }
  if (!r.clients.length) ul.append(el('li', 'muted', 'No terminal connected'));
}

let journalOrder = [];
async function refreshJournals() {
  const j = await api('/api/journals');
  journalOrder = j.columns.map(c => c.address);
  const box = $('journals');
  const keep = {};
  box.querySelectorAll('.jlines').forEach(d => { keep[d.dataset.address] = d.scrollTop + d.clientHeight >= d.scrollHeight - 4; });
  box.replaceChildren();
  $('no-journals').hidden = j.columns.length > 0;
  for (const c of j.columns) {
    const col = el('div', 'jcol'); col.style.width = j.width + 'px';
    const head = el('div', 'jhead');
    head.append(el('span', 'jtitle', c.title));
    const save = el('a', '', 'Save as...'); save.href = '/api/journals/save?address=' + encodeURIComponent(c.address); save.setAttribute('download', '');
    head.append(save);
    const lines = el('div', 'jlines'); lines.dataset.address = c.address;
    for (const l of c.lines) lines.append(el('div', l.hot ? 'hot' : '', l.t || ' '));
    col.append(head, lines); box.append(col);
    if (keep[c.address] !== false) lines.scrollTop = lines.scrollHeight;
  }
}

async function refreshClerk() {
  const c = await api('/api/clerk');
  const fill = (ul, entries, closable) => {
    ul.replaceChildren();
    entries.forEach((rows, i) => {
      const li = el('li');
      for (const r of rows) li.append(el('div', 'row', r || ' '));
      if (closable) {
        const x = el('button', 'close', '\u2715'); x.title = 'Bump off';
        x.addEventListener('click', () => api('/api/clerk/bump', { index: i }).then(refreshClerk).catch(showError));
        li.append(x);
      }
      ul.append(li);
    });
  };
  fill($('clerk-messages'), c.messages, true);
  fill($('clerk-bumped'), c.bumped, false);
}

// The five state pictures: ready, printing, offline or waiting, error, no status.
const pictures = [
  ['#1f9d55', '<path d="M9 16l5 5 9-10" stroke="#fff" stroke-width="3" fill="none"/>'],
  ['#2c6fd1', '<rect x="9" y="9" width="14" height="5" fill="#fff"/><rect x="7" y="14" width="18" height="8" rx="2" fill="#fff"/><rect x="11" y="20" width="10" height="5" fill="#cfe0fa"/>'],
  ['#d08a00', '<circle cx="16" cy="16" r="8" stroke="#fff" stroke-width="2.5" fill="none"/><path d="M16 11v6l4 2" stroke="#fff" stroke-width="2.5" fill="none"/>'],
  ['#c62828', '<path d="M16 8v11" stroke="#fff" stroke-width="3.5"/><circle cx="16" cy="24" r="2" fill="#fff"/>'],
  ['#8a96a3', '<text x="16" y="22" font-size="16" font-family="sans-serif" text-anchor="middle" fill="#fff">?</text>'],
].map(([bg, inner]) => 'data:image/svg+xml,' + encodeURIComponent('<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32"><rect width="32" height="32" rx="6" fill="' + bg + '"/>' + inner + '</svg>'));

function placed(cls, text, x, y) { const s = el('span', 't ' + cls, text); s.style.left = x + 'px'; s.style.top = y + 'px'; return s; }

async function refreshPrinters() {
  const p = await api('/api/printers');
  const box = $('printer-panels'); box.replaceChildren();
  for (const pr of p.panels) {
    const d = el('div', 'pp'); d.dataset.item = pr.item;
    const img = el('img'); img.src = pictures[pr.picture] || pictures[4]; img.alt = ['ready', 'printing', 'offline or waiting', 'error', 'no status'][pr.picture];
    d.append(img);
    const desc = placed('desc', pr.description, 48, 2); d.append(desc);
    const jobs = placed('jobs', pr.jobs, 48, 2); d.append(jobs);
    d.append(placed('state', pr.state, 48, 18));
    if (pr.store_terminal) d.append(placed('st', pr.store_terminal, 248, 18));
    d.append(placed('redir', pr.redirect, 48, 34));
    if (pr.last_poll) d.append(placed('poll', pr.last_poll, 248, 34));
    box.append(d);
    jobs.style.left = (48 + desc.offsetWidth + 4) + 'px';
  }
  if (!p.panels.length) box.append(el('p', 'muted', 'No printers in PRNTPORT.DBF'));
  fillList($('list-jobs'), p.jobs);
  fillList($('list-preparing'), p.preparing);
  updateListButtons();
}
function fillList(sel, items) {
  const chosen = new Set([...sel.selectedOptions].map(o => o.value));
  sel.replaceChildren();
  for (const i of items) { const o = el('option', '', i); o.value = i; o.selected = chosen.has(i); sel.append(o); }
}
function updateListButtons() {
  document.querySelectorAll('.buttons[data-list]').forEach(b => {
    const sel = $('list-' + b.dataset.list);
    b.querySelector('[data-op=view]').disabled = sel.selectedIndex < 0;
    b.querySelector('[data-op=delete]').disabled = sel.selectedOptions.length === 0;
    b.querySelector('[data-op=cancel_all]').disabled = sel.options.length === 0;
  });
}
['list-jobs', 'list-preparing'].forEach(id => $(id).addEventListener('change', updateListButtons));
document.querySelectorAll('.buttons[data-list] button').forEach(btn => btn.addEventListener('click', async () => {
  const list = btn.parentElement.dataset.list; const sel = $('list-' + list); const op = btn.dataset.op;
  try {
    if (op === 'view') {
      const item = sel.options[sel.selectedIndex].value;
      const v = await api('/api/printers/view?list=' + list + '&item=' + encodeURIComponent(item));
      const body = v.error ? el('div', 'msg', v.text) : el('pre', 'view', v.text);
      localDialog(v.error ? 'Error' : 'Information', body, [['OK', () => true]]);
    } else {
      await api('/api/printers/delete', { list, action: op, items: [...sel.selectedOptions].map(o => o.value) });
    }
  } catch (e) { showError(e); }
}));
$('clear-all').addEventListener('click', () => api('/api/printers/clear-all', {}).catch(showError));

// ---- dialogs ----
function closeModal() { $('modal').hidden = true; localModal = false; shownDialog = null; refreshDialogs(); }
function localDialog(title, body, buttons) {
  localModal = true; shownDialog = null;
  $('modal-title').textContent = title;
  $('modal-body').replaceChildren(body);
  const bar = $('modal-buttons'); bar.replaceChildren();
  for (const [label, fn] of buttons) {
    const b = el('button', '', label);
    b.addEventListener('click', async () => { if ((await fn()) !== false) closeModal(); });
    bar.append(b);
  }
  $('modal').hidden = false;
}
function showError(e) { if (e.message !== 'login required') localDialog('Error', el('div', 'msg', e.message), [['OK', () => true]]); }

async function refreshDialogs() {
  if (localModal) return;
  const r = await api('/api/dialogs');
  const d = r.dialogs[0];
  if (!d) { $('modal').hidden = true; shownDialog = null; return; }
  if (shownDialog === d.id) return;
  shownDialog = d.id;
  $('modal-title').textContent = d.title;
  $('modal-body').replaceChildren(el('div', 'msg' + (d.centred ? ' centred' : ''), d.text));
  const bar = $('modal-buttons'); bar.replaceChildren();
  const buttons = d.kind === 'yesno' ? [['Yes', 'yes'], ['No', 'no']] : d.kind === 'okcancel' ? [['OK', 'ok'], ['Cancel', 'cancel']] : [['OK', 'ok']];
  for (const [label, answer] of buttons) {
    const b = el('button', '', label);
    b.addEventListener('click', () => api('/api/dialogs/answer', { id: d.id, answer }).catch(() => {}).finally(() => { shownDialog = null; $('modal').hidden = true; refreshDialogs(); }));
    bar.append(b);
  }
  $('modal').hidden = false;
}

// ---- sounds ----
let audio = null;
function beep() {
  try {
    audio = audio || new AudioContext();
    const o = audio.createOscillator(); const g = audio.createGain();
    o.frequency.value = 880; g.gain.value = 0.2; o.connect(g); g.connect(audio.destination);
    o.start(); o.stop(audio.currentTime + 0.15);
  } catch (e) { /* no sound device */ }
}
function playWav() { new Audio('/api/clerk-wav?n=' + Date.now()).play().catch(() => {}); }

// ---- menu ----
const actions = {
  'debug-report': async () => { const r = await api('/api/action/debug-report', {}); localDialog('Debug Report', el('div', 'msg', r.report ? 'Report written: ' + r.report : 'No report could be written'), [['OK', () => true]]); },
  'logout': async () => { await api('/api/logout', {}); token = ''; showLogin(); },
  'exit': () => api('/api/action/exit', {}),
  'reindex': () => { setPage('activity'); return api('/api/action/reindex', {}); },
  'reset-suspended': () => { setPage('activity'); return api('/api/action/reset-suspended', {}); },
  'setup': openSetup,
  'rearrange': openRearrange,
  'data-path': () => openFolders(''),
};
document.querySelectorAll('[data-action]').forEach(b => b.addEventListener('click', () => { Promise.resolve(actions[b.dataset.action]()).catch(showError); }));

function openRearrange() {
  const order = journalOrder.slice();
  const wrap = el('div'); wrap.append(el('div', '', 'Drag and drop items in the list'));
  const ul = el('ul', 'order'); wrap.append(ul);
  let dragged = -1;
  const draw = () => {
    ul.replaceChildren();
    order.forEach((a, i) => {
      const li = el('li', '', a); li.draggable = true;
      li.addEventListener('dragstart', (ev) => { dragged = i; ev.dataTransfer.setData('text/plain', a); });
      li.addEventListener('dragover', (ev) => { ev.preventDefault(); li.classList.add('over'); });
      li.addEventListener('dragleave', () => li.classList.remove('over'));
      li.addEventListener('drop', (ev) => { ev.preventDefault(); if (dragged >= 0) { const [m] = order.splice(dragged, 1); order.splice(i, 0, m); dragged = -1; draw(); } });
      ul.append(li);
    });
  };
  draw();
  localDialog('Journal Rearrange', wrap, [['OK', async () => { await api('/api/journals/order', { order }); return true; }], ['Cancel', () => true]]);
}

async function openSetup() {
  const v = await api('/api/setup');
  const root = $('setup-template').content.firstElementChild.cloneNode(true);
  const q = (id) => root.querySelector('#' + id);
  const show = (name) => { root.querySelectorAll('.stab').forEach(t => t.classList.toggle('active', t.dataset.spage === name)); root.querySelectorAll('.spage').forEach(s => { if (s.dataset.spage !== 'orvex') s.hidden = s.dataset.spage !== name; }); };
  root.querySelectorAll('.stab').forEach(t => t.addEventListener('click', () => show(t.dataset.spage)));
  show('preload');
  const preload = v.preload.slice();
  const drawPreload = () => { preload.sort(); const s = q('s-preload'); s.replaceChildren(); preload.forEach(p => s.append(el('option', '', p))); };
  drawPreload();
  v.active.forEach(a => q('s-active').append(el('option', '', a)));
  q('s-add').addEventListener('click', () => { const t = q('s-add-text').value.trim(); if (t.length === 3) { preload.push(t); drawPreload(); } q('s-add-text').value = ''; });
  q('s-delete').addEventListener('click', () => { const i = q('s-preload').selectedIndex; if (i >= 0) { preload.splice(i, 1); drawPreload(); } });
  q('s-add-active').addEventListener('click', () => { v.active.forEach(a => { if (!preload.includes(a)) preload.push(a); }); drawPreload(); });
  q('s-keywords').value = v.keywords.join('\n');
  const checks = { 's-disable-journals': 'disable_journals', 's-beep': 'beep', 's-save-journals': 'save_journals', 's-autohide': 'autohide', 's-confirm-quit': 'confirm_quit', 's-resolve-ip': 'resolve_ip', 's-local-updates': 'local_updates', 's-countdown': 'countdown_continue', 's-verbose': 'verbose' };
  for (const [id, key] of Object.entries(checks)) q(id).checked = v[key];
  q('s-clerk-wav').value = v.clerk_wav;
  q('s-journal-width').value = v.journal_width;
  q('s-save-period').value = v.journal_save_period;
  q('s-orvex-enabled').checked = v.orvex.enabled;
  q('s-orvex-freq').value = String(v.orvex.freq);
  q('s-orvex-server').value = v.orvex.server;
  q('s-orvex-login').value = v.orvex.login;
  const collect = () => {
    const out = { preload, keywords: q('s-keywords').value.split('\n').filter(k => k.trim() !== ''), clerk_wav: q('s-clerk-wav').value,
      journal_width: Number(q('s-journal-width').value), journal_save_period: Number(q('s-save-period').value),
      orvex: { enabled: q('s-orvex-enabled').checked, freq: Number(q('s-orvex-freq').value), server: q('s-orvex-server').value, login: q('s-orvex-login').value, password: q('s-orvex-password').value } };
    for (const [id, key] of Object.entries(checks)) out[key] = q(id).checked;
    return out;
  };
  q('s-orvex-send').addEventListener('click', () => api('/api/setup/orvex', collect()).catch(e => { q('s-error').textContent = e.message; }));
  localDialog('Setup', root, [['Done', async () => {
    try { await api('/api/setup', collect()); refreshJournals(); return true; } catch (e) { q('s-error').textContent = e.message; return false; }
  }], ['Cancel', () => true]]);
}

async function openFolders(path) {
  const f = await api('/api/folders?path=' + encodeURIComponent(path));
  const wrap = el('div');
  wrap.append(el('div', '', 'Locate database files: choose the folder that holds POSSETUP.DBF'));
  wrap.append(el('div', 'path', f.path));
  const ul = el('ul', 'folders');
  const go = (p) => { closeModal(); openFolders(p).catch(showError); };
  if (f.parent && f.parent !== f.path) { const up = el('li', '', '\u2191 ..'); up.addEventListener('click', () => go(f.parent)); ul.append(up); }
  for (const d of f.dirs) { const li = el('li', '', '\uD83D\uDCC1 ' + d); li.addEventListener('click', () => go(f.path.replace(/\/$/, '') + '/' + d)); ul.append(li); }
  wrap.append(ul);
  wrap.append(el('div', f.valid ? 'online' : 'muted', f.valid ? 'POSSETUP.DBF found in this folder' : 'No POSSETUP.DBF in this folder'));
  localDialog('Path for data', wrap, [['Use this folder', async () => { if (!f.valid) return false; await api('/api/action/data-path', { folder: f.path }); return true; }], ['Cancel', () => true]]);
}

// ---- start ----
function start() {
  $('login').hidden = true; $('app').hidden = false;
  setPage(page);
}
api('/api/session').then(s => { if (s.logged_in) { token = s.token; start(); } else showLogin(); }).catch(showLogin);
})();
)KV";

}  // namespace kelvane
