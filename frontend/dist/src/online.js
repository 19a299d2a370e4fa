// QuillaSign page, online panel: hub login and registration, sharing this
// machine's token as a token host, choosing a remote token host, the sign
// history and user administration. The hub is reached only through the
// agent's proxy (/api/hub/...). Uses the globals of main.js.
'use strict';

const HUB_TIMEOUT_MS = 6000;
const HOSTS_REFRESH_MS = 6000;
const HUB_TIMEOUT_TEXT = 'Hết thời gian chờ phản hồi từ Hub Server';

let onlineToken = null;
let onlineUser = null;
let onlineMode = 'local';
let hostsRefreshing = false;
let logsPage = 1;
let adminTab = 'new';
let lastHosts = [];

// ---- Talking to the hub through the agent ----

// fetch() of a hub path through the proxy, given up after `timeoutMs`: the
// caller then gets a 504 reply whose JSON carries the time-out text.
async function hubFetch(path, options, timeoutMs) {
  const p = String(path).startsWith('/') ? String(path) : '/' + path;
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs || HUB_TIMEOUT_MS);
  try {
    return await fetch(QUILLA_API + '/api/hub' + p, Object.assign({}, options || {}, { signal: controller.signal }));
  } catch (e) {
    if (controller.signal.aborted) {
      const body = JSON.stringify({ success: false, error: HUB_TIMEOUT_TEXT });
      return {
        status: 504,
        ok: false,
        text: async () => body,
        json: async () => JSON.parse(body),
      };
    }
    throw e;
  } finally {
    clearTimeout(timer);
  }
}

async function safeJson(r) {
  if (!r) return { success: false, error: 'Không có phản hồi từ máy chủ' };
  let text = '';
  try {
    text = await r.text();
  } catch (e) {
    text = '';
  }
  if (!text || !text.trim()) return { success: false, error: 'Phản hồi rỗng từ máy chủ' };
  try {
    const d = JSON.parse(text);
    return d && typeof d === 'object' ? d : { success: false, error: 'Lỗi phản hồi máy chủ (HTTP ' + r.status + ')' };
  } catch (e) {
    return { success: false, error: 'Lỗi phản hồi máy chủ (HTTP ' + r.status + ')' };
  }
}

function currentToken() {
  if (!onlineToken) onlineToken = storageGet(TOKEN_KEY);
  return onlineToken;
}

function bearer(token) {
  return { headers: { Authorization: 'Bearer ' + (token || currentToken() || '') } };
}

function postJson(body, token) {
  const headers = { 'Content-Type': 'application/json' };
  if (token) headers.Authorization = 'Bearer ' + token;
  return { method: 'POST', headers, body: JSON.stringify(body) };
}

function localPost(path, body) {
  return fetch(QUILLA_API + path, postJson(body));
}

// ---- Small view helpers ----

function setMessage(id, text, tone) {
  const m = $(id);
  if (!m) return;
  m.textContent = text || '';
  m.className = 'form-message' + (tone ? ' ' + tone : '');
}

function setBusy(button, text) {
  button.disabled = true;
  button.replaceChildren(el('span', 'spinner icon-spin'), document.createTextNode(' ' + text));
}

function setIdle(button, text) {
  button.disabled = false;
  button.replaceChildren(document.createTextNode(text));
}

function displayName(u) {
  return String((u && (u.fullName || u.username)) || '');
}

function firstLetter(text) {
  const first = Array.from(String(text || '').trim())[0];
  return first ? first.toUpperCase() : '?';
}

function viDateTime(value) {
  if (!value) return '—';
  const d = new Date(value);
  return isNaN(d.getTime()) ? '—' : d.toLocaleString('vi-VN');
}

function emptyState(list, title, hint) {
  const box = el('div', 'list-empty');
  box.appendChild(el('div', 'strong', title));
  if (hint) box.appendChild(el('div', 'small', hint));
  list.replaceChildren(box);
}

function rowIcon(tone, svg) {
  const i = el('div', 'row-icon ' + tone);
  i.innerHTML = svg; // fixed icon markup only
  return i;
}

const ICON_TOKEN = '<svg viewBox="0 0 24 24"><rect x="7" y="2" width="10" height="13" rx="2"/><path d="M9 15v5h6v-5"/></svg>';
const ICON_OK = '<svg viewBox="0 0 24 24"><path d="M5 12l5 5 9-10"/></svg>';
const ICON_FAIL = '<svg viewBox="0 0 24 24"><path d="M6 6l12 12M18 6L6 18"/></svg>';

// ---- Login state ----

function setLoginState(loggedIn) {
  $('onlineStateDot').className = 'state-dot ' + (loggedIn ? 'green' : 'red');
  setText('onlineStateText', loggedIn ? 'Đã đăng nhập' : 'Chưa đăng nhập');
}

function onlineShowAuth() {
  $('onlineDashboard').classList.add('hidden');
  $('onlineAuth').classList.remove('hidden');
  setLoginState(false);
  setIdle($('loginBtn'), 'Đăng nhập');
  setMessage('loginMsg', '');
  ['loginUser', 'loginPass'].forEach((id) => {
    $(id).value = '';
    $(id).disabled = false;
  });
  setTimeout(() => {
    if ($('panel-online').classList.contains('active')) $('loginUser').focus();
  }, 60);
}

function fillUserCard() {
  const u = onlineUser || {};
  const name = displayName(u);
  setText('userName', name);
  setText('userLine', String(u.role || '') + ' · ' + String(u.company || '—'));
  setText('userAvatar', firstLetter(name));
}

function onlineShowDashboard() {
  $('onlineAuth').classList.add('hidden');
  $('onlineDashboard').classList.remove('hidden');
  fillUserCard();
  setLoginState(true);
  const host = storageGet(HOST_KEY);
  if (host && storageGet(MODE_KEY) === 'online') showActiveCert(host);
  else $('activeCertCard').classList.add('hidden');
  updateLocalHostBanner();
  onlineRefreshLogs(1);
  if (onlineUser && onlineUser.role === 'admin') {
    $('adminCard').classList.remove('hidden');
    adminRefreshUsers();
  } else {
    $('adminCard').classList.add('hidden');
  }
}

function registerHost(token) {
  return localPost('/api/register-host', { token })
    .then((r) => safeJson(r))
    .then((d) => !!d.success)
    .catch(() => false);
}

async function onlineLogin(ev) {
  if (ev) ev.preventDefault();
  const username = $('loginUser').value.trim();
  const password = $('loginPass').value;
  if (!username || !password) {
    setMessage('loginMsg', 'Vui lòng nhập đầy đủ Tên đăng nhập và Mật khẩu', 'error');
    showToast('Vui lòng nhập đầy đủ Tên đăng nhập và Mật khẩu');
    return;
  }
  const button = $('loginBtn');
  setBusy(button, 'Đang đăng nhập...');
  setMessage('loginMsg', 'Đang kết nối máy chủ Hub Server...');
  try {
    const d = await safeJson(await hubFetch('/api/auth/login', postJson({ username, password })));
    if (d.success && typeof d.token === 'string' && d.token) {
      onlineToken = d.token;
      onlineUser = d.user && typeof d.user === 'object' ? d.user : { username };
      storageSet(TOKEN_KEY, onlineToken);
      storageSet(USER_KEY, JSON.stringify(onlineUser));
      setMessage('loginMsg', '');
      showToast(['Đăng nhập thành công: ', { b: displayName(onlineUser) }]);
      onlineShowDashboard();
      onlineRefreshHosts();
      registerHost(onlineToken).then((ok) => {
        if (ok) onlineRefreshHosts();
      });
    } else {
      const error = String(d.error || 'Sai tên đăng nhập hoặc mật khẩu');
      setMessage('loginMsg', error, 'error');
      showToast(error);
    }
  } catch (e) {
    setMessage('loginMsg', 'Lỗi kết nối: ' + e.message, 'error');
  } finally {
    setIdle(button, 'Đăng nhập');
  }
}

async function onlineRegister(ev) {
  if (ev) ev.preventDefault();
  const username = $('regUser').value.trim();
  const password = $('regPass').value;
  if (!username || password.length < 6) {
    setMessage('registerMsg', 'Tên đăng nhập bắt buộc, mật khẩu ≥ 6 ký tự', 'error');
    return;
  }
  const button = $('registerBtn');
  setBusy(button, 'Đang đăng ký...');
  setMessage('registerMsg', 'Đang tạo tài khoản...');
  try {
    const d = await safeJson(await hubFetch('/api/auth/register', postJson({
      username,
      password,
      fullName: $('regFullName').value.trim(),
      company: $('regCompany').value.trim(),
      taxCode: $('regTaxCode').value.trim(),
    })));
    if (d.success) {
      setMessage('registerMsg', 'Đăng ký thành công! Đang tự động đăng nhập...', 'ok');
      showToast('Đăng ký thành công!');
      $('loginUser').value = username;
      $('loginPass').value = password;
      $('regPass').value = '';
      setTimeout(() => onlineLogin(), 600);
    } else {
      setMessage('registerMsg', String(d.error || 'Đăng ký thất bại'), 'error');
    }
  } catch (e) {
    setMessage('registerMsg', 'Lỗi kết nối: ' + e.message, 'error');
  } finally {
    setIdle(button, 'Đăng ký');
  }
}

function onlineLogout() {
  storageRemove(TOKEN_KEY);
  storageRemove(USER_KEY);
  storageRemove(HOST_KEY);
  onlineToken = null;
  onlineUser = null;
  lastHosts = [];
  onlineShowAuth();
  disconnectRemote();
  showToast('Đã đăng xuất tài khoản');
}

// A stored login is checked once at load: a 401 or 403 ends it; other
// failures are tried again a few times while the stored login stays.
async function checkStoredLogin(attempt) {
  const token = currentToken();
  if (!token) return;
  try {
    const r = await hubFetch('/api/auth/me', bearer(token));
    if (r.status === 401 || r.status === 403) {
      storageRemove(TOKEN_KEY);
      storageRemove(USER_KEY);
      onlineToken = null;
      onlineUser = null;
      onlineShowAuth();
      return;
    }
    const d = await safeJson(r);
    if (d.success && d.user && typeof d.user === 'object') {
      onlineUser = d.user;
      storageSet(USER_KEY, JSON.stringify(d.user));
      fillUserCard();
      onlineRefreshHosts();
      registerHost(token);
      setTimeout(onlineRefreshHosts, 1500);
      return;
    }
  } catch (e) {
    // tried again below
  }
  if (attempt < 3) setTimeout(() => checkStoredLogin(attempt + 1), 1000);
}

// ---- This machine as a token host ----

async function updateLocalHostBanner() {
  const card = $('localHostCard');
  try {
    const r = await fetch(QUILLA_API + '/api/status', { cache: 'no-store' });
    const s = await r.json();
    if (s.connected && s.certSubject && s.signMode !== 'online') {
      setText('localHostText', 'Chứng thư: ' + s.certSubject + ' (Hết hạn: ' + (s.certExpiry || '—') + ')');
      card.classList.remove('hidden');
    } else {
      card.classList.add('hidden');
    }
  } catch (e) {
    card.classList.add('hidden');
  }
}

async function manualRegisterHost() {
  const token = currentToken();
  if (!token) {
    setMessage('localHostMsg', 'Vui lòng đăng nhập trước', 'error');
    showToast('Vui lòng đăng nhập trước');
    return;
  }
  try {
    const d = await safeJson(await localPost('/api/register-host', { token }));
    if (d.success) {
      setMessage('localHostMsg', '✅ Đã kích hoạt chế độ Token Host trên máy này', 'ok');
      updateLocalHostBanner();
      setTimeout(onlineRefreshHosts, 1000);
    } else {
      setMessage('localHostMsg', 'Lỗi đăng ký Host: ' + String(d.error || d.message || ''), 'error');
    }
  } catch (e) {
    setMessage('localHostMsg', 'Lỗi đăng ký Host: ' + e.message, 'error');
  }
}

// ---- Token hosts ----

// One row per certificate: the first host of each serial (or id), in the hub's order.
function uniqueHosts(hosts) {
  const seen = new Set();
  const out = [];
  hosts.forEach((h) => {
    if (!h || typeof h !== 'object') return;
    const key = h.certSerial ? 'serial:' + h.certSerial : 'id:' + h.id;
    if (seen.has(key)) return;
    seen.add(key);
    out.push(h);
  });
  return out;
}

// The host the agent signs with now: its id while it is in online mode with a
// remote reader (GET /api/sign-mode), else '' (local mode, or no answer).
async function hostInUse() {
  try {
    const r = await fetch(QUILLA_API + '/api/sign-mode', { cache: 'no-store' });
    const m = r.ok ? await r.json() : null;
    return m && m.mode === 'online' && m.remoteConnected ? String(m.remoteHost || '') : '';
  } catch (e) {
    return '';
  }
}

function hostRow(h, inUse) {
  const id = String(h.id || '');
  const online = h.isOnline !== false;
  const marked = !!inUse && id === inUse;
  const row = el('div', 'list-row clickable' + (marked ? ' selected' : ''));
  row.appendChild(rowIcon(online ? 'icon-green' : 'badge-grey', ICON_TOKEN));
  const main = el('div', 'row-main');
  main.appendChild(el('div', 'row-title', h.certSubject || h.name || id.slice(0, 12)));
  const serial = String(h.certSerial || '');
  main.appendChild(el('div', 'row-sub mono', 'Serial: ' + (serial ? serial.slice(0, 20) + '...' : '—')));
  main.appendChild(el('div', 'row-sub', 'Hết hạn: ' + (h.certExpiry || '—') + ' · IP: ' + (h.ipAddress || '—')));
  row.appendChild(main);
  const side = el('div', 'row-side');
  side.appendChild(el('span', 'badge ' + (online ? 'badge-green' : 'badge-grey'), online ? 'Online' : 'Offline'));
  if (online && marked) {
    side.appendChild(el('span', 'in-use', '✓ Đang dùng'));
  } else if (online) {
    const b = el('button', 'btn btn-small btn-primary', 'Chọn Host này');
    b.type = 'button';
    b.addEventListener('click', (e) => {
      e.stopPropagation();
      selectHost(id);
    });
    side.appendChild(b);
  } else {
    side.appendChild(el('span', 'small muted', h.lastSeen ? viDateTime(h.lastSeen) : '—'));
  }
  row.appendChild(side);
  row.addEventListener('click', () => selectHost(id));
  return row;
}

async function onlineRefreshHosts() {
  const token = currentToken();
  if (!token || hostsRefreshing) return;
  hostsRefreshing = true;
  const list = $('hostList');
  try {
    const [d, inUse] = await Promise.all([hubFetch('/api/hosts', bearer(token)).then(safeJson), hostInUse()]);
    const hosts = d.success && Array.isArray(d.hosts) ? uniqueHosts(d.hosts) : [];
    lastHosts = hosts;
    if (hosts.length === 0) {
      emptyState(list, 'Chưa có Token Host nào kết nối', 'Cắm USB Token vào một máy tính chạy QuillaSign');
      return;
    }
    list.replaceChildren(...hosts.map((h) => hostRow(h, inUse)));
  } catch (e) {
    list.replaceChildren(el('div', 'list-empty', 'Lỗi: ' + e.message));
  } finally {
    hostsRefreshing = false;
  }
}

function selectHost(id) {
  connectRemoteHost(id).then(() => setTimeout(onlineRefreshHosts, 500));
}

function showActiveCert(hostId) {
  const fill = (h) => {
    setText('activeCertSubject', (h && h.certSubject) || '—');
    setText('activeCertSerial', (h && h.certSerial) || '—');
    setText('activeCertExpiry', (h && h.certExpiry) || '—');
    const name = (h && h.name) || 'Token Host';
    setText('activeCertHost', name + ' (' + String(hostId).slice(0, 8) + ')');
    $('activeCertCard').classList.remove('hidden');
  };
  const known = lastHosts.find((h) => String(h.id) === String(hostId));
  if (known) {
    fill(known);
    return;
  }
  fill(null);
  const token = currentToken();
  if (!token) return;
  hubFetch('/api/hosts', bearer(token))
    .then((r) => safeJson(r))
    .then((d) => {
      const h = d.success && Array.isArray(d.hosts) ? d.hosts.find((x) => x && String(x.id) === String(hostId)) : null;
      if (h && storageGet(HOST_KEY) === String(hostId)) fill(h);
    })
    .catch(() => {});
}

async function connectRemoteHost(hostId) {
  const token = currentToken();
  if (!token) {
    showToast('⚠️ Vui lòng đăng nhập tài khoản QuillaSign trước để kết nối Host.');
    return;
  }
  try {
    const d = await safeJson(await localPost('/api/sign-mode', { mode: 'online', hostId: String(hostId), token }));
    if (d.success) {
      storageSet(MODE_KEY, 'online');
      storageSet(HOST_KEY, String(hostId));
      updateModeUI('online');
      showActiveCert(hostId);
      onlineRefreshHosts();
      showToast('✅ Đã kết nối Token Host từ xa');
      refreshStatus();
    } else {
      showToast('❌ Lỗi kết nối: ' + String(d.error || 'Unknown'));
      onlineRefreshHosts();
    }
  } catch (e) {
    showToast('❌ Không kết nối được backend: ' + e.message);
    onlineRefreshHosts();
  }
}

async function autoSelectFirstHost() {
  const token = currentToken();
  try {
    const d = await safeJson(await hubFetch('/api/hosts', bearer(token)));
    const hosts = d.success && Array.isArray(d.hosts) ? d.hosts.filter((h) => h && typeof h === 'object') : [];
    if (hosts.length === 0) {
      showToast('Chưa có Token Host nào đăng ký trên Hub Server.');
      return;
    }
    const first = hosts.find((h) => h.isOnline === true);
    if (!first) {
      showToast('⚠️ Không có Token Host nào đang online. Vui lòng cắm USB Token ở máy Host trước.');
      return;
    }
    await connectRemoteHost(first.id);
    showPanel('online');
    setTimeout(onlineRefreshHosts, 500);
  } catch (e) {
    showToast('Lỗi kết nối Hub: ' + e.message);
  }
}

// ---- Signing mode ----

function updateModeUI(mode) {
  onlineMode = mode === 'online' ? 'online' : 'local';
  const online = onlineMode === 'online';
  $('modeToggle').classList.toggle('online', online);
  $('modeLocalBtn').classList.toggle('active', !online);
  $('modeOnlineBtn').classList.toggle('active', online);
  setText('modeLabel', online ? '🌐 Online (Ký từ xa qua Hub Server)' : '🔌 Local (USB cắm trực tiếp)');
}

async function setSignMode(mode) {
  if (mode === 'online') {
    if (!currentToken() || !(onlineUser || storageGet(USER_KEY))) {
      showPanel('online');
      showToast('⚠️ Vui lòng đăng nhập Hub Server trước.');
      return;
    }
    const host = storageGet(HOST_KEY);
    if (host) await connectRemoteHost(host);
    else await autoSelectFirstHost();
    return;
  }
  try {
    const d = await safeJson(await localPost('/api/sign-mode', { mode: 'local' }));
    if (d.success) {
      // The chosen host stays stored: the status pill can go back to it.
      storageSet(MODE_KEY, 'local');
      updateModeUI('local');
      $('activeCertCard').classList.add('hidden');
      refreshStatus();
      if (currentToken()) onlineRefreshHosts();
    }
  } catch (e) {
    showToast('❌ Không kết nối được backend: ' + e.message);
  }
}

async function disconnectRemote() {
  try {
    await localPost('/api/sign-mode', { mode: 'local' });
  } catch (e) {
    // switched to local on this page whatever the agent answered
  }
  storageSet(MODE_KEY, 'local');
  storageRemove(HOST_KEY);
  updateModeUI('local');
  $('activeCertCard').classList.add('hidden');
  refreshStatus();
  if (currentToken()) onlineRefreshHosts();
}

// ---- Sign history ----

function logRow(entry) {
  const ok = entry.status === 'success';
  const row = el('div', 'list-row');
  row.appendChild(rowIcon(ok ? 'icon-green' : 'badge-red', ok ? ICON_OK : ICON_FAIL));
  const main = el('div', 'row-main');
  const names = { sign_request: 'Ký số Hash', sign_raw_request: 'Ký số XML' };
  main.appendChild(el('div', 'row-title', names[entry.operation] || String(entry.operation || '—')));
  main.appendChild(el('div', 'row-sub', viDateTime(entry.signedAt) + ' · Thời gian: ' + (Number(entry.durationMs) || 0) + 'ms'));
  const hash = String(entry.hashHex || '');
  main.appendChild(el('div', 'row-sub mono', 'Hash/Dữ liệu: ' + (hash ? hash.slice(0, 20) + '…' : '—')));
  if (entry.errorMsg) main.appendChild(el('div', 'row-sub form-message error', 'Lỗi: ' + entry.errorMsg));
  row.appendChild(main);
  row.appendChild(el('span', 'badge ' + (ok ? 'badge-green' : 'badge-red'), ok ? 'Thành công' : 'Thất bại'));
  return row;
}

async function onlineRefreshLogs(page) {
  const token = currentToken();
  if (!token) return;
  const wanted = Math.max(1, Number(page) || 1);
  const list = $('logList');
  const pager = $('logPager');
  try {
    const d = await safeJson(await hubFetch('/api/sign-logs?page=' + wanted + '&limit=5', bearer(token)));
    if (!d.success) {
      pager.classList.add('hidden');
      list.replaceChildren(el('div', 'list-empty', 'Lỗi tải lịch sử: ' + String(d.error || '')));
      return;
    }
    const logs = Array.isArray(d.logs) ? d.logs.filter((x) => x && typeof x === 'object') : [];
    if (logs.length === 0) {
      pager.classList.add('hidden');
      emptyState(list, 'Chưa có lịch sử ký số');
      return;
    }
    logsPage = Number(d.page) || wanted;
    const pages = Number(d.pages) || 1;
    list.replaceChildren(...logs.map(logRow));
    if (pages > 1) {
      setText('logPageText', 'Trang ' + logsPage + '/' + pages + ' (Tổng ' + (Number(d.total) || 0) + ' bản ghi)');
      const prev = $('logPrevBtn');
      const next = $('logNextBtn');
      prev.disabled = logsPage <= 1;
      prev.classList.toggle('inert', logsPage <= 1);
      next.disabled = logsPage >= pages;
      next.classList.toggle('inert', logsPage >= pages);
      pager.classList.remove('hidden');
    } else {
      pager.classList.add('hidden');
    }
  } catch (e) {
    pager.classList.add('hidden');
    list.replaceChildren(el('div', 'list-empty', 'Lỗi tải lịch sử: ' + e.message));
  }
}

// ---- User administration ----

const ROLE_NAMES = { admin: 'Admin', signer: 'Signer', viewer: 'Viewer' };

async function adminChange(path, body) {
  try {
    await hubFetch(path, postJson(body, currentToken()));
  } catch (e) {
    alert('Lỗi: ' + e.message);
  }
  adminRefreshUsers();
}

function userRow(u) {
  const row = el('div', 'list-row');
  const name = displayName(u);
  row.appendChild(el('div', 'avatar small', firstLetter(name)));
  const main = el('div', 'row-main');
  main.appendChild(el('div', 'row-title', name));
  main.appendChild(el('div', 'row-sub', String(u.username || '') + ' · ' + String(u.company || '—') + ' · MST: ' + String(u.taxCode || '—')));
  main.appendChild(el('div', 'row-sub', u.lastLogin ? 'Đăng nhập: ' + viDateTime(u.lastLogin) : 'Chưa đăng nhập'));
  row.appendChild(main);

  const badges = el('div', 'row-side');
  badges.appendChild(el('span', 'badge ' + (u.role === 'admin' ? 'badge-violet' : 'badge-blue'), ROLE_NAMES[u.role] || String(u.role || '—')));
  badges.appendChild(el('span', 'badge ' + (u.isActive ? 'badge-green' : 'badge-grey'), u.isActive ? 'Hoạt động' : 'Vô hiệu'));
  row.appendChild(badges);

  const actions = el('div', 'row-actions');
  const role = el('select', 'row-select');
  role.title = 'Đổi vai trò';
  const none = el('option', null, 'Vai trò…');
  none.value = '';
  role.appendChild(none);
  ['admin', 'signer', 'viewer'].forEach((r) => {
    const o = el('option', null, ROLE_NAMES[r]);
    o.value = r;
    role.appendChild(o);
  });
  role.addEventListener('change', () => {
    if (!role.value) return;
    adminChange('/api/admin/toggle-user', { userId: u.id, role: role.value });
  });
  const toggle = el('button', 'btn btn-small btn-secondary', u.isActive ? 'Khoá' : 'Mở');
  toggle.type = 'button';
  toggle.addEventListener('click', () => adminChange('/api/admin/toggle-user', { userId: u.id, isActive: !u.isActive }));
  const del = el('button', 'btn btn-small btn-danger', 'Xoá');
  del.type = 'button';
  del.addEventListener('click', () => {
    if (confirm('Xác nhận xoá user: ' + String(u.username || '') + '?')) {
      adminChange('/api/admin/delete-user', { userId: u.id });
    }
  });
  actions.append(role, toggle, del);
  row.appendChild(actions);
  return row;
}

async function adminRefreshUsers() {
  const list = $('adminUserList');
  list.replaceChildren(el('div', 'list-empty', 'Đang tải...'));
  try {
    const d = await safeJson(await hubFetch('/api/admin/users', bearer()));
    if (!d.success || !Array.isArray(d.users)) {
      list.replaceChildren(el('div', 'list-empty', 'Lỗi hoặc không có quyền'));
      return;
    }
    const users = d.users.filter((u) => u && typeof u === 'object');
    if (users.length === 0) {
      list.replaceChildren(el('div', 'list-empty', 'Chưa có người dùng'));
      return;
    }
    list.replaceChildren(...users.map(userRow));
  } catch (e) {
    list.replaceChildren(el('div', 'list-empty', 'Lỗi: ' + e.message));
  }
}

// The user name made from a full name: the last word, then the first letter
// of each other word, without tone or vowel marks (Nguyễn Văn An gives annv).
function autoGenUsername(fullName) {
  const plain = String(fullName || '')
    .toLowerCase()
    .normalize('NFD')
    .replace(/[\u0300-\u036f]/g, '')
    .replace(/đ/g, 'd');
  const words = plain.split(/\s+/).filter(Boolean);
  if (words.length === 0) return '';
  const last = words[words.length - 1];
  return last + words.slice(0, -1).map((w) => Array.from(w)[0]).join('');
}

function adminSetTab(tab) {
  adminTab = tab === 'link' ? 'link' : 'new';
  document.querySelectorAll('.tab').forEach((t) => t.classList.toggle('active', t.dataset.tab === adminTab));
  $('adminTabNew').classList.toggle('hidden', adminTab !== 'new');
  $('adminTabLink').classList.toggle('hidden', adminTab !== 'link');
  setMessage('adminMsg', '');
}

async function adminSubmitUser() {
  const token = currentToken();
  if (!token) {
    setMessage('adminMsg', 'Vui lòng đăng nhập tài khoản Admin', 'error');
    return;
  }
  let body;
  let failText;
  if (adminTab === 'new') {
    const fullName = $('admFullName').value.trim();
    const password = $('admPassword').value;
    if (!fullName || !password) {
      setMessage('adminMsg', 'Họ tên và Password là bắt buộc', 'error');
      return;
    }
    if (password.length < 6) {
      setMessage('adminMsg', 'Password phải >= 6 ký tự', 'error');
      return;
    }
    let username = $('admUsername').value.trim();
    if (!username) {
      username = autoGenUsername(fullName);
      $('admUsername').value = username;
    }
    body = {
      username,
      password,
      fullName,
      company: String((onlineUser && onlineUser.company) || ''),
      taxCode: String((onlineUser && onlineUser.taxCode) || ''),
      role: $('admRole').value,
      linkOnly: false,
    };
    failText = 'Không thể tạo tài khoản';
    setMessage('adminMsg', 'Đang xử lý...');
  } else {
    const username = $('admLinkUsername').value.trim();
    if (!username) {
      setMessage('adminMsg', 'Vui lòng nhập Username cần liên kết', 'error');
      return;
    }
    body = { username, role: $('admLinkRole').value, linkOnly: true };
    failText = 'Không thể liên kết';
    setMessage('adminMsg', 'Đang liên kết...');
  }
  try {
    const d = await safeJson(await hubFetch('/api/admin/create-or-link-user', postJson(body, token)));
    if (d.success) {
      setMessage('adminMsg', '✅ ' + String(d.message || ''), 'ok');
      ['admFullName', 'admUsername', 'admPassword', 'admLinkUsername'].forEach((id) => { $(id).value = ''; });
      setTimeout(() => {
        $('adminForm').classList.add('hidden');
        setMessage('adminMsg', '');
        adminRefreshUsers();
      }, 1200);
    } else {
      setMessage('adminMsg', '❌ ' + String(d.error || failText), 'error');
    }
  } catch (e) {
    setMessage('adminMsg', '❌ Lỗi: ' + e.message, 'error');
  }
}

// ---- Start ----

function storedUser() {
  try {
    const u = JSON.parse(storageGet(USER_KEY) || 'null');
    return u && typeof u === 'object' ? u : null;
  } catch (e) {
    return null;
  }
}

function dashboardVisible() {
  return $('panel-online').classList.contains('active') && !$('onlineDashboard').classList.contains('hidden');
}

document.addEventListener('DOMContentLoaded', () => {
  $('loginForm').addEventListener('submit', onlineLogin);
  $('registerForm').addEventListener('submit', onlineRegister);
  $('logoutBtn').addEventListener('click', onlineLogout);
  $('reRegisterBtn').addEventListener('click', manualRegisterHost);
  $('disconnectBtn').addEventListener('click', () => {
    disconnectRemote();
    showToast(['🔌 Đã chuyển sang chế độ: ', { b: 'Ký Cục Bộ' }, ' (USB Token cắm trực tiếp)']);
  });
  $('hostsRefreshBtn').addEventListener('click', onlineRefreshHosts);
  $('logsRefreshBtn').addEventListener('click', () => onlineRefreshLogs(logsPage));
  $('logPrevBtn').addEventListener('click', () => onlineRefreshLogs(logsPage - 1));
  $('logNextBtn').addEventListener('click', () => onlineRefreshLogs(logsPage + 1));
  $('adminAddBtn').addEventListener('click', () => {
    $('adminForm').classList.toggle('hidden');
    adminSetTab(adminTab);
  });
  $('adminCancelBtn').addEventListener('click', () => $('adminForm').classList.add('hidden'));
  $('adminSubmitBtn').addEventListener('click', adminSubmitUser);
  document.querySelectorAll('.tab').forEach((t) => t.addEventListener('click', () => adminSetTab(t.dataset.tab)));
  $('admFullName').addEventListener('input', () => {
    const name = $('admFullName').value;
    if (name.trim()) $('admUsername').value = autoGenUsername(name);
  });

  onlineToken = storageGet(TOKEN_KEY);
  onlineUser = storedUser();
  if (onlineToken && onlineUser) {
    onlineShowDashboard();
    checkStoredLogin(0);
  } else {
    onlineShowAuth();
  }
  const mode = storageGet(MODE_KEY) === 'online' ? 'online' : 'local';
  updateModeUI(mode);
  if (mode === 'online' && onlineToken) {
    const host = storageGet(HOST_KEY);
    if (host) connectRemoteHost(host);
    else autoSelectFirstHost();
  }

  window.addEventListener('online', () => {
    if (!currentToken()) return;
    onlineRefreshHosts();
    const host = storageGet(HOST_KEY);
    if (host) connectRemoteHost(host);
  });
  setInterval(() => {
    if (storageGet(TOKEN_KEY) && dashboardVisible()) onlineRefreshHosts();
  }, HOSTS_REFRESH_MS);
});
