// The unit's settings pages. Each page reads its settings with a /get_* route and
// saves only the fields the user changed with the matching /set_* route, so that an
// untouched field never counts as a change (a bitrate edit stays a live change) and
// secrets, which the unit shows as a mask, are kept unless a new one is typed (an
// emptied field clears them). After a save the page is read again, so that it shows
// what the unit stored, and each line of the unit's reply is shown beside the field
// or button it is about. The status page polls the status document. Every value from
// the unit reaches the page as text (textContent, attribute values), never as markup.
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

// The page's own status line sits in the header, where it stays in sight.
function showStatus(text) {
  const status = $('#status');
  if (status.parentElement !== $('header')) $('header').appendChild(status);
  status.textContent = text;
  status.className = /failed/.test(text) ? 'failed' : '';
}

// A message shown next to the control or button it is about; kind is '', 'ok',
// 'notice' (stored, but not as given or not yet in use), 'failed' or 'busy'. An empty
// text removes it.
function showMessage(box, text, kind = '') {
  box.textContent = text;
  for (const k of ['ok', 'notice', 'failed', 'busy']) box.classList.toggle(k, k === kind);
  box.hidden = !text;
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

// The key table (name -> {next_start}), from the one copy that keys.js fetched; empty
// where the unit has none. keys.js runs after this script: until the document is
// parsed its table may not exist yet.
async function keysOf() {
  if (!window.unitKeysLoaded && document.readyState === 'loading')
    await new Promise((parsed) => document.addEventListener('DOMContentLoaded', parsed, { once: true }));
  const keys = window.unitKeysLoaded ? await window.unitKeysLoaded : new Map();
  const table = {};
  for (const [name, key] of keys) table[name] = { next_start: key.nextStart };
  return table;
}

// Plain labels and units of the fields: tag -> [English, Chinese, unit].
const LABELS = {
  ip: ['IP address', 'IP 地址'], netmask: ['Netmask', '子网掩码'], gateway: ['Gateway', '网关'], mac: ['MAC address', 'MAC 地址'],
  dhcp_enable: ['DHCP', 'DHCP'], additional_enable: ['Second address', '第二地址'],
  additional_ip: ['Second IP address', '第二 IP 地址'], additional_mask: ['Second netmask', '第二子网掩码'],
  g4_dev_exist: ['Modem present', '有 4G 模块'], g4_enable: ['Modem', '4G'], g4_apn: ['APN', 'APN'],
  g4_type: ['Modem type', '模块类型'], g4_username: ['APN user', 'APN 用户'], g4_password: ['APN password', 'APN 密码'],
  g4_auth_type: ['APN authentication', 'APN 认证'], g4_band: ['Bands', '频段'], g4_simcard_id: ['SIM slot', 'SIM 卡槽'],
  wifi_dev_exist: ['Wi-Fi present', '有 Wi-Fi'], wifi_enable: ['Wi-Fi', 'Wi-Fi'], wifi_ap_mode: ['Wi-Fi mode', 'Wi-Fi 模式'],
  wifi_ap_mode_ip: ['Access point address', '热点地址'], wifi_hostap_hw_mode: ['Access point radio mode', '热点无线模式'],
  wifi_hostap_essid: ['Access point name', '热点名称'], wifi_hostap_psk: ['Access point passphrase', '热点密码'],
  wifi_hostap_channel: ['Access point channel', '热点信道'], wifi_essid: ['Network name', '网络名称'],
  wifi_bssid: ['BSSID', 'BSSID'], wifi_psk: ['Passphrase', '密码'], wifi_ip: ['IP address', 'IP 地址'],
  wifi_netmask: ['Netmask', '子网掩码'], wifi_gateway: ['Gateway', '网关'], wifi_dhcp_enable: ['DHCP', 'DHCP'],
  dns0: ['DNS server 1', 'DNS 服务器 1'], dns1: ['DNS server 2', 'DNS 服务器 2'], http_port: ['Second web port', '第二网页端口'],
  rtsp_port: ['Second RTSP port', '第二 RTSP 端口'], rtsp_g711: ['RTSP audio as G.711', 'RTSP 音频用 G.711'],
  rtsp_g711_8k: ['G.711 at 8 kHz', 'G.711 8 kHz'], rtsp_g711_mu: ['G.711 law', 'G.711 律'],
  audio_left_right: ['G.711 channel', 'G.711 声道'], pte_g711: ['Private stream audio as G.711', '私有流音频用 G.711'],
  ts_over_rtsp: ['MPEG-TS over RTSP', 'RTSP 传 MPEG-TS'], rtp_multicast: ['Multicast transport', '组播传输'],
  udp_ttl: ['UDP time-to-live', 'UDP TTL'], udp_sock_buf_size: ['UDP send buffer', 'UDP 发送缓冲', 'bytes'],
  rtsp_udp_sock_buf_size: ['RTSP UDP buffer', 'RTSP UDP 缓冲', 'bytes'], edid_index: ['HDMI EDID', 'HDMI EDID'],
  mtu_size: ['MTU', 'MTU', 'bytes'], kick_all: ['Close connections each turn', '每轮关闭连接'],
  color_gamut: ['Colour gamut', '色域'], sdr_hdr: ['SDR/HDR', 'SDR/HDR'], pc_tv: ['Video range', '视频范围'],
  html_password: ['Web password', '网页密码'], hostname: ['Host name', '主机名'], language: ['Language', '语言'],
  input: ['Input', '输入'], output: ['Stream', '码流'],
  ai_samplerate: ['Audio input sample rate', '音频输入采样率', 'Hz'], aenc_samplerate: ['Audio encoder sample rate', '音频编码采样率', 'Hz'],
  aenc_samplerate_same_as_input: ['Encode at the input rate', '采样率同输入'], aenc_bitrate: ['Audio bitrate', '音频码率', 'bit/s'],
  aenc_codec: ['Audio codec', '音频编码'], aenc_input: ['Audio source', '音频来源'], analog_vol: ['Analog gain', '模拟增益'],
  digital_vol: ['Digital gain', '数字增益'], denoise_enable: ['Noise reduction', '降噪'], denoise_db: ['Noise reduction level', '降噪级别', 'dB'],
  vi_cap_x: ['Capture left', '采集左边', 'px'], vi_cap_y: ['Capture top', '采集上边', 'px'],
  vi_cap_width: ['Capture width', '采集宽度', 'px'], vi_cap_height: ['Capture height', '采集高度', 'px'],
  vi_cap_framerate: ['Capture frame rate', '采集帧率', 'fps'], vi_cap_interlaced: ['Interlaced input', '隔行输入'],
  vi_rotate: ['Rotation', '旋转'], vi_flip_mirror: ['Flip and mirror', '翻转镜像'], vi_crop_enable: ['Crop', '裁剪'],
  vi_crop_x: ['Crop left', '裁剪左边', 'px'], vi_crop_y: ['Crop top', '裁剪上边', 'px'],
  vi_crop_width: ['Crop width', '裁剪宽度', 'px'], vi_crop_height: ['Crop height', '裁剪高度', 'px'],
  gb28181_enable: ['GB28181', 'GB28181'], gb28181_local_port: ['GB28181 local port', 'GB28181 本地端口'],
  gb28181_server_id: ['SIP server id', 'SIP 服务器编号'], gb28181_server_field: ['SIP domain', 'SIP 域'],
  gb28181_server_addr: ['SIP server address', 'SIP 服务器地址'], gb28181_server_port: ['SIP server port', 'SIP 服务器端口'],
  gb28181_user_id: ['Device id', '设备编号'], gb28181_user_pwd: ['Device password', '设备密码'],
  gb28181_alive_time: ['Registration lifetime', '注册有效期', 's'], gb28181_heartbeat_time: ['Keep-alive period', '心跳周期', 's'],
  gb28181_hbt_max_count: ['Missed keep-alives allowed', '心跳超时次数'], gb28181_stream_id: ['GB28181 stream', 'GB28181 码流'],
  gb28181_video_session: ['Video channel id', '视频通道编号'],
  venc_enable: ['Stream on', '码流开启'], venc_codec: ['Video codec', '视频编码'], venc_codec_supported: ['Supported codecs', '支持的编码'],
  venc_gop: ['GOP length', 'GOP 长度', 'frames'], venc_width_height_same_as_input: ['Size as input', '尺寸同输入'],
  venc_width: ['Width', '宽度', 'px'], venc_height: ['Height', '高度', 'px'], venc_prefer_framerate: ['Frame rate asked for', '设定帧率', 'fps'],
  venc_framerate: ['Frame rate', '帧率', 'fps'], venc_profile: ['Profile', '档次'], venc_max_qp: ['Highest QP', '最大 QP'],
  venc_min_qp: ['Lowest QP', '最小 QP'], venc_rc_mode: ['Rate control', '码率控制'], venc_bitrate: ['Video bitrate', '视频码率', 'kbit/s'],
  ts_muxrate: ['MPEG-TS mux rate', 'MPEG-TS 复用码率', 'kbit/s'], ts_transport_stream_id: ['Transport stream id', '传输流编号'],
  ts_original_network_id: ['Original network id', '原始网络编号'], ts_pmt_start_pid: ['PMT PID', 'PMT PID'],
  ts_start_pid: ['First stream PID', '首个流 PID'], ts_tables_version: ['Table version', '表版本'],
  ts_tdt_enable: ['Time and date table', '时间日期表'], ts_rc_mode: ['MPEG-TS rate mode', 'MPEG-TS 码率模式'],
  ts_service_id: ['Service id', '服务编号'], ts_system_b: ['MPEG-TS system B', 'MPEG-TS 系统 B'],
  ts_service_name: ['Service name', '服务名称'], ts_service_provider: ['Service provider', '服务提供者'],
  srt_latency: ['SRT latency', 'SRT 延时', 'ms'], srt_max_bandwidth: ['SRT bandwidth limit', 'SRT 带宽限制'],
  ts_video_pid: ['Video PID', '视频 PID'], ts_audio_pid: ['Audio PID', '音频 PID'],
  http_private_enable: ['Private stream', '私有流'], http_private_uri: ['Private stream path', '私有流路径'],
  http_ts_enable: ['HTTP-TS', 'HTTP-TS'], http_ts_uri: ['HTTP-TS path', 'HTTP-TS 路径'],
  http_jpg_enable: ['JPEG snapshot', 'JPEG 快照'], http_jpg_uri: ['Snapshot path', '快照路径'],
  http_mjpg_enable: ['MJPEG', 'MJPEG'], http_mjpg_uri: ['MJPEG path', 'MJPEG 路径'], http_hls_enable: ['HLS', 'HLS'],
  http_hls_uri: ['HLS playlist path', 'HLS 播放列表路径'], http_flv_enable: ['HTTP-FLV', 'HTTP-FLV'], http_flv_uri: ['HTTP-FLV path', 'HTTP-FLV 路径'],
  rtsp_enable: ['RTSP', 'RTSP'], rtsp_uri: ['RTSP path', 'RTSP 路径'], rtsp_multicast_ip: ['RTSP multicast group', 'RTSP 组播地址'],
  rtsp_multicast_port: ['RTSP multicast port', 'RTSP 组播端口'], rtmp_enable: ['RTMP', 'RTMP'], rtmp_uri: ['RTMP path', 'RTMP 路径'],
  rtmp_publish_enable: ['RTMP/RTSP push', 'RTMP/RTSP 推流'], rtmp_publish_uri: ['Push URL', '推流地址'],
  multicast_enable: ['UDP/RTP multicast', 'UDP/RTP 组播'], multicast_ip: ['Multicast address', '组播地址'],
  multicast_port: ['Multicast port', '组播端口'], unicast_enable: ['Unicast', '单播'], unicast_ip: ['Unicast address', '单播地址'],
  unicast_port: ['Unicast port', '单播端口'], srt_enable: ['SRT listener', 'SRT 监听'], srt_port: ['SRT port', 'SRT 端口'],
  srt_publish_enable: ['SRT caller', 'SRT 推流'], srt_publish_uri: ['SRT caller URL', 'SRT 推流地址'], srt_key: ['SRT passphrase', 'SRT 密码'],
  srt_key_enable: ['SRT encryption', 'SRT 加密'], hls_publish_enable: ['HLS upload', 'HLS 上传'], hls_publish_uri: ['HLS upload URL', 'HLS 上传地址'],
  http_hls_fmp4_enable: ['fMP4 HLS', 'fMP4 HLS'], http_hls_fmp4_uri: ['fMP4 HLS playlist path', 'fMP4 HLS 路径'],
  http_fmp4_enable: ['fMP4 stream', 'fMP4 流'], http_fmp4_uri: ['fMP4 path', 'fMP4 路径'], sap_name: ['SAP session name', 'SAP 会话名'],
  enable: ['Overlay on', '叠加开启'], type: ['Overlay type', '叠加类型'], x: ['Left', '左边', 'px'], y: ['Top', '上边', 'px'],
  alpha: ['Opacity', '透明度'], font_size: ['Font size', '字号', 'px'], color: ['Text colour', '文字颜色'],
  bcolor: ['Background colour', '背景颜色'], txt: ['Text', '文字'], bmp: ['Picture file', '图片文件'],
  interlaced_only_bottom: ['Bottom field only', '只用底场'], field_to_frame: ['Keep field rate', '保持场率'],
  ts_muxer: ['MPEG-TS muxer', 'MPEG-TS 复用器'], ts_once: ['TS packets per datagram', '每报文 TS 包数'],
  httpts_password_enable: ['Password on live streams', '直播流需密码'], onvif_password_enable: ['Password on ONVIF', 'ONVIF 需密码'],
  http_no_auth: ['Web API without password', '网页接口免密码'], telnetd_enable: ['Telnet', 'Telnet'], onvif_enable: ['ONVIF', 'ONVIF'],
  rtsp_default_stream: ['Default RTSP stream', '默认 RTSP 码流'], g4_dns_order: ['Modem DNS order', '4G DNS 顺序'],
  route_order: ['Default route', '默认路由'], ntp_server: ['NTP server', 'NTP 服务器'], ntp_enable: ['NTP', 'NTP'],
  time_zone: ['Time zone', '时区', 'h from UTC'], hls_buffer_number: ['HLS segments kept', 'HLS 保留分片数'],
  hls_splitter_time: ['HLS segment length', 'HLS 分片时长', 's'], vmix_compatible: ['vMix compatible', 'vMix 兼容'],
  audio_only: ['Audio only', '仅音频'], video_only: ['Video only', '仅视频'], av_sync_strategy: ['Audio time stamps', '音频时间戳'],
  vo_intf_sync: ['Video output timing', '视频输出时序'], hdmi_output_enable: ['HDMI output', 'HDMI 输出'],
  analog_audio_output_enable: ['Analog audio output', '模拟音频输出'], sap_enable: ['SAP announcements', 'SAP 通告'],
  no_sig_type: ['No-signal picture', '无信号画面'], no_sig_color1: ['No-signal colour 1', '无信号颜色 1'],
  no_sig_color2: ['No-signal colour 2', '无信号颜色 2'], sar_present: ['Sample aspect ratio', '像素宽高比'],
  sar_width: ['Aspect width', '宽高比宽'], sar_height: ['Aspect height', '宽高比高'],
  auto_super_frame_reencode: ['Re-encode oversized frames', '超大帧重编码'], slice_split_enable: ['Slice splitting', '分片编码'],
  slice_split_size: ['Slice size', '分片大小', 'bytes'], file_split_time: ['Recording file length', '录像文件时长', 's'],
  file_record_type: ['Recording type', '录像格式'], no_record_no_sig: ['No recording without signal', '无信号不录像'],
  min_qp: ['Lowest QP', '最小 QP'], max_qp: ['Highest QP', '最大 QP'], i_qp: ['I-frame QP', 'I 帧 QP'], p_qp: ['P-frame QP', 'P 帧 QP'],
  schedule_restart_enable: ['Daily reboot', '每日重启'], schedule_restart_time: ['Daily reboot at', '每日重启时间', 'min after midnight'],
  net_packet_drop_threshold: ['Send queue limit', '发送队列上限', 'packets'], remserial_server_mode: ['Serial over IP', '串口转网络'],
  remserial_baudrate: ['Serial speed', '串口波特率', 'bit/s'], remserial_tcp_port: ['Serial TCP port', '串口 TCP 端口'],
  remserial_remote_server: ['Serial peer', '串口对端'], frp_enable: ['Reverse tunnel', '反向隧道'], frp_server_addr: ['Tunnel server', '隧道服务器'],
  frp_server_port: ['Tunnel server port', '隧道服务器端口'], frp_remote_port: ['Tunnel remote port', '隧道远端端口'],
  udp_private_package_size: ['Private packet size', '私有包大小', 'bytes'], audio_cache: ['Audio cache', '音频缓存'],
};

// Settings with a fixed set of values: tag -> [[value, English, Chinese], ...].
// Inputs, streams and overlays are counted from 1 on every page; the unit counts from 0.
const numbered = (en, cn, n) => [...Array(n).keys()].map((i) => [String(i), `${en} ${i + 1}`, `${cn} ${i + 1}`]);
const OFF_ON = [['0', 'Off', '关'], ['1', 'On', '开']];
const CHOICES = {
  venc_codec: [['96', 'H.264', 'H.264'], ['265', 'H.265', 'H.265'], ['1002', 'MJPEG', 'MJPEG'], ['26', 'JPEG', 'JPEG']],
  venc_profile: [['0', 'Baseline', 'Baseline'], ['1', 'Main', 'Main'], ['2', 'High', 'High']],
  color_gamut: [['0', 'BT.601', 'BT.601'], ['1', 'BT.709', 'BT.709'], ['2', 'BT.2020', 'BT.2020']],
  pc_tv: [['0', 'Full range (PC)', '全范围 (PC)'], ['1', 'Limited range (TV)', '有限范围 (TV)']],
  type: [['0', 'Text', '文字'], ['10', 'Scrolling text', '滚动文字'], ['11', 'Date and time', '日期时间'],
    ['1', 'Picture (bitmap)', '图片 (位图)']],
  aenc_codec: [['0', 'AAC-LC', 'AAC-LC'], ['1', 'HE-AAC', 'HE-AAC'], ['2', 'HE-AAC v2', 'HE-AAC v2'], ['4', 'MP3', 'MP3'],
    ['6', 'MP2', 'MP2'], ['7', 'AC-3', 'AC-3'], ['10', 'Opus', 'Opus']],
  venc_rc_mode: [['0', 'Constant bitrate (CBR)', '固定码率 (CBR)'], ['1', 'Variable bitrate (VBR)', '可变码率 (VBR)'],
    ['4', 'Fixed QP', '固定 QP']],
  file_record_type: [['0', 'MPEG-TS', 'MPEG-TS'], ['9', 'Fragmented MP4', '分片 MP4']],
  language: [['chinese', 'Chinese', '中文'], ['english', 'English', 'English']],
  rtp_multicast: [['0', 'MPEG-TS over UDP', 'UDP 传 MPEG-TS'], ['1', 'MPEG-TS over RTP', 'RTP 传 MPEG-TS'],
    ['3', 'Private packets', '私有包']],
  wifi_ap_mode: [['0', 'Station', '客户端'], ['1', 'Access point', '热点']],
  rtsp_g711_mu: [['0', 'A-law', 'A 律'], ['1', 'mu-law', 'μ 律']],
  no_sig_type: [['0', 'None', '无'], ['1', 'Stored picture', '存储的图片'], ['2', 'Plain colours', '纯色']],
  remserial_server_mode: [['-1', 'Off', '关'], ['1', 'Server', '服务器'], ['0', 'Client', '客户端']],
  route_order: [['0', 'Wired', '有线'], ['1', 'Wi-Fi, then wired', 'Wi-Fi, 有线'], ['2', 'Modem, Wi-Fi, wired', '4G, Wi-Fi, 有线']],
  input: numbered('Input', '输入', 4),
  output: numbered('Stream', '码流', 4),
  gb28181_stream_id: numbered('Stream', '码流', 4),
  rtsp_default_stream: [['-1', 'None', '无']].concat([...Array(16).keys()].map((i) =>
    [String(i), `Input ${(i >> 2) + 1} stream ${(i & 3) + 1}`, `输入 ${(i >> 2) + 1} 码流 ${(i & 3) + 1}`])),
};
const SWITCHES = new Set(['aenc_samplerate_same_as_input', 'vi_cap_interlaced', 'venc_width_height_same_as_input',
  'rtsp_g711', 'rtsp_g711_8k', 'pte_g711', 'ts_over_rtsp', 'kick_all', 'http_no_auth', 'vmix_compatible', 'audio_only',
  'video_only', 'sar_present', 'auto_super_frame_reencode', 'field_to_frame', 'no_record_no_sig', 'g4_dev_exist',
  'wifi_dev_exist']);
const choicesOf = (tag) => CHOICES[tag] || (SWITCHES.has(tag) || /(^|_)enable$/.test(tag) ? OFF_ON : null);
// Fields whose values (addresses, ids, URLs, texts) need a whole row.
const isLong = (tag, value) => /uri|url|server|session|essid|bssid|apn|txt|bmp|hostname/.test(tag) ||
  value.length > 16;
// Colours stored as 0xRRGGBB integers: edited with a colour picker, sent as the integer.
const COLOURS = new Set(['color', 'bcolor', 'no_sig_color1', 'no_sig_color2']);
const toHex = (n) => '#' + ((Number(n) >>> 0) & 0xffffff).toString(16).padStart(6, '0');

// The choices a stream's codec may take: those the unit encodes (venc_codec_supported,
// by name), and the stored one marked when it is not among them.
function codecChoices(node, value) {
  const supported = node ? leafText(node, 'venc_codec_supported') : '';
  if (!supported) return CHOICES.venc_codec;
  const names = supported.split(',').map((n) => n.trim());
  const offered = CHOICES.venc_codec.filter(([, en]) => names.includes(en));
  const stored = CHOICES.venc_codec.find(([v]) => v === value);
  if (stored && !offered.includes(stored))
    offered.push([stored[0], stored[1] + ' (not supported)', stored[2] + ' (不支持)']);
  return offered;
}
const leafText = (node, tag) => { const e = node.querySelector(':scope > ' + tag); return e ? e.textContent : ''; };

// One labelled control: a select where the setting has a fixed set of values (a value
// outside the set is kept as its own choice, so nothing changes unless the user picks),
// otherwise an input.
function field(tag, value, node) {
  const choices = tag === 'venc_codec' ? codecChoices(node, value) : choicesOf(tag);
  let control;
  let picker = null;
  if (choices) {
    control = element('select', { name: tag });
    for (const [v, en, cn] of choices) control.appendChild(element('option', { value: v, text: T(en, cn) }));
    if (!choices.some(([v]) => v === value)) {
      // A value outside the set: an overlay of another type number shows a picture.
      const text = tag === 'type' ? T('Picture (bitmap)', '图片 (位图)') : value;
      control.appendChild(element('option', { value, text }));
    }
    control.value = value;
  } else if (COLOURS.has(tag) && /^\d+$/.test(value)) {
    // The picker shows the colour; the hidden field beside it holds the integer sent.
    control = element('input', { name: tag, value, type: 'hidden' });
    picker = element('input', { type: 'color', value: toHex(value), 'aria-label': tag });
    picker.addEventListener('input', () => { control.value = String(parseInt(picker.value.slice(1), 16)); });
  } else {
    control = element('input', { name: tag, value });
  }
  control.dataset.original = value;
  const [en, cn, unit] = LABELS[tag] || [tag.replace(/_/g, ' '), tag.replace(/_/g, ' ')];
  const children = [element('span', { class: 'name', text: T(en, cn) }), picker || control];
  if (picker) children.push(control);
  if (unit) children.push(element('span', { class: 'unit', text: unit }));
  const label = element('label', { title: tag }, children);
  const message = element('span', { class: 'message', role: 'status' });
  message.hidden = true;
  const box = element('div', { class: 'field', 'data-field': tag }, [label, message]);
  if (!choices && !picker && isLong(tag, value)) box.classList.add('long');
  return [box, control, picker];
}

// A fieldset with one labelled control per leaf element of the XML node.
function fieldSet(legend, node, pageReadOnly = new Set()) {
  const fields = element('div', { class: 'fields' });
  for (const child of node.children) {
    if (child.children.length) continue; // nested records get their own fieldset
    const tag = child.tagName;
    const [label, control, picker] = field(tag, child.textContent, node);
    if (READ_ONLY.has(tag) || pageReadOnly.has(tag) || tag.startsWith('tty_cmd')) {
      control.disabled = true;
      if (picker) picker.disabled = true;
    }
    if (SECRETS.has(tag)) {
      control.type = 'password';
      control.placeholder = T('unchanged', '不变');
      control.autocomplete = 'new-password';
    }
    fields.appendChild(label);
  }
  return element('fieldset', {}, [element('legend', { text: legend }), fields]);
}

// The [parameter, value] pairs of the fields that changed.
function changedPairs(root) {
  const pairs = [];
  for (const input of root.querySelectorAll('[name][data-original]')) {
    if (input.disabled || input.value === input.dataset.original) continue;
    pairs.push([PARAM_NAMES[input.name] || input.name, input.value]);
  }
  // The audio codec and bitrate are only taken together.
  const names = pairs.map((p) => p[0]);
  for (const [a, b] of [['aenc_codec', 'aenc_bitrate'], ['aenc_bitrate', 'aenc_codec']]) {
    const other = $(`[name=${b}][data-original]`, root);
    if (names.includes(a) && !names.includes(b) && other) pairs.push([b, other.value]);
  }
  return pairs;
}

function selectors(names, onChange) {
  const box = element('div', { class: 'selectors' });
  for (const [name, label] of names) {
    const select = element('select', { name });
    for (let i = 0; i < 4; ++i) select.appendChild(element('option', { value: String(i), text: `${label} ${i + 1}` }));
    select.addEventListener('change', onChange);
    box.appendChild(element('label', {}, [element('span', { text: label }), select]));
  }
  return box;
}

const selected = (page, name) => $(`.selectors select[name=${name}]`, page).value;

// Setter parameter name -> the field that shows it.
const FIELD_NAMES = Object.fromEntries(Object.entries(PARAM_NAMES).map(([f, p]) => [p, f]));

// What a setter's reply says: the first line is "succeed" or "failed" (an older unit
// may say "failed: NAME why"); each further line "KEY: refused: WHY", "KEY: stored
// VALUE" (brought into shape: a notice, not "saved as given"; for a key that was not
// sent, the change of another key changed it too) or "KEY: stored[ VALUE], applies at
// the next start" is about one key. Notes go to fields, the rest to the save button.
function readReply(text, scope, outcome, sent = []) {
  const lines = text.split(/\r?\n/).filter((l) => l !== '');
  const first = lines.length ? lines[0] : '';
  const ok = first === 'succeed';
  if (!ok) {
    outcome.ok = false;
    if (!outcome.first) outcome.first = first;
  }
  let said = false;
  const old = /^failed: ([A-Za-z0-9_]+) (.+)$/.exec(first);
  if (old) {
    outcome.notes.push({ scope, key: old[1], text: old[2], kind: 'failed' });
    said = true;
  } else if (!ok && first !== 'failed') {
    outcome.general.push(first);
    said = true;
  }
  for (const line of lines.slice(1)) {
    const m = /^([A-Za-z0-9_.]+): (?:refused: (.*)|stored(?: (.*?))?(, applies at the next start)?)$/.exec(line);
    if (!m) { outcome.general.push(line); continue; }
    const next = m[4] ? T(', applies at the next start', ', 下次启动时生效') : '';
    if (m[2] !== undefined) {
      outcome.notes.push({ scope, key: m[1], text: T('not stored: ', '未保存: ') + m[2], kind: 'failed' });
      said = true;
    } else if (m[3] !== undefined && !sent.includes(m[1])) {
      outcome.notes.push({ scope, key: m[1], text: T('changed with the others: stored ', '随其他设置改变: 保存为 ') + m[3],
        kind: 'changed' });
    } else if (m[3] !== undefined) {
      outcome.notes.push({ scope, key: m[1], text: T('not as given: stored as ', '未按输入保存: 保存为 ') + m[3] + next,
        kind: 'notice' });
    } else {
      outcome.notes.push({ scope, key: m[1], text: T('stored', '已保存') + next, kind: 'next' });
    }
  }
  if (!ok && !said) outcome.general.push(first || T('failed', '失败'));
}

// The control that shows a setter key within the scope (a selector of the page, or
// the whole page).
function controlOf(page, scope, key) {
  const root = (scope && page.querySelector(scope)) || page;
  for (const name of [key, FIELD_NAMES[key]]) {
    if (!name) continue;
    const c = root.querySelector(`[name="${CSS.escape(name)}"][data-original]`);
    if (c) return c;
  }
  return null;
}

// Posts each non-empty request in turn ([path, pairs, base parameters, scope]); every
// request is sent even when an earlier one was refused in part.
async function postAll(requests) {
  const keys = await keysOf();
  const outcome = { ok: true, first: '', notes: [], general: [], sent: 0 };
  for (const [path, pairs, base, scope] of requests) {
    if (!pairs.length) continue;
    outcome.sent += 1;
    const reply = await post(path, base.concat(pairs));
    readReply(reply, scope || '', outcome, pairs.map((p) => p[0]));
    for (const [name] of pairs) {
      const key = keys[FIELD_NAMES[name] || name] || keys[name];
      if (key && key.next_start && !outcome.notes.some((n) => n.key === name))
        outcome.notes.push({ scope: scope || '', key: name, text: T('stored: applies at the next start',
          '已保存: 下次启动时生效'), kind: 'next' });
    }
  }
  return outcome;
}

// Shows a save's outcome on the page as it was read again.
function showOutcome(page, outcome) {
  const general = [...outcome.general];
  let firstRefused = null;
  for (const note of outcome.notes) {
    const control = controlOf(page, note.scope, note.key);
    const box = control && control.closest('.field');
    if (!box) { general.push(`${note.key}: ${note.text}`); continue; }
    showMessage($('.message', box), note.text, note.kind === 'failed' ? 'failed' : 'notice');
    box.classList.toggle('refused', note.kind === 'failed');
    if (note.kind === 'failed' && !firstRefused) firstRefused = box;
  }
  // A page that could not be read again has no button to show the summary beside.
  const message = $('.save-message', page) || element('span');
  const shaped = outcome.notes.some((n) => n.kind === 'notice');
  if (outcome.ok) {
    const text = !outcome.sent ? T('Nothing changed.', '没有修改。')
      : shaped ? T('Saved, but not all as given: see the marked fields.', '已保存, 但部分未按输入保存: 见标出的字段。')
        : T('Saved. The page shows what the unit stored.', '已保存。页面显示设备保存的值。');
    showMessage(message, [text].concat(general).join(' '), shaped ? 'notice' : 'ok');
    showStatus('succeed');
  } else {
    showMessage(message, [T('Not saved as given:', '未按输入保存:')].concat(general.length ? general :
      [T('see the marked fields.', '见标出的字段。')]).join(' '), 'failed');
    showStatus(outcome.first || 'failed');
  }
  if (firstRefused) firstRefused.scrollIntoView({ block: 'center' });
  else if (message.isConnected) message.scrollIntoView({ block: 'nearest' });
}

// The save button with its message beside it; a "restart now" button joins them on
// pages with fields that apply only at the next start. After the save the page is
// read again and the reply shown on it.
function saveButton(action) {
  const button = element('button', { class: 'save', type: 'button', text: T('Save', '保存') });
  const message = element('span', { class: 'message save-message', role: 'status' });
  message.hidden = true;
  const restart = restartNowButton();
  const bar = element('div', { class: 'save-bar' }, [button, restart, message]);
  button.addEventListener('click', async () => {
    showStatus(T('saving...', '保存中...'));
    showMessage(message, T('Saving...', '保存中...'), 'busy');
    button.disabled = true;
    let outcome;
    try {
      outcome = await action();
    } catch (e) {
      outcome = { ok: false, first: 'failed: ' + e.message, notes: [], general: ['failed: ' + e.message] };
    }
    const page = $('#page');
    await render(page.dataset.page, currentSelection);
    showOutcome($('#page'), outcome);
  });
  return bar;
}

// Shows "restart now" beside the save button once the page holds a field that
// applies only at the next start.
async function offerRestart(page) {
  const keys = await keysOf();
  const names = [...page.querySelectorAll('[name][data-original]')].map((c) => c.name);
  const button = $('.restart-now', page);
  if (button) button.hidden = !names.some((n) => keys[n] && keys[n].next_start);
}

async function systemPage(page) {
  const root = await getXml('/get_sys');
  page.appendChild(fieldSet(T('Network and system', '网络与系统'), root));
  page.lastChild.classList.add('main');
  const records = [...root.querySelectorAll('wifi')];
  for (const record of records) {
    const set = fieldSet(T('Wi-Fi network ', 'Wi-Fi 网络 ') + (Number(record.getAttribute('id')) + 1), record);
    set.dataset.wifiIndex = record.getAttribute('id');
    page.appendChild(set);
  }
  const password = element('fieldset', { class: 'password' }, [
    element('legend', { text: T('Web password', '网页密码') }),
    element('div', { class: 'fields' }, [
      element('div', { class: 'field' }, [element('label', {}, [element('span', { text: T('old password', '旧密码') }),
        element('input', { type: 'password', id: 'old_password', name: 'old_password', 'data-original': '',
          autocomplete: 'current-password' })]), element('span', { class: 'message', role: 'status', hidden: '' })]),
      element('div', { class: 'field' }, [element('label', {}, [element('span', { text: T('new password', '新密码') }),
        element('input', { type: 'password', id: 'new_password', name: 'html_password', 'data-original': '',
          autocomplete: 'new-password' })]), element('span', { class: 'message', role: 'status', hidden: '' })]),
    ]),
  ]);
  page.appendChild(password);
  page.appendChild(saveButton(async () => {
    const main = changedPairs(page.querySelector('fieldset'));
    const requests = [['/set_sys', main, [], 'fieldset.main']];
    for (const set of page.querySelectorAll('fieldset[data-wifi-index]')) {
      const pairs = changedPairs(set).filter((p) => p[0] !== 'wifi_essid');
      const essid = $('input[name=wifi_essid]', set);
      // A record is always sent with its name: a record without one would be deleted.
      if (pairs.length || essid.value !== essid.dataset.original)
        requests.push(['/set_sys', [['wifi_essid', essid.value]].concat(pairs), [['wifi_index', set.dataset.wifiIndex]],
          `fieldset[data-wifi-index="${set.dataset.wifiIndex}"]`]);
    }
    const oldPassword = $('#old_password').value;
    const newPassword = $('#new_password').value;
    if (oldPassword || newPassword)
      requests.push(['/set_sys', [['old_password', oldPassword], ['html_password', newPassword]], [], 'fieldset.password']);
    return postAll(requests);
  }));
}

async function inputPage(page) {
  const reload = () => render('input', { input: selected(page, 'input') });
  page.appendChild(selectors([['input', T('Input', '输入')]], reload));
  const root = await getXml('/get_input', { input: currentSelection.input || 0 });
  $('.selectors select[name=input]', page).value = currentSelection.input || '0';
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
  page.appendChild(selectors([['input', T('Input', '输入')], ['output', T('Stream', '码流')]], reload));
  const input = currentSelection.input || '0';
  const output = currentSelection.output || '0';
  const root = await getXml('/get_output', { input, output });
  $('.selectors select[name=input]', page).value = input;
  $('.selectors select[name=output]', page).value = output;
  // The capture size is shown for reference; the input page changes it.
  page.appendChild(fieldSet(T('Stream and outputs', '码流与输出'), root, new Set(['vi_cap_width', 'vi_cap_height'])));
  page.appendChild(saveButton(() =>
    postAll([['/set_output', changedPairs(page), [['input', input], ['output', output]]]])));
}

async function overlayPage(page) {
  const names = [['input', T('Input', '输入')], ['enc_chn', T('Stream', '码流')], ['osd_chn', T('Overlay', '叠加')]];
  const reload = () => render('overlays', Object.fromEntries(names.map(([n]) => [n, selected(page, n)])));
  page.appendChild(selectors(names, reload));
  const params = Object.fromEntries(names.map(([n]) => [n, currentSelection[n] || '0']));
  const root = await getXml('/get_osd', params);
  for (const [n] of names) $(`.selectors select[name=${n}]`, page).value = params[n];
  page.appendChild(fieldSet(T('Overlay', '叠加'), root));
  page.appendChild(saveButton(() => postAll([['/set_osd', changedPairs(page), Object.entries(params)]])));
}

async function advancedPage(page) {
  const root = await getXml('/get_adv');
  page.appendChild(fieldSet(T('Advanced', '高级'), root));
  page.appendChild(saveButton(() => postAll([['/set_adv', changedPairs(page), []]])));
}

// The unit's status document, read again every two seconds while the page is shown.
let statusTimer = null;

// Readable names, units and values of the status document's leaves: tag -> [English,
// Chinese, format]; a format turns the text into what is shown.
const MB = (kb) => (/^\d+$/.test(kb) ? `${(Number(kb) / 1024).toFixed(1)} MB` : kb);
const YES_NO = (v) => (v === '1' ? T('yes', '是') : v === '0' ? T('no', '否') : v);
const NET_STATUS = {
  '-1': ['not checked yet', '尚未检测'], 1: ['Internet reachable', '可访问互联网'],
  2: ['only a public DNS server answers', '仅公共 DNS 可达'], 3: ['only the gateway answers', '仅网关可达'],
  4: ['no answer (offline)', '无应答 (离线)'],
};
const STATUS_FIELDS = [
  ['version', 'Firmware version', '固件版本'], ['runtime', 'Running for', '运行时间'], ['systime', 'Unit clock', '设备时间'],
  ['cpuusage', 'CPU load', 'CPU 占用', (v) => `${v} %`],
  ['cpu_junction_temperature', 'Chip temperature', '芯片温度', (v) => `${v} °C`],
  ['memoryfree', 'Free memory', '可用内存', MB], ['memorytotal', 'Total memory', '总内存', MB],
  ['net_status', 'Network', '网络', (v) => (NET_STATUS[v] ? T(...NET_STATUS[v]) : v)],
  ['net_packet_sent', 'Packets sent', '已发送包'], ['net_packet_dropped', 'Packets dropped', '丢弃的包'],
];
const GROUP_NAMES = { disk: ['Recording disk', '录像盘'], g4: ['Modem', '4G 模块'], wifi: ['Wi-Fi', 'Wi-Fi'],
  user: ['User', '用户'] };
const GROUP_FIELDS = {
  exist: ['Present', '存在', YES_NO], unformat: ['Needs formatting', '需要格式化', YES_NO], full: ['Full', '已满', YES_NO],
  slow: ['Too slow', '速度过慢', YES_NO], totalspace: ['Size', '容量', (v) => `${v} MB`],
  freespace: ['Free space', '剩余空间', (v) => `${v} MB`], disk_mount: ['Mounted', '已挂载', YES_NO],
  is_usb: ['USB disk', 'USB 盘', YES_NO], record: ['Recording on', '录像开启', YES_NO],
  recording: ['Recording now', '正在录像', YES_NO], samba_server: ['Network share', '网络共享'],
  dev_exist: ['Present', '存在', YES_NO], enable: ['On', '开启', YES_NO], module: ['Module', '模块'], imei: ['IMEI', 'IMEI'],
  mode: ['Mode', '模式'], strength: ['Signal', '信号'], status: ['State', '状态'], cme_err: ['Error code', '错误码'],
  online_time: ['Online for', '在线时长', (v) => `${v} s`], in_kbyte: ['Received', '已接收', (v) => `${v} kB`],
  out_kbyte: ['Sent', '已发送', (v) => `${v} kB`], gateway: ['Gateway', '网关'], ip: ['IP address', 'IP 地址'],
  provider: ['Provider', '运营商'], mac: ['MAC address', 'MAC 地址'], ap_mode: ['Access point', '热点', YES_NO],
  hw_mode: ['Radio mode', '无线模式'], ssid: ['Network name', '网络名称'], state: ['State', '状态'],
  freq: ['Frequency', '频率'], level: ['Signal level', '信号强度'],
};

function statusRows(rows) {
  const table = element('table', { class: 'status' });
  for (const [name, value, kind] of rows) {
    const row = element('tr', {}, [element('th', { text: name }), element('td', { text: value })]);
    if (kind) row.className = kind;
    table.appendChild(row);
  }
  return table;
}

const codecName = (code) => (CHOICES.venc_codec.find(([v]) => v === code) || [0, code])[1];

// While debug_off_stream is set no frame leaves the unit: every stream is stopped.
const STREAMS_STOPPED = ['Stopped: debug_off_stream is set, no stream carries anything',
  '已停止: debug_off_stream 已设置, 所有码流均无数据'];

function fillStatus(box, root) {
  const leaf = leafText;
  const stopped = leaf(root, 'debug_off_stream') === '1';
  const rows = STATUS_FIELDS.map(([f, en, cn, format]) => [T(en, cn), format ? format(leaf(root, f)) : leaf(root, f)]);
  if (stopped) rows.push([T('Streams', '码流'), T(...STREAMS_STOPPED), 'failed']);
  const parts = [element('fieldset', {}, [element('legend', { text: T('Unit', '设备') }), statusRows(rows)])];
  for (const group of ['disk', 'g4', 'wifi', 'user']) {
    const node = root.querySelector(':scope > ' + group);
    if (!node) continue;
    const names = GROUP_NAMES[group];
    parts.push(element('fieldset', {}, [element('legend', { text: T(names[0], names[1]) }),
      statusRows([...node.children].map((c) => {
        const [en, cn, format] = GROUP_FIELDS[c.tagName] || [c.tagName.replace(/_/g, ' '), c.tagName.replace(/_/g, ' ')];
        return [T(en, cn), format ? format(c.textContent) : c.textContent];
      }))]));
  }
  for (const vi of root.querySelectorAll(':scope > vi')) {
    const rows = [[T('Input frame rate', '输入帧率'), `${leaf(vi, 'framerate')} fps`],
      [T('Input size', '输入尺寸'), `${leaf(vi, 'width')}x${leaf(vi, 'height')}`],
      stopped ? [T('Video', '视频'), T('stopped', '已停止'), 'failed']
        : [T('Signal', '信号'), leaf(vi, 'video_ok') === '1' ? T('yes', '有') : T('no', '无')]];
    for (const venc of vi.querySelectorAll(':scope > venc')) {
      if (leaf(venc, 'enable') !== '1') continue;
      const id = venc.getAttribute('id');
      const name = T('stream ', '码流 ') + (Number(id) + 1);
      if (stopped) {
        rows.push([name, `${codecName(leaf(venc, 'codec'))}: ` + T('stopped', '已停止'), 'failed']);
        continue;
      }
      if (leaf(venc, 'venc_failed') === '1') {
        rows.push([name, T(`${codecName(leaf(venc, 'codec'))}: the encoder failed to start; the stream carries nothing`,
          `${codecName(leaf(venc, 'codec'))}: 编码器启动失败, 码流无数据`), 'failed']);
        continue;
      }
      rows.push([name, `${codecName(leaf(venc, 'codec'))} ${leaf(venc, 'width')}x${leaf(venc, 'height')} ` +
        `${leaf(venc, 'framerate')} fps ${leaf(venc, 'bitrate')} kbit/s`]);
      for (const url of venc.children) {
        if (/_url/.test(url.tagName)) rows.push([URL_KINDS[url.tagName] || url.tagName, url.textContent]);
        else if (url.tagName in STATE_KINDS) rows.push([STATE_KINDS[url.tagName], url.textContent]);
      }
    }
    parts.push(element('fieldset', {}, [element('legend', { text: T('Input ', '输入 ') + (Number(vi.getAttribute('id')) + 1) }),
      statusRows(rows)]));
  }
  box.replaceChildren(...parts);
  box.dataset.updated = String(Date.now());
}

// An action's button followed by its progress and its message.
function actionParts(label, run) {
  const button = element('button', { type: 'button', text: label });
  const bar = element('progress', { class: 'action-progress' });
  bar.hidden = true;
  const message = element('span', { class: 'message', role: 'status' });
  message.hidden = true;
  button.addEventListener('click', () => run({ button, bar, message }));
  return [button, bar, message];
}

const delay = (ms) => new Promise((r) => setTimeout(r, ms));

// How long the unit has run ("YYYY-MM-DD hh:mm:ss", which sorts as it counts), or
// null while it does not answer. A unit that is restarting may take the request and
// never answer (its old network is gone): the look ends after a few seconds.
async function unitRuntime() {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), 4000);
  try {
    const reply = await fetch('/get_status', { credentials: 'same-origin', cache: 'no-store', signal: abort.signal });
    if (!reply.ok) return null;
    const doc = new DOMParser().parseFromString(await reply.text(), 'text/xml');
    return leafText(doc.documentElement, 'runtime');
  } catch (e) {
    return null;
  } finally {
    clearTimeout(timer);
  }
}

// True when a web server answers at origin (another port of the unit: its reply is
// not readable from this page, but that it came is enough).
async function answersAt(origin) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), 4000);
  try {
    await fetch(origin + '/', { mode: 'no-cors', cache: 'no-store', signal: abort.signal });
    return true;
  } catch (e) {
    return false;
  } finally {
    clearTimeout(timer);
  }
}

// Where to look for the unit after the restart besides this page's own address: its
// second web port as stored, when this page came through another port than it and
// the unit's main port (80, which no restart changes: a page through it stays there,
// however soon the second port answers) and nothing answers there now (so that what
// answers there after the restart is the unit, whose second port changed with it).
// Null otherwise.
async function movedOrigin() {
  try {
    const stored = leafText(await getXml('/get_sys'), 'http_port');
    const here = location.port || (location.protocol === 'https:' ? '443' : '80');
    if (!stored || stored === here || here === '80') return null;
    const origin = `${location.protocol}//${location.hostname}:${stored}`;
    return (await answersAt(origin)) ? null : origin;
  } catch (e) {
    return null;
  }
}

// Asks the unit to restart (path /reboot or /reset), then follows it: the page waits
// until the unit has gone away or answers with a shorter running time, and reloads
// once it answers again, so that the fields show the values now in use. When the web
// port this page came through changes with the restart, it goes to the new one.
async function restartUnit(label, path, question, { button, bar, message }) {
  if (question && !window.confirm(question)) return;
  button.disabled = true;
  bar.hidden = false;
  bar.removeAttribute('value');
  showMessage(message, T('Asking the unit to restart...', '正在请求重启...'), 'busy');
  const before = await unitRuntime();
  const moved = await movedOrigin();
  let text;
  let wentAway = false;
  try {
    const reply = await fetch(path, { credentials: 'same-origin', cache: 'no-store' });
    text = reply.ok ? (await reply.text()).trim() : 'failed: ' + reply.status;
  } catch (e) {
    // No answer at all: the unit went down while answering.
    text = 'succeed';
    wentAway = true;
  }
  if (text !== 'succeed') {
    bar.hidden = true;
    button.disabled = false;
    showMessage(message, `${label}: ${text}`, 'failed');
    showStatus(`${label}: ${text}`);
    return;
  }
  showStatus(`${label}: ` + T('restarting', '重启中'));
  showMessage(message, T('Restarting: waiting for the unit to go down...', '重启中: 等待设备停止...'), 'busy');
  const started = Date.now();
  while (Date.now() - started < 600000) {
    await delay(1000);
    const now = await unitRuntime();
    if (now === null) {
      if (!wentAway) showMessage(message, T('Restarting: waiting for the unit to come back...', '重启中: 等待设备恢复...'), 'busy');
      wentAway = true;
      // This page's port may be one that the unit no longer listens on.
      if (moved && await answersAt(moved) && await unitRuntime() === null) {
        showMessage(message, T(`The unit is back on its new web port: opening ${moved}/ ...`,
          `设备已恢复, 网页端口已更改: 正在打开 ${moved}/ ...`), 'ok');
        location.href = moved + '/' + location.hash;
        return;
      }
    } else if (wentAway || (before && now < before)) {
      showMessage(message, T('The unit is back: reloading the page...', '设备已恢复: 正在重新加载...'), 'ok');
      location.reload();
      return;
    }
  }
  bar.hidden = true;
  button.disabled = false;
  showMessage(message, moved ? T(`The unit has not come back yet: try ${moved}/ (its new web port) later.`,
    `设备尚未恢复: 请稍后访问 ${moved}/ (新网页端口)。`) :
    T('The unit has not come back yet: reload this page later.', '设备尚未恢复: 请稍后刷新页面。'), 'failed');
}

function restartNowButton() {
  const label = T('Restart now', '立即重启');
  const box = element('span', { class: 'restart-now' }, actionParts(label, (parts) => restartUnit(label, '/reboot',
    T('Restart the unit now? Its streams stop until it is back.', '立即重启设备? 重启期间码流中断。'), parts)));
  box.hidden = true;
  return box;
}

async function setTime(label, { button, bar, message }) {
  button.disabled = true;
  bar.hidden = false;
  bar.removeAttribute('value');
  showMessage(message, T('Setting the clock...', '校时中...'), 'busy');
  let text;
  try {
    const reply = await fetch('/set_time?sync_time=' + Math.floor(Date.now() / 1000), { credentials: 'same-origin',
      cache: 'no-store' });
    text = reply.ok ? (await reply.text()).trim() : 'failed: ' + reply.status;
  } catch (e) {
    text = 'failed: ' + e.message;
  }
  bar.hidden = true;
  button.disabled = false;
  const done = text === 'succeed';
  showMessage(message, done ? T('The unit\'s clock now follows this computer\'s.', '设备时间已与本机同步。') :
    `${label}: ${text.split(/\r?\n/).join(' ')}`, done ? 'ok' : 'failed');
  showStatus(done ? T(`${label}: done`, `${label}: 完成`) : `${label}: ${text.split(/\r?\n/)[0]}`);
}

// An upload in the form the unit takes (the file field "upgrade"), with a progress
// bar that follows the sending and then the unit's own writing (/up_progress), which
// for a package or logo includes its unpacking or conversion.
function uploadForm() {
  const file = element('input', { type: 'file', name: 'upgrade' });
  const bar = element('progress', { max: '100', value: '0' });
  const button = element('button', { type: 'button', text: T('Upload', '上传') });
  const message = element('span', { class: 'message', role: 'status' });
  message.hidden = true;
  const report = (text, kind, status) => { showMessage(message, text, kind); showStatus(status); };
  button.addEventListener('click', () => {
    if (!file.files.length) {
      showMessage(message, T('Choose a file first.', '请先选择文件。'), 'failed');
      return;
    }
    const id = String(Date.now());
    const form = new FormData();
    form.append('upgrade', file.files[0]);
    const request = new XMLHttpRequest();
    request.open('POST', '/upload?id=' + id);
    request.upload.onprogress = (e) => { if (e.lengthComputable) bar.value = (e.loaded * 50) / e.total; };
    request.onloadend = async () => {
      showMessage(message, T('The unit is writing the file...', '设备正在写入文件...'), 'busy');
      for (let i = 0; i < 600; i++) {
        let p = NaN;
        let why = '';
        try {
          const reply = await fetch('/up_progress?id=' + id, { credentials: 'same-origin', cache: 'no-store' });
          // "-1" may be followed by a line saying why the file was refused.
          const [value, reason] = (await reply.text()).split('\n');
          p = parseFloat(value);
          why = reason || '';
        } catch (e) {
          // The unit may be busy: ask again.
        }
        if (p < 0) {
          bar.value = 0;
          report(T('Upload failed: the unit refused or could not use this file.', '上传失败: 设备拒绝或无法使用此文件。') +
            (why ? ' ' + why : ''), 'failed', T('upload failed', '上传失败'));
          return;
        }
        if (p >= 1) {
          bar.value = 100;
          report(T('Upload done.', '上传完成。'), 'ok', T('upload done', '上传完成'));
          return;
        }
        if (p >= 0) bar.value = Math.max(bar.value, p * 100);
        await delay(300);
      }
      report(T('The unit did not finish the upload.', '设备未完成上传。'), 'failed', T('upload failed', '上传失败'));
    };
    report(T('Sending the file...', '正在发送文件...'), 'busy', T('uploading...', '上传中...'));
    request.send(form);
  });
  return element('fieldset', { class: 'upload' }, [element('legend', { text: T('Upload', '上传') }), file, button, bar,
    message]);
}

async function statusPage(page) {
  const box = element('div', { id: 'status-report' });
  const reboot = T('Reboot', '重启');
  const reset = T('Reset', '恢复出厂');
  const clock = T('Set time', '校时');
  // The buttons stay siblings, each followed by its progress and message.
  const actions = element('fieldset', { class: 'actions' }, [element('legend', { text: T('Maintenance', '维护') }),
    ...actionParts(reboot, (parts) => restartUnit(reboot, '/reboot', T('Reboot the unit?', '重启设备?'), parts)),
    ...actionParts(reset, (parts) => restartUnit(reset, '/reset', T('Restore the factory settings?', '恢复出厂设置?'), parts)),
    ...actionParts(clock, (parts) => setTime(clock, parts))]);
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

// What each stream URL of the status report carries.
const URL_KINDS = {
  ts_url0: 'HTTP-TS', flv_url0: 'HTTP-FLV', hls_url0: 'HLS', rtsp_url0: 'RTSP', mjpg_url0: 'MJPEG',
  jpg_url0: T('Snapshot (JPEG)', '快照 (JPEG)'), rtmp_url0: 'RTMP', multicast_url0: T('Multicast', '组播'),
  srt_url0: 'SRT', hls_fmp4_url0: 'fMP4 HLS', fmp4_url0: 'fMP4', rtmp_publish_url: T('Push', '推流'),
  srt_publish_url0: T('SRT caller', 'SRT 推流'), hls_publish_url0: T('HLS upload', 'HLS 上传'),
};
// The status texts of outputs that connect to peers: why a connection was refused or failed.
const STATE_KINDS = {
  srt_state: T('SRT listener status', 'SRT 监听状态'), srt_publish_state: T('SRT caller status', 'SRT 推流状态'),
};
const PICTURE_CODECS = new Set(['1002', '26']);

// The stream's newest picture, loaded from the address this page came from (which the
// browser can reach) and fetched again every few seconds while the page is open; until a
// picture exists the unit answers an empty body and the preview says so.
function snapshotPreview(path) {
  const img = element('img', { class: 'snapshot', alt: T('snapshot', '快照') });
  const note = element('p', { class: 'no-picture', text: T('No picture yet', '暂无图像') });
  const box = element('div', { class: 'preview' }, [img, note]);
  const refresh = () => { if (box.isConnected || !img.src) img.src = path + '?t=' + Date.now(); };
  img.addEventListener('load', () => { img.hidden = false; note.hidden = true; setTimeout(refresh, 3000); });
  img.addEventListener('error', () => { img.hidden = true; note.hidden = false; setTimeout(refresh, 1000); });
  img.hidden = true;
  refresh();
  return box;
}

// Every enabled stream with its URLs, and the newest picture of the streams that make JPEG pictures.
async function urlPage(page) {
  const root = await getXml('/get_status');
  const leaf = (node, tag) => { const e = node.querySelector(':scope > ' + tag); return e ? e.textContent : ''; };
  const stopped = leaf(root, 'debug_off_stream') === '1';
  for (const vi of root.querySelectorAll(':scope > vi')) {
    for (const venc of vi.querySelectorAll(':scope > venc')) {
      if (leaf(venc, 'enable') !== '1') continue;
      const g = Number(vi.getAttribute('id'));
      const s = Number(venc.getAttribute('id'));
      const codec = codecName(leaf(venc, 'codec'));
      const table = element('table', { class: 'urls' });
      const failed = leaf(venc, 'venc_failed') === '1';
      let snapshot = '';
      // A stream whose encoder did not start, or while every stream is stopped,
      // carries nothing: none of its URLs is live.
      for (const url of failed || stopped ? [] : venc.children) {
        if (!(url.tagName in URL_KINDS)) continue;
        const text = url.textContent;
        const link = /^https?:/.test(text) ? element('a', { href: text, target: '_blank', text }) : element('code', { text });
        table.appendChild(element('tr', { 'data-kind': url.tagName }, [element('th', { text: URL_KINDS[url.tagName] }),
          element('td', {}, [link])]));
        if (url.tagName === 'jpg_url0') snapshot = text;
      }
      const children = [element('legend', { text: T(`Input ${g + 1} stream ${s + 1}`, `输入 ${g + 1} 码流 ${s + 1}`) +
        ` (${codec}, ${leaf(venc, 'width')}x${leaf(venc, 'height')})` }), table];
      if (stopped) {
        table.appendChild(element('tr', { class: 'failed' }, [element('td', { text: T(...STREAMS_STOPPED) })]));
      } else if (failed) {
        table.appendChild(element('tr', { class: 'failed' }, [element('td', { text: T(
          'The encoder failed to start: this stream carries nothing. Choose a codec the unit supports.',
          '编码器启动失败: 此码流无数据。请选择设备支持的编码。') })]));
      } else if (!table.children.length) {
        table.appendChild(element('tr', {}, [element('td', { text: T('No output on', '无输出') })]));
      }
      if (snapshot && PICTURE_CODECS.has(leaf(venc, 'codec'))) {
        children.push(snapshotPreview(new URL(snapshot).pathname));
      }
      const set = element('fieldset', { 'data-stream': String(4 * g + s) }, children);
      if (failed) set.dataset.failed = 'yes';
      if (stopped) set.dataset.stopped = 'yes';
      page.appendChild(set);
    }
  }
}

const PAGES = [
  ['status', T('Status', '状态'), statusPage],
  ['system', T('System', '系统'), systemPage],
  ['input', T('Input', '输入'), inputPage],
  ['streams', T('Streams and outputs', '码流与输出'), streamPage],
  ['overlays', T('Overlays', '叠加'), overlayPage],
  ['advanced', T('Advanced', '高级'), advancedPage],
  ['urls', T('Stream URLs', '码流地址'), urlPage],
];

let currentSelection = {};

// Pages are drawn one after another: a page still being read when another is asked
// for finishes first, so that two never write into the page at once.
let renderQueue = Promise.resolve();
function render(id, selection = {}) {
  renderQueue = renderQueue.then(() => renderNow(id, selection));
  return renderQueue;
}

async function renderNow(id, selection) {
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
    await offerRestart(page);
    page.dataset.ready = 'yes';
    // Other scripts of the page (the key table's ranges and marks) follow each page.
    document.dispatchEvent(new CustomEvent('webui-page', { detail: { page: entry[0] } }));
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
