// The unit's settings pages. Each page reads its settings with a /get_* route and
// saves only the fields the user changed with the matching /set_* route, so that an
// untouched field never counts as a change (a bitrate edit stays a live change) and
// secrets, which the unit shows as a mask, are kept unless a new one is typed (an
// emptied field clears them). The status page polls the status document.
'use strict';

const zh = document.documentElement.lang === 'zh';
const T = (en, cn) => (zh ? cn : en);

// Fields that the unit shows but no setter takes.
const READ_ONLY = new Set([
  'input', 'output', 'venc_enable', 'venc_codec_supported', 'venc_framerate', 'http_private_enable',
  'http_private_uri', 'vi_cap_x', 'vi_cap_y', 'g4_dev_exist', 'wifi_dev_exist', 'g4_type', 'g4_band',
  'wifi_ap_mode_ip', 'html_password', 'no_record_no_sig', 'i_qp', 'p_qp', 'vpss_cvbs_strength',
]);
const SECRETS = new Set(['wifi_hostap_psk', 'wifi_psk', 'g4_password', 'gb28181_user_pwd', 'srt_key']);

// Setter parameter names that differ from the names the getters show.
const PARAM_NAMES = {
  vi_rotate: 'rotate', vi_flip_mirror: 'flip_mirror', vi_crop_enable: 'crop_enable', vi_crop_x: 'crop_x',
  vi_crop_y: 'crop_y', vi_crop_width: 'crop_width', vi_crop_height: 'crop_height',
  aenc_samplerate_same_as_input: 'samplerate_same_as_input', venc_prefer_framerate: 'venc_framerate',
  venc_max_qp: 'max_qp', venc_min_qp: 'min_qp',
};
// What /set_input takes; the input page's other fields belong to the group part of /set_output.
const CAPTURE_PARAMS = new Set([
  'ai_samplerate', 'vi_cap_width', 'vi_cap_height', 'vi_cap_framerate', 'vi_cap_interlaced', 'rotate',
  'flip_mirror', 'crop_enable', 'crop_x', 'crop_y', 'crop_width', 'crop_height',
]);

const $ = (sel, root = document) => root.querySelector(sel);

function element(tag, attrs = {}, children = []) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'text') e.textContent = v;
    else e.setAttribute(k, v);
  }
  for (const c of children) e.appendChild(c);
  return e;
}

function showStatus(text) {
  const status = $('#status');
  status.textContent = text;
  status.className = /failed/.test(text) ? 'failed' : '';
}

async function getXml(path, params = {}) {
  const query = new URLSearchParams(params).toString();
  const reply = await fetch(path + (query ? '?' + query : ''), { credentials: 'same-origin', cache: 'no-store' });
  if (!reply.ok) throw new Error(path + ': ' + reply.status);
  const doc = new DOMParser().parseFromString(await reply.text(), 'text/xml');
  return doc.documentElement;
}

async function post(path, pairs) {
  const reply = await fetch(path, {
    method: 'POST',
    credentials: 'same-origin',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams(pairs).toString(),
  });
  return reply.ok ? (await reply.text()).trim() : 'failed: ' + reply.status;
}

// A fieldset with one input per leaf element of the XML node.
function fieldSet(legend, node, pageReadOnly = new Set()) {
  const fields = element('div', { class: 'fields' });
  for (const child of node.children) {
    if (child.children.length) continue; // nested records get their own fieldset
    const tag = child.tagName;
    const value = child.textContent;
    const input = element('input', { name: tag, value });
    input.dataset.original = value;
    if (READ_ONLY.has(tag) || pageReadOnly.has(tag) || tag.startsWith('tty_cmd')) input.disabled = true;
    if (SECRETS.has(tag)) {
      input.type = 'password';
      input.placeholder = T('not set', '未设置');
      input.autocomplete = 'new-password';
    }
    fields.appendChild(element('label', {}, [element('span', { text: tag.replace(/_/g, ' ') }), input]));
  }
  return element('fieldset', {}, [element('legend', { text: legend }), fields]);
}

// The [parameter, value] pairs of the fields that changed.
function changedPairs(root) {
  const pairs = [];
  for (const input of root.querySelectorAll('input[name]')) {
    if (input.disabled || input.value === input.dataset.original) continue;
    pairs.push([PARAM_NAMES[input.name] || input.name, input.value]);
  }
  // The audio codec and bitrate are only taken together.
  const names = pairs.map((p) => p[0]);
  for (const [a, b] of [['aenc_codec', 'aenc_bitrate'], ['aenc_bitrate', 'aenc_codec']]) {
    const other = $(`input[name=${b}]`, root);
    if (names.includes(a) && !names.includes(b) && other) pairs.push([b, other.value]);
  }
  return pairs;
}

function selectors(names, onChange) {
  const box = element('div', { class: 'selectors' });
  for (const [name, label] of names) {
    const select = element('select', { name });
    for (let i = 0; i < 4; ++i) select.appendChild(element('option', { value: String(i), text: String(i + 1) }));
    select.addEventListener('change', onChange);
    box.appendChild(element('label', {}, [element('span', { text: label }), select]));
  }
  return box;
}

const selected = (page, name) => $(`select[name=${name}]`, page).value;

function saveButton(action) {
  const button = element('button', { class: 'save', type: 'button', text: T('Save', '保存') });
  button.addEventListener('click', async () => {
    showStatus(T('saving...', '保存中...'));
    try {
      showStatus(await action());
    } catch (e) {
      showStatus('failed: ' + e.message);
    }
  });
  return button;
}

// Posts each non-empty request in turn; the first reply that is not "succeed" wins.
async function postAll(requests) {
  for (const [path, pairs, base] of requests) {
    if (!pairs.length) continue;
    const reply = await post(path, base.concat(pairs));
    if (reply !== 'succeed') return reply;
  }
  return 'succeed';
}

async function systemPage(page) {
  const root = await getXml('/get_sys');
  page.appendChild(fieldSet(T('Network and system', '网络与系统'), root));
  const records = [...root.querySelectorAll('wifi')];
  for (const record of records) {
    const set = fieldSet(T('Wi-Fi network ', 'Wi-Fi 网络 ') + record.getAttribute('id'), record);
    set.dataset.wifiIndex = record.getAttribute('id');
    page.appendChild(set);
  }
  const password = element('fieldset', {}, [
    element('legend', { text: T('Web password', '网页密码') }),
    element('div', { class: 'fields' }, [
      element('label', {}, [element('span', { text: T('old password', '旧密码') }),
        element('input', { type: 'password', id: 'old_password', autocomplete: 'current-password' })]),
      element('label', {}, [element('span', { text: T('new password', '新密码') }),
        element('input', { type: 'password', id: 'new_password', autocomplete: 'new-password' })]),
    ]),
  ]);
  page.appendChild(password);
  page.appendChild(saveButton(async () => {
    const main = changedPairs(page.querySelector('fieldset'));
    const requests = [['/set_sys', main, []]];
    for (const set of page.querySelectorAll('fieldset[data-wifi-index]')) {
      const pairs = changedPairs(set).filter((p) => p[0] !== 'wifi_essid');
      const essid = $('input[name=wifi_essid]', set);
      // A record is always sent with its name: a record without one would be deleted.
      if (pairs.length || essid.value !== essid.dataset.original)
        requests.push(['/set_sys', [['wifi_essid', essid.value]].concat(pairs), [['wifi_index', set.dataset.wifiIndex]]]);
    }
    const oldPassword = $('#old_password').value;
    const newPassword = $('#new_password').value;
    if (oldPassword || newPassword)
      requests.push(['/set_sys', [['old_password', oldPassword], ['html_password', newPassword]], []]);
    return postAll(requests);
  }));
}

async function inputPage(page) {
  const reload = () => render('input', { input: selected(page, 'input') });
  page.appendChild(selectors([['input', T('input', '输入')]], reload));
  const root = await getXml('/get_input', { input: currentSelection.input || 0 });
  $('select[name=input]', page).value = currentSelection.input || '0';
  page.appendChild(fieldSet(T('Input group', '输入组'), root));
  page.appendChild(saveButton(async () => {
    const input = selected(page, 'input');
    const pairs = changedPairs(page);
    return postAll([
      ['/set_input', pairs.filter((p) => CAPTURE_PARAMS.has(p[0])), [['input', input]]],
      ['/set_output', pairs.filter((p) => !CAPTURE_PARAMS.has(p[0])), [['input', input], ['output', '0']]],
    ]);
  }));
}

async function streamPage(page) {
  const reload = () => render('streams', { input: selected(page, 'input'), output: selected(page, 'output') });
  page.appendChild(selectors([['input', T('input', '输入')], ['output', T('stream', '码流')]], reload));
  const input = currentSelection.input || '0';
  const output = currentSelection.output || '0';
  const root = await getXml('/get_output', { input, output });
  $('select[name=input]', page).value = input;
  $('select[name=output]', page).value = output;
  // The capture size is shown for reference; the input page changes it.
  page.appendChild(fieldSet(T('Stream and outputs', '码流与输出'), root, new Set(['vi_cap_width', 'vi_cap_height'])));
  page.appendChild(saveButton(() =>
    postAll([['/set_output', changedPairs(page), [['input', input], ['output', output]]]])));
}

async function overlayPage(page) {
  const names = [['input', T('input', '输入')], ['enc_chn', T('stream', '码流')], ['osd_chn', T('overlay', '叠加')]];
  const reload = () => render('overlays', Object.fromEntries(names.map(([n]) => [n, selected(page, n)])));
  page.appendChild(selectors(names, reload));
  const params = Object.fromEntries(names.map(([n]) => [n, currentSelection[n] || '0']));
  const root = await getXml('/get_osd', params);
  for (const [n] of names) $(`select[name=${n}]`, page).value = params[n];
  page.appendChild(fieldSet(T('Overlay', '叠加'), root));
  page.appendChild(saveButton(() => postAll([['/set_osd', changedPairs(page), Object.entries(params)]])));
}

async function advancedPage(page) {
  const root = await getXml('/get_adv');
  page.appendChild(fieldSet(T('Advanced', '高级'), root));
  page.appendChild(saveButton(() => postAll([['/set_adv', changedPairs(page), []]])));
}

// The unit's status document, read again every two seconds while the page is shown.
const STATUS_FIELDS = ['version', 'runtime', 'systime', 'cpuusage', 'cpu_junction_temperature', 'memoryfree',
  'memorytotal', 'net_status', 'net_packet_sent', 'net_packet_dropped'];
let statusTimer = null;

function statusRows(pairs) {
  const table = element('table', { class: 'status' });
  for (const [name, value] of pairs) {
    table.appendChild(element('tr', {}, [element('th', { text: name }), element('td', { text: value })]));
  }
  return table;
}

function fillStatus(box, root) {
  const leaf = (node, tag) => { const e = node.querySelector(':scope > ' + tag); return e ? e.textContent : ''; };
  const parts = [element('fieldset', {}, [element('legend', { text: T('Unit', '设备') }),
    statusRows(STATUS_FIELDS.map((f) => [f, leaf(root, f)]))])];
  for (const group of ['disk', 'g4', 'wifi', 'user']) {
    const node = root.querySelector(':scope > ' + group);
    if (!node) continue;
    parts.push(element('fieldset', {}, [element('legend', { text: group }),
      statusRows([...node.children].map((c) => [c.tagName, c.textContent]))]));
  }
  for (const vi of root.querySelectorAll(':scope > vi')) {
    const rows = ['framerate', 'width', 'height', 'video_ok'].map((f) => [f, leaf(vi, f)]);
    for (const venc of vi.querySelectorAll(':scope > venc')) {
      if (leaf(venc, 'enable') !== '1') continue;
      const id = venc.getAttribute('id');
      rows.push([T('stream ', '码流 ') + id, `${leaf(venc, 'width')}x${leaf(venc, 'height')} ` +
        `${leaf(venc, 'framerate')} fps ${leaf(venc, 'bitrate')} kbit/s`]);
      for (const url of venc.children) if (/_url/.test(url.tagName)) rows.push([url.tagName, url.textContent]);
    }
    parts.push(element('fieldset', {}, [element('legend', { text: T('Input ', '输入 ') + vi.getAttribute('id') }),
      statusRows(rows)]));
  }
  box.replaceChildren(...parts);
  box.dataset.updated = String(Date.now());
}

function maintenanceButton(label, path, params, question) {
  const button = element('button', { type: 'button', text: label });
  button.addEventListener('click', async () => {
    if (question && !window.confirm(question)) return;
    const query = new URLSearchParams(typeof params === 'function' ? params() : params).toString();
    const reply = await fetch(path + (query ? '?' + query : ''), { credentials: 'same-origin', cache: 'no-store' });
    const text = reply.ok ? (await reply.text()).trim() : 'failed: ' + reply.status;
    showStatus(text === 'succeed' ? T(`${label}: done`, `${label}: 完成`) : `${label}: ${text}`);
  });
  return button;
}

// An upload in the form the unit takes (the file field "upgrade"), with a progress
// bar that follows the sending and then the unit's own writing (/up_progress).
function uploadForm() {
  const file = element('input', { type: 'file', name: 'upgrade' });
  const bar = element('progress', { max: '100', value: '0' });
  const button = element('button', { type: 'button', text: T('Upload', '上传') });
  button.addEventListener('click', () => {
    if (!file.files.length) return;
    const id = String(Date.now());
    const form = new FormData();
    form.append('upgrade', file.files[0]);
    const request = new XMLHttpRequest();
    request.open('POST', '/upload?id=' + id);
    request.upload.onprogress = (e) => { if (e.lengthComputable) bar.value = (e.loaded * 50) / e.total; };
    request.onloadend = async () => {
      for (let i = 0; i < 600; i++) {
        const reply = await fetch('/up_progress?id=' + id, { credentials: 'same-origin', cache: 'no-store' });
        const p = parseFloat(await reply.text());
        if (p < 0) { showStatus(T('upload failed', '上传失败')); bar.value = 0; return; }
        if (p >= 1) { bar.value = 100; showStatus(T('upload done', '上传完成')); return; }
        bar.value = Math.max(bar.value, p * 100);
        await new Promise((r) => setTimeout(r, 300));
      }
    };
    showStatus(T('uploading...', '上传中...'));
    request.send(form);
  });
  return element('fieldset', { class: 'upload' }, [element('legend', { text: T('Upload', '上传') }), file, button, bar]);
}

async function statusPage(page) {
  const box = element('div', { id: 'status-report' });
  const actions = element('fieldset', { class: 'actions' }, [element('legend', { text: T('Maintenance', '维护') }),
    maintenanceButton(T('Reboot', '重启'), '/reboot', {}, T('Reboot the unit?', '重启设备?')),
    maintenanceButton(T('Reset', '恢复出厂'), '/reset', {}, T('Restore the factory settings?', '恢复出厂设置?')),
    maintenanceButton(T('Set time', '校时'), '/set_time', () => ({ sync_time: Math.floor(Date.now() / 1000) }))]);
  page.append(actions, uploadForm(), box);
  const poll = async () => {
    if (page.dataset.page !== 'status' || !box.isConnected) return;
    try {
      fillStatus(box, await getXml('/get_status'));
    } catch (e) {
      showStatus('failed: ' + e.message);
    }
    statusTimer = setTimeout(poll, 2000);
  };
  clearTimeout(statusTimer);
  await poll();
}

const PAGES = [
  ['status', T('Status', '状态'), statusPage],
  ['system', T('System', '系统'), systemPage],
  ['input', T('Input', '输入'), inputPage],
  ['streams', T('Streams and outputs', '码流与输出'), streamPage],
  ['overlays', T('Overlays', '叠加'), overlayPage],
  ['advanced', T('Advanced', '高级'), advancedPage],
];

let currentSelection = {};

async function render(id, selection = {}) {
  currentSelection = selection;
  const entry = PAGES.find((p) => p[0] === id) || PAGES[0];
  for (const b of document.querySelectorAll('#tabs button')) b.classList.toggle('active', b.dataset.page === entry[0]);
  const page = $('#page');
  page.replaceChildren();
  page.dataset.page = entry[0];
  page.dataset.ready = '';
  showStatus('');
  try {
    await entry[2](page);
    page.dataset.ready = 'yes';
  } catch (e) {
    showStatus('failed: ' + e.message);
  }
}

for (const [id, title] of PAGES) {
  const button = element('button', { type: 'button', text: title });
  button.dataset.page = id;
  button.addEventListener('click', () => {
    history.replaceState(null, '', '#' + id);
    render(id);
  });
  $('#tabs').appendChild(button);
}
render(location.hash.slice(1));
