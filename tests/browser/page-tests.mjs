// Drives Debian's Chromium against the agent's page at http://127.0.0.1:28765
// for one case: `node page-tests.mjs <case>`. The test program that started the
// agent (and the fake hub) passes what the case needs as JSON in
// QUILLA_PAGE_CONTEXT. The last line of standard output is "RESULT " and a
// JSON object; the exit status is 0 when the case held.
import { chromium } from 'playwright-core';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';

const BASE = 'http://127.0.0.1:28765';
const CHROMIUM = process.env.QUILLA_CHROMIUM || '/usr/bin/chromium';
const ctx = JSON.parse(process.env.QUILLA_PAGE_CONTEXT || '{}');
// Every time limit of a case is stretched by the factor of the test program
// (QUILLA_TEST_TIME_SCALE, see tests/support/timing.hpp), for sanitized
// agents and loaded machines.
const SCALE = Math.max(1, Number(process.env.QUILLA_TEST_TIME_SCALE) || 1);
function limit(ms) {
  return ms * SCALE;
}

class CaseFailure extends Error {}

function check(cond, message) {
  if (!cond) throw new CaseFailure(message);
}

function equal(actual, expected, what) {
  check(actual === expected, `${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
}

// Text of an element, trimmed.
async function textOf(page, selector) {
  return ((await page.textContent(selector)) || '').trim();
}

async function waitText(page, selector, expected, timeout = limit(30000)) {
  try {
    await page.waitForFunction(
      ([sel, want]) => {
        const e = document.querySelector(sel);
        return !!e && e.textContent.trim() === want;
      },
      [selector, expected],
      { timeout },
    );
  } catch (e) {
    throw new CaseFailure(`${selector} never read ${JSON.stringify(expected)}; it reads ${JSON.stringify(await textOf(page, selector))}`);
  }
}

async function visible(page, selector) {
  return page.isVisible(selector);
}

async function storage(page, key) {
  return page.evaluate((k) => localStorage.getItem(k), key);
}

async function openPanel(page, name) {
  await page.click(`.menu-item[data-panel=${name}]`);
  check(await page.isVisible(`#panel-${name}`), `panel ${name} is not shown`);
}

async function login(page, username, password) {
  await openPanel(page, 'online');
  await page.fill('#loginUser', username);
  await page.fill('#loginPass', password);
  await page.click('#loginBtn');
  await page.waitForSelector('#onlineDashboard', { state: 'visible', timeout: limit(20000) });
}

// The next dialog's text (accepted), waiting at most `timeout`.
function nextDialog(state, timeout = limit(60000)) {
  const start = state.dialogs.length;
  return new Promise((resolve, reject) => {
    const end = Date.now() + timeout;
    const tick = () => {
      if (state.dialogs.length > start) resolve(state.dialogs[start]);
      else if (Date.now() > end) reject(new CaseFailure('no dialog appeared'));
      else setTimeout(tick, 50);
    };
    tick();
  });
}

const cases = {
  // The overview with the real token: its subject, serial and names; no sample values.
  async overview(page) {
    await page.goto(BASE + '/');
    check(await visible(page, '#panel-online'), 'the online panel is not the first one shown');
    await openPanel(page, 'overview');
    await waitText(page, '#certSubject', ctx.subject);
    equal(await textOf(page, '#tokenSerial'), ctx.serial, 'serial');
    equal(await textOf(page, '#deviceName'), ctx.deviceName, 'device name');
    equal(await textOf(page, '#certIssuer'), ctx.issuer, 'issuer');
    equal(await textOf(page, '#certExpiry'), ctx.expiry, 'expiry');
    equal(await textOf(page, '#certTaxCode'), ctx.taxCode, 'tax code');
    equal(await textOf(page, '#certBadge'), 'Hợp lệ', 'certificate badge');
    equal(await textOf(page, '#deviceState'), 'Sẵn sàng ký', 'device state');
    equal(await textOf(page, '#tokenPillText'), 'USB Token đã kết nối', 'pill');
    equal(await textOf(page, '#platformLine'), 'Ký số Linux Toàn diện', 'sidebar line');
    const version = await textOf(page, '#versionLine');
    check(/^Phiên bản 2\.5\.0 \(\S+\)$/.test(version), `version line ${version}`);
    check((await textOf(page, '#archText')).startsWith('Linux '), 'architecture text');
    const all = await page.textContent('#panel-overview');
    for (const sample of ['CÔNG TY TNHH QUILLA', '0398765412', 'ORU Token', 'ePass2003', 'Apple', 'macOS', 'O-RU']) {
      check(!all.includes(sample), `the overview shows the sample text ${sample}`);
    }
    return { version };
  },

  // A file chosen with the file input, signed with the token; the download is saved.
  async signFile(page, state) {
    await page.goto(BASE + '/');
    await openPanel(page, 'sign');
    await page.setInputFiles('#signFileInput', ctx.file);
    check(await visible(page, '#fileBox'), 'the file box is not shown');
    check(!(await visible(page, '#dropZone')), 'the drop zone is still shown');
    const name = path.basename(ctx.file);
    check((await textOf(page, '#fileName')).startsWith('📄 ' + name + ' ('), 'file name line');
    check(await page.evaluate(() => document.activeElement && document.activeElement.id === 'signPin'), 'the PIN field has no focus');

    let dialog = nextDialog(state);
    await page.click('#signBtn');
    equal(await dialog, 'Vui lòng nhập mã PIN Token để ký!', 'alert without a PIN');

    await page.fill('#signPin', ctx.wrongPin);
    dialog = nextDialog(state);
    await page.click('#signBtn');
    const wrong = await dialog;
    check(wrong.startsWith('❌ Ký tệp thất bại: '), `alert for a wrong PIN: ${wrong}`);
    equal(await textOf(page, '#signBtn'), 'Tiến hành Ký', 'button after a failure');

    await page.fill('#signPin', ctx.pin);
    dialog = nextDialog(state);
    const [download] = await Promise.all([
      page.waitForEvent('download', { timeout: limit(90000) }),
      page.click('#signBtn'),
    ]);
    const alert = await dialog;
    const saved = path.join(ctx.outDir, download.suggestedFilename());
    await download.saveAs(saved);
    check(alert.startsWith('✅ '), `alert after signing: ${alert}`);
    check(alert.endsWith('\n\nTệp đã ký [' + download.suggestedFilename() + '] đã được tải về máy của bạn!'), alert);
    check(await visible(page, '#dropZone'), 'the panel did not reset');
    return { saved, name: download.suggestedFilename(), alert };
  },

  // The PIN panel's checks, then a real change (with a chooser when several tokens are plugged in).
  async pinChange(page, state) {
    await page.goto(BASE + '/');
    await openPanel(page, 'pin');
    let dialog = nextDialog(state);
    await page.fill('#pinOld', ctx.pin);
    await page.click('#pinSubmit');
    equal(await dialog, 'Vui lòng nhập đầy đủ mã PIN cũ và mới!', 'alert without a new PIN');
    dialog = nextDialog(state);
    await page.fill('#pinNew', ctx.newPin);
    await page.fill('#pinConfirm', ctx.newPin + '9');
    await page.click('#pinSubmit');
    equal(await dialog, 'Mã xác nhận PIN mới không khớp!', 'alert for a different confirmation');

    await page.fill('#pinConfirm', ctx.newPin);
    if (ctx.chooseLabel) {
      await page.click('#pinSubmit');
      await page.waitForSelector('#pinTokenField', { state: 'visible', timeout: limit(30000) });
      check((await textOf(page, '#pinMsg')).startsWith('Có nhiều USB Token đang cắm'), 'no request to choose');
      const options = await page.$$eval('#pinToken option', (os) => os.map((o) => ({ value: o.value, text: o.textContent })));
      const wanted = options.find((o) => o.text.startsWith(ctx.chooseLabel));
      check(wanted, `no choice for ${ctx.chooseLabel}: ${JSON.stringify(options)}`);
      await page.selectOption('#pinToken', wanted.value);
    }
    dialog = nextDialog(state);
    await page.click('#pinSubmit');
    const outcome = await dialog;
    equal(outcome, '✅ Driver xác nhận đã đổi PIN cho USB đã chọn', 'outcome');
    for (const id of ['#pinOld', '#pinNew', '#pinConfirm']) {
      equal(await page.inputValue(id), '', `${id} after the change`);
    }

    // The old PIN no longer works: the token's own error comes back.
    await page.fill('#pinOld', ctx.pin);
    await page.fill('#pinNew', ctx.pin);
    await page.fill('#pinConfirm', ctx.pin);
    dialog = nextDialog(state);
    await page.click('#pinSubmit');
    const refused = await dialog;
    check(refused.startsWith('❌ Đổi mã PIN thất bại: '), `outcome with the old PIN: ${refused}`);
    return { outcome, refused };
  },

  // Log in to the hub, find this machine as a host, sign online through it and back.
  async onlineFlow(page) {
    await page.goto(BASE + '/');
    await login(page, ctx.username, ctx.password);
    equal(await textOf(page, '#userName'), ctx.fullName, 'user name');
    equal(await textOf(page, '#onlineStateText'), 'Đã đăng nhập', 'login state');
    equal(await storage(page, 'quilla_online_token') !== null, true, 'token stored');
    // This machine registers as a host after the login and shows in the list.
    const row = page.locator('#hostList .list-row', { hasText: ctx.subject });
    await row.first().waitFor({ timeout: limit(45000) });
    await row.locator('text=Chọn Host này').click();
    await waitText(page, '#tokenPillText', '🌐 Đang ký từ xa (Online)');
    equal(await storage(page, 'quilla_sign_mode'), 'online', 'stored mode');
    const host = await storage(page, 'quilla_online_host');
    check(/^[0-9a-f]{32}$/.test(host || ''), `stored host ${host}`);
    check(await visible(page, '#activeCertCard'), 'no active certificate card');
    equal(await textOf(page, '#activeCertSubject'), ctx.subject, 'active certificate');
    await page.locator('#hostList .list-row', { hasText: '✓ Đang dùng' }).waitFor({ timeout: limit(15000) });
    const status = await page.evaluate(() => fetch('/api/status').then((r) => r.json()));
    equal(status.signMode, 'online', 'agent mode');

    await page.click('#disconnectBtn');
    await waitText(page, '#tokenPillText', 'USB Token đã kết nối');
    equal(await storage(page, 'quilla_sign_mode'), 'local', 'stored mode after the switch back');
    equal(await storage(page, 'quilla_online_host'), null, 'stored host after the switch back');
    check(!(await visible(page, '#activeCertCard')), 'the active certificate card stays');
    return { host };
  },

  // The host list marks a host "in use" only while the agent signs online with
  // it: the overview's switch to Local takes the mark away, and the pill goes
  // back to the stored host. Serials show as their first 20 characters and "...".
  async hostInUse(page) {
    await page.goto(BASE + '/');
    await login(page, ctx.username, ctx.password);
    const own = page.locator('#hostList .list-row', { hasText: ctx.subject });
    await own.first().waitFor({ timeout: 45000 });
    const long = page.locator('#hostList .list-row', { hasText: ctx.longSubject });
    await long.waitFor({ timeout: 20000 });
    check((await own.first().textContent()).includes('Serial: ' + ctx.serial + '...'), `serial of ${ctx.serial}: ${await own.first().textContent()}`);
    check((await long.textContent()).includes('Serial: ' + ctx.longSerial.slice(0, 20) + '...'), `long serial: ${await long.textContent()}`);

    const inUse = page.locator('#hostList .list-row', { hasText: '✓ Đang dùng' });
    await own.locator('text=Chọn Host này').click();
    await waitText(page, '#tokenPillText', '🌐 Đang ký từ xa (Online)');
    await inUse.waitFor({ timeout: 15000 });
    const host = await storage(page, 'quilla_online_host');

    // The overview's toggle to Local: the agent signs locally, no host is in use.
    await openPanel(page, 'overview');
    await page.click('#modeLocalBtn');
    await waitText(page, '#tokenPillText', 'USB Token đã kết nối');
    const mode = await page.evaluate(() => fetch('/api/sign-mode').then((r) => r.json()));
    equal(mode.mode, 'local', 'agent mode after the toggle');
    equal(await storage(page, 'quilla_sign_mode'), 'local', 'stored mode after the toggle');
    equal(await storage(page, 'quilla_online_host'), host, 'stored host after the toggle');
    await openPanel(page, 'online');
    await page.click('#hostsRefreshBtn');
    await inUse.waitFor({ state: 'detached', timeout: 15000 });
    await own.locator('text=Chọn Host này').waitFor({ timeout: 15000 });

    // The pill goes back to the stored host, and the list marks it again.
    await page.click('#tokenPill');
    await waitText(page, '#tokenPillText', '🌐 Đang ký từ xa (Online)');
    await own.locator('text=✓ Đang dùng').waitFor({ timeout: 15000 });
    const back = await page.evaluate(() => fetch('/api/sign-mode').then((r) => r.json()));
    equal(back.mode, 'online', 'agent mode after the pill');
    equal(back.remoteHost, host, 'the agent signs with the stored host');
    return { host };
  },

  // A hub that never answers: the login ends with the time-out text after about 6 s.
  async hubTimeout(page) {
    await page.goto(BASE + '/');
    await page.fill('#loginUser', 'ai-do');
    await page.fill('#loginPass', 'mat-khau');
    const start = Date.now();
    await page.click('#loginBtn');
    await waitText(page, '#loginMsg', 'Hết thời gian chờ phản hồi từ Hub Server', limit(20000));
    const took = Date.now() - start;
    check(took >= 5500 && took < 6000 + limit(3500), `the time-out came after ${took} ms`);
    equal(await textOf(page, '#loginBtn'), 'Đăng nhập', 'login button after the time-out');
    return { took };
  },

  // A stored login that the hub refuses: back to the login cards, storage cleared.
  async staleLogin(page) {
    await page.goto(BASE + '/');
    await page.evaluate(() => {
      localStorage.setItem('quilla_online_token', 'het-han');
      localStorage.setItem('quilla_online_user', JSON.stringify({ username: 'cu', fullName: 'Người Cũ', role: 'signer' }));
    });
    await page.reload();
    await page.waitForSelector('#onlineAuth', { state: 'visible', timeout: limit(20000) });
    await page.waitForFunction(() => localStorage.getItem('quilla_online_token') === null, null, { timeout: limit(20000) });
    equal(await storage(page, 'quilla_online_user'), null, 'stored user');
    equal(await textOf(page, '#onlineStateText'), 'Chưa đăng nhập', 'login state');
    check(!(await visible(page, '#onlineDashboard')), 'the dashboard stays');
    return {};
  },

  // Hub and agent values with markup show as text; repeated serials give one row.
  async untrustedText(page) {
    await page.route('**/api/status', (route) => route.fulfill({
      contentType: 'application/json',
      body: JSON.stringify({ connected: true, signMode: 'local', certSubject: ctx.markup, certIssuer: ctx.markup, certExpiry: '2030-01-01', certSerial: '<i>1</i>', tokenLabel: ctx.markup }),
    }));
    await page.goto(BASE + '/');
    await login(page, ctx.username, ctx.password);
    equal(await textOf(page, '#userName'), ctx.fullName, 'user name with markup');
    await page.locator('#hostList .list-row', { hasText: ctx.hostName }).waitFor({ timeout: limit(20000) });
    const rows = await page.$$eval('#hostList .row-title', (ts) => ts.map((t) => t.textContent));
    equal(rows.filter((t) => t === ctx.duplicateFirst).length, 1, `rows of the first host (${rows})`);
    equal(rows.filter((t) => t === ctx.duplicateSecond).length, 0, `rows of the repeated serial (${rows})`);
    await page.locator('#logList .list-row', { hasText: ctx.markup }).waitFor({ timeout: limit(20000) });
    await openPanel(page, 'overview');
    await waitText(page, '#certSubject', ctx.markup);
    equal(await textOf(page, '#certIssuer'), ctx.markup, 'issuer');
    equal(await textOf(page, '#tokenSerial'), '<i>1</i>', 'serial');
    const injected = await page.evaluate(() => ({
      pwned: window.__pwned === undefined ? null : window.__pwned,
      images: document.querySelectorAll('main img:not([src="/src/logo.svg"])').length,
      scripts: document.querySelectorAll('script').length,
    }));
    equal(injected.pwned, null, 'a script from a value ran');
    equal(injected.images, 0, 'an image element came from a value');
    equal(injected.scripts, 2, 'script elements');
    return { rows };
  },

  // What the status decides on the page, and the file chooser opened twice for one file.
  async pageDetails(page) {
    let status = {};
    await page.route('**/api/status', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(status) }));
    const shows = async (s, subject, badge, pill) => {
      status = s;
      await page.click('#refreshStatusBtn');
      await waitText(page, '#tokenPillText', pill, limit(10000));
      await waitText(page, '#certSubject', subject, limit(10000));
      equal(await textOf(page, '#certBadge'), badge, `badge for ${JSON.stringify(s)}`);
    };
    status = { connected: false, signMode: 'local' };
    await page.goto(BASE + '/');
    await openPanel(page, 'overview');
    await shows({ connected: true, signMode: 'local', certSubject: 'Cũ Rồi', certExpiry: '2001-02-03', tokenLabel: 'T' }, 'Cũ Rồi', 'Hết hạn', 'USB Token đã kết nối');
    // A token without a certificate shows no made-up subject.
    await shows({ connected: true, signMode: 'local', certSubject: '', tokenLabel: 'Trống' }, '---', 'Chưa có chứng thư', 'USB Token đã kết nối');
    equal(await textOf(page, '#deviceName'), 'Trống', 'device name from the label alone');
    // Online mode: the pill says so whatever `connected` says; the cards keep what they showed.
    await shows({ connected: false, signMode: 'online' }, '---', 'Chưa có chứng thư', '🌐 Đang ký từ xa (Online)');
    check((await page.getAttribute('#tokenPill', 'class')).includes('online-mode'), 'pill class');
    equal(await textOf(page, '#modeLabel'), '🌐 Online (Ký từ xa qua Hub Server)', 'mode label');
    await shows({ connected: false, signMode: 'local' }, 'Chưa phát hiện chứng thư', 'Chưa cắm USB', 'Chưa cắm USB Token');
    equal(await textOf(page, '#modeLabel'), '🌐 Online (Ký từ xa qua Hub Server)', 'the toggle goes back to local only through the page');

    await openPanel(page, 'sign');
    for (let round = 0; round < 2; round++) {
      const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#dropZone')]);
      await chooser.setFiles(ctx.file);
      await page.waitForSelector('#fileBox', { state: 'visible', timeout: limit(5000) });
      check((await textOf(page, '#fileName')).startsWith('📄 ' + path.basename(ctx.file)), `file line in round ${round}`);
      await page.click('#signCancelBtn');
      check(await visible(page, '#dropZone'), 'the drop zone after "Hủy"');
    }
    return {};
  },

  // The update banner: shown for a 15-character version, never for 16.
  async updateBanner(page) {
    let latest = '2.6.0-rc.123456';  // 15 characters
    await page.route('**/api/check-update', (route) => route.fulfill({
      contentType: 'application/json',
      body: JSON.stringify({ currentVersion: '2.5.0', downloadURL: 'https://quillasign.example/qusign/down', hasUpdate: true, latestVersion: latest }),
    }));
    let answered = page.waitForResponse('**/api/check-update');
    await page.goto(BASE + '/');
    await answered;
    await page.waitForSelector('#updateBanner', { timeout: limit(10000) });
    equal(await textOf(page, '#updateBanner span'), 'Phiên bản mới v' + latest + ' đã có! (hiện tại: v2.5.0)', 'banner');
    latest = '2.6.0-rc.1234567';  // 16 characters
    answered = page.waitForResponse('**/api/check-update');
    await page.reload();
    await answered;
    await page.waitForTimeout(500);
    check(!(await visible(page, '#updateBanner')), 'a banner for a 16-character version');
    return {};
  },

  // The pill in local mode without a login opens the online panel and changes nothing.
  async pillWithoutLogin(page) {
    await page.goto(BASE + '/');
    await openPanel(page, 'overview');
    await waitText(page, '#tokenPillText', 'USB Token đã kết nối');
    await page.click('#tokenPill');
    check(await visible(page, '#panel-online'), 'the online panel did not open');
    check(!(await visible(page, '#panel-overview')), 'the overview stays');
    await waitText(page, '#quillaToast', 'ℹ️ Vui lòng đăng nhập Hub Server để dùng chế độ Ký Từ Xa', limit(5000));
    equal(await storage(page, 'quilla_sign_mode'), null, 'stored mode');
    return {};
  },

  // User names from full names, the registration's own check, the history pages.
  async pageRules(page) {
    await page.goto(BASE + '/');
    const names = await page.evaluate(() => ['Nguyễn Văn An', 'Đặng Thị Hà', '  Lê   Ưng  ', 'An'].map(autoGenUsername));
    equal(JSON.stringify(names), JSON.stringify(['annv', 'hadt', 'ungl', 'an']), 'generated user names');

    await page.fill('#regUser', 'moi');
    await page.fill('#regPass', '12345');
    await page.click('#registerBtn');
    equal(await textOf(page, '#registerMsg'), 'Tên đăng nhập bắt buộc, mật khẩu ≥ 6 ký tự', 'registration check');

    await login(page, ctx.username, ctx.password);
    await waitText(page, '#logPageText', 'Trang 1/2 (Tổng 7 bản ghi)');
    check(await page.isDisabled('#logPrevBtn'), '"◀ Trước" works on the first page');
    await page.click('#logNextBtn');
    await waitText(page, '#logPageText', 'Trang 2/2 (Tổng 7 bản ghi)');
    check(await page.isDisabled('#logNextBtn'), '"Sau ▶" works on the last page');
    equal((await page.$$('#logList .list-row')).length, 2, 'entries on page 2');
    const first = await page.textContent('#logList');
    check(first.includes('Ký số Hash') || first.includes('Ký số XML'), 'operation names');

    // One page: no page buttons.
    await page.route('**/api/hub/api/sign-logs*', (route) => route.fulfill({
      contentType: 'application/json',
      body: JSON.stringify({ success: true, logs: [{ operation: 'sign_request', status: 'success', signedAt: '2026-01-02T03:04:05Z', durationMs: 5, hashHex: 'ab'.repeat(32), errorMsg: '' }], page: 1, pages: 1, total: 1 }),
    }));
    await page.click('#logsRefreshBtn');
    await page.waitForSelector('#logPager', { state: 'hidden', timeout: limit(10000) });
    return { names };
  },

  // User administration through the proxy: add with a generated name, lock, delete.
  async admin(page, state) {
    await page.goto(BASE + '/');
    await login(page, ctx.username, ctx.password);
    await page.waitForSelector('#adminCard', { state: 'visible' });
    await page.locator('#adminUserList .list-row', { hasText: ctx.username }).waitFor({ timeout: limit(20000) });
    await page.click('#adminAddBtn');
    await page.fill('#admFullName', 'Đặng Thị Hà');
    equal(await page.inputValue('#admUsername'), 'hadt', 'generated user name');
    await page.fill('#admPassword', '12345');
    await page.click('#adminSubmitBtn');
    equal(await textOf(page, '#adminMsg'), 'Password phải >= 6 ký tự', 'password check');
    await page.fill('#admPassword', 'mat-khau-moi');
    await page.selectOption('#admRole', 'viewer');
    await page.click('#adminSubmitBtn');
    await waitText(page, '#adminMsg', '✅ Đã tạo tài khoản hadt');
    const row = page.locator('#adminUserList .list-row', { hasText: 'hadt' });
    await row.waitFor({ timeout: limit(20000) });
    await page.waitForSelector('#adminForm', { state: 'hidden' });
    await row.locator('button', { hasText: 'Khoá' }).click();
    await page.locator('#adminUserList .list-row', { hasText: 'hadt' }).locator('text=Vô hiệu').waitFor({ timeout: limit(20000) });
    await page.locator('#adminUserList .list-row', { hasText: 'hadt' }).locator('select').selectOption('signer');
    await page.locator('#adminUserList .list-row', { hasText: 'hadt' }).locator('.badge', { hasText: 'Signer' }).waitFor({ timeout: limit(20000) });
    const dialog = nextDialog(state);
    await page.locator('#adminUserList .list-row', { hasText: 'hadt' }).locator('button', { hasText: 'Xoá' }).click();
    equal(await dialog, 'Xác nhận xoá user: hadt?', 'confirmation');
    await page.locator('#adminUserList .list-row', { hasText: 'hadt' }).waitFor({ state: 'detached', timeout: limit(20000) });
    return {};
  },

  // The VNPT-CA bridge's wss:// port from a page as a portal's would open it
  // (the plain port's status page: the agent's own page allows no such
  // connection): it opens, and answers the version command, only once the
  // browser trusts the local root.
  async localRoot(page) {
    await page.goto('http://127.0.0.1:19201/');
    const ws = await page.evaluate(() => new Promise((resolve) => {
      const socket = new WebSocket('wss://localhost:4433/');
      const timer = setTimeout(() => resolve({ opened: false, error: 'no answer' }), 30000);
      const done = (outcome) => {
        clearTimeout(timer);
        resolve(outcome);
      };
      socket.onopen = () => socket.send(JSON.stringify({ FUNC_ID: '7' }));
      socket.onmessage = (m) => {
        done({ opened: true, reply: String(m.data) });
        socket.close();
      };
      socket.onerror = () => done({ opened: false, error: 'error event' });
      socket.onclose = (e) => done({ opened: false, error: 'closed with ' + e.code });
    }));
    let navigation = '';
    try {
      const r = await page.goto('https://localhost:4433/');
      navigation = 'HTTP ' + r.status();
    } catch (e) {
      navigation = String(e.message).split('\n')[0];
    }
    if (ctx.trusted) {
      check(ws.opened, `wss://localhost:4433 did not open: ${ws.error}; https://localhost:4433/: ${navigation}`);
      equal(navigation, 'HTTP 200', 'https://localhost:4433/');
    } else {
      check(!ws.opened, 'wss://localhost:4433 opened without the root');
      check(navigation.includes('ERR_CERT'), `https://localhost:4433/ without the root: ${navigation}`);
    }
    return { reply: ws.reply || '', navigation };
  },

  // Pictures for the README: the overview, the file-signing panel and the online dashboard.
  async screenshots(page) {
    await page.goto(BASE + '/');
    await login(page, ctx.username, ctx.password);
    const row = page.locator('#hostList .list-row', { hasText: ctx.subject });
    await row.first().waitFor({ timeout: limit(45000) });
    await row.locator('text=Chọn Host này').click();
    await waitText(page, '#tokenPillText', '🌐 Đang ký từ xa (Online)');
    await page.locator('#hostList .list-row', { hasText: '✓ Đang dùng' }).waitFor({ timeout: limit(15000) });
    await page.locator('#adminUserList .list-row').first().waitFor({ timeout: limit(15000) });
    await page.waitForSelector('#quillaToast', { state: 'detached', timeout: limit(10000) });
    await page.setViewportSize({ width: 1280, height: 1150 });
    await page.screenshot({ path: path.join(ctx.outDir, 'page-online.png'), animations: 'disabled' });
    await page.setViewportSize({ width: 1280, height: 600 });

    await page.click('#disconnectBtn');
    await waitText(page, '#tokenPillText', 'USB Token đã kết nối');
    await page.waitForSelector('#quillaToast', { state: 'detached', timeout: limit(10000) });
    await openPanel(page, 'overview');
    await waitText(page, '#certSubject', ctx.subject);
    await page.screenshot({ path: path.join(ctx.outDir, 'page-overview.png'), animations: 'disabled' });

    await openPanel(page, 'sign');
    await page.setInputFiles('#signFileInput', ctx.file);
    await page.fill('#signPin', '123456');
    await page.screenshot({ path: path.join(ctx.outDir, 'page-sign.png'), animations: 'disabled' });
    return {};
  },
};

async function main() {
  const name = process.argv[2];
  const run = cases[name];
  if (!run) throw new CaseFailure(`no case ${name}; cases: ${Object.keys(cases).join(', ')}`);
  const profile = await fs.mkdtemp(path.join(os.tmpdir(), 'quilla-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
    acceptDownloads: true,
    viewport: { width: 1280, height: 820 },
    locale: 'vi-VN',
    timezoneId: 'Asia/Ho_Chi_Minh',
  });
  const state = { dialogs: [], errors: [] };
  try {
    const page = context.pages()[0] || (await context.newPage());
    page.setDefaultTimeout(limit(30000));
    page.on('dialog', (d) => {
      state.dialogs.push(d.message());
      d.accept().catch(() => {});
    });
    page.on('pageerror', (e) => state.errors.push(String(e)));
    const result = await run(page, state);
    check(state.errors.length === 0, 'script errors on the page: ' + state.errors.join(' | '));
    console.log('RESULT ' + JSON.stringify(Object.assign({ ok: true, dialogs: state.dialogs }, result)));
  } finally {
    await context.close().catch(() => {});
    await fs.rm(profile, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.log('RESULT ' + JSON.stringify({ ok: false, error: String(e && e.stack ? e.stack : e) }));
  process.exitCode = 1;
});
