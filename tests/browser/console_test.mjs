// The operator console in a real browser (Debian's chromium through playwright-core), against a
// running kelvane-server that console_browser_test.cc started. Each step acts as an operator
// would and checks what the page shows; a screenshot of each page goes to SHOT_DIR.
//
// Environment: CONSOLE_URL, CONSOLE_PASSWORD, REQUEST_PORT, BROADCAST_PORT, DATA_DIR, SHOT_DIR.

import { chromium } from 'playwright-core';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

const env = process.env;
const SEP = '\u00a6';
const shots = env.SHOT_DIR;
fs.mkdirSync(shots, { recursive: true });

// One terminal request on the request port; resolves with the reply text.
function ask(line) {
  return new Promise((resolve, reject) => {
    const s = net.connect(Number(env.REQUEST_PORT), '127.0.0.1');
    let reply = '';
    s.on('data', (d) => { reply += d.toString('latin1'); });
    s.on('end', () => resolve(reply));
    s.on('error', reject);
    s.write(Buffer.from(line + '\r\n', 'latin1'));
  });
}

function check(condition, what) {
  if (!condition) throw new Error('check failed: ' + what);
  console.log('ok - ' + what);
}

async function openMenu(page, menu, action) {
  await page.hover(`.menu-item:has-text("${menu}")`);
  await page.click(`[data-action="${action}"]`);
}

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu'],
});
let terminal;
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.setDefaultTimeout(20000);

  // Log in.
  await page.goto(env.CONSOLE_URL);
  await page.screenshot({ path: path.join(shots, 'login.png') });
  await page.fill('#login-password', 'not it');
  await page.click('#login-form button');
  await page.locator('#login-error', { hasText: 'Wrong password' }).waitFor();
  check(true, 'a wrong password is refused');
  await page.fill('#login-password', env.CONSOLE_PASSWORD);
  await page.click('#login-form button');
  await page.waitForSelector('#app:not([hidden])');

  // The status bar, and a connection count that follows a terminal coming online.
  await page.locator('#panel0', { hasText: 'Server: ONLINE' }).waitFor();
  check(/^Connections: \d+ \/ \d+$/.test(await page.textContent('#panel1')), 'panel 1 shows the connection count');
  await page.evaluate(() => { window.notReloaded = true; });
  terminal = net.connect(Number(env.BROADCAST_PORT), '127.0.0.1');
  await page.locator('#clients', { hasText: '127.0.0.1' }).waitFor();
  check(true, 'the terminal shows in the connected clients without reloading');
  await ask(['NAME'].join(SEP));
  await page.locator('#requests', { hasText: 'NAME' }).waitFor();
  check(true, 'the Requests display shows a request while the page looks at it');
  await page.screenshot({ path: path.join(shots, 'status.png') });

  // The Client Journal: a JOURNAL ADD line appears in the terminal's column.
  await page.click('.tab[data-page="journal"]');
  await ask(['JOURNAL', 'ADD', 'Sale 42 Table 4', 'Total 12.50'].join(SEP));
  await page.locator('.jlines div', { hasText: 'Sale 42 Table 4' }).waitFor();
  check(await page.evaluate(() => window.notReloaded === true), 'the journal line arrived without reloading');

  // Setup: keywords and the column width, stored in Server.Ini.
  await openMenu(page, 'Data', 'setup');
  await page.waitForSelector('.setup');
  await page.screenshot({ path: path.join(shots, 'setup-preload.png') });
  await page.fill('#s-add-text', '12');
  await page.click('#s-add');
  check(await page.$$eval('#s-preload option', o => o.length) === 0, 'Add refuses a store number of 2 characters');
  await page.fill('#s-add-text', '007');
  await page.click('#s-add');
  check(await page.$$eval('#s-preload option', o => o.map(x => x.textContent).join()) === '007', 'Add takes a store number of 3 characters');
  await page.click('.stab[data-spage="journal"]');
  await page.fill('#s-keywords', 'VOID');
  await page.fill('#s-journal-width', '360');
  await page.screenshot({ path: path.join(shots, 'setup-journal.png') });
  await page.click('#modal-buttons button:has-text("Done")');
  await page.waitForSelector('#modal', { state: 'hidden' });
  const ini = fs.readFileSync(path.join(env.DATA_DIR, 'Server.Ini'), 'latin1');
  check(ini.includes('JournalWidth=360'), 'Server.Ini holds the new JournalWidth');
  check(fs.readFileSync(path.join(env.DATA_DIR, 'PreLoad.txt'), 'latin1').startsWith('007'), 'PreLoad.txt holds the added store');
  await page.waitForSelector('.jcol[style*="width: 360px"]');
  check(true, 'the column takes the new width at once');

  // A keyword line is bold red.
  await ask(['JOURNAL', 'ADD', 'VOID item 7'].join(SEP));
  const hot = await page.waitForSelector('.jlines div.hot');
  const style = await hot.evaluate(d => { const s = getComputedStyle(d); return [d.textContent, s.color, s.fontWeight]; });
  check(style[0] === 'VOID item 7' && style[1] === 'rgb(208, 0, 0)' && Number(style[2]) >= 700, 'the keyword line is bold red: ' + style.join(' '));
  await page.screenshot({ path: path.join(shots, 'journal.png') });

  // A clerk message, bumped off with its close glyph.
  await ask(['JOURNAL', 'ADD', '\u00ffManager please'].join(SEP));
  await page.click('.tab[data-page="clerk"]');
  await page.waitForSelector('#clerk-messages li:has-text("Manager please")');
  await page.screenshot({ path: path.join(shots, 'clerk-before.png') });
  await page.click('#clerk-messages li .close');
  await page.waitForSelector('#clerk-bumped li:has-text("Manager please")');
  check(await page.$$eval('#clerk-messages li', l => l.length) === 0, 'the bumped message left the clerk messages');
  await page.screenshot({ path: path.join(shots, 'clerk.png') });

  // A print job on its printer's panel; View shows its text.
  fs.writeFileSync(path.join(env.DATA_DIR, 'Print', 'P1.001'), 'Hello kitchen\r\nSteak x2\r\n', 'latin1');
  await page.click('.tab[data-page="printers"]');
  await page.waitForSelector('.pp[data-item="P1."]:has-text("(P1)  -> 1 Job")', { timeout: 15000 });
  check(await page.textContent('.pp[data-item="P1."] .state') === 'Waiting for Printer', 'the panel shows the state line');
  await page.selectOption('#list-jobs', 'P1.001');
  await page.screenshot({ path: path.join(shots, 'printers.png') });
  await page.click('.buttons[data-list="jobs"] [data-op="view"]');
  await page.waitForSelector('#modal-body pre.view');
  check((await page.textContent('#modal-body pre.view')).includes('Steak x2'), 'View shows the job text');
  await page.screenshot({ path: path.join(shots, 'printer-view.png') });
  await page.click('#modal-buttons button:has-text("OK")');

  // Reindex: its progress on Total Activity, then its message box.
  await openMenu(page, 'Data', 'reindex');
  await page.waitForSelector('#modal-body:has-text("Reindex successful!")', { timeout: 60000 });
  check((await page.textContent('#activity')).includes('End Reindex'), 'Total Activity shows the reindex');
  check(await page.textContent('#modal-title') === 'Reindex', 'the message box has the title Reindex');
  await page.screenshot({ path: path.join(shots, 'reindex.png') });
  await page.click('#modal-buttons button:has-text("OK")');
  await page.waitForSelector('#modal', { state: 'hidden' });

  // The folder chooser of the data path: it knows the data folder holds POSSETUP.DBF.
  await openMenu(page, 'Data', 'data-path');
  await page.waitForSelector('#modal-body:has-text("POSSETUP.DBF found in this folder")');
  await page.screenshot({ path: path.join(shots, 'data-path.png') });
  await page.click('#modal-buttons button:has-text("Cancel")');
  await page.waitForSelector('#modal', { state: 'hidden' });

  // A question from the server (the close question of Exit), answered in the page.
  await openMenu(page, 'File', 'exit');
  await page.waitForSelector('#modal-title:has-text("Are You Sure?")');
  check((await page.textContent('#modal-body')).startsWith('Shut down the POS server?'), 'the close question is shown');
  await page.screenshot({ path: path.join(shots, 'question.png') });
  await page.click('#modal-buttons button:has-text("No")');
  await page.waitForSelector('#modal', { state: 'hidden' });
  await new Promise(r => setTimeout(r, 500));
  check(await page.textContent('#panel0') === 'Server: ONLINE', 'answering No keeps the server running');
  const status = await ask(['NAME'].join(SEP));
  check(status.includes('STAT' + SEP + 'OK'), 'the server still answers terminals');
} finally {
  if (terminal) terminal.destroy();
  await browser.close();
}
