// The records every view shares: one reactive object for the whole page.
// Views read it freely and change it through the actions in store/*.js.

import { reactive } from 'vue'
import { defaultSettings, emptyAccount } from '../lib/settings.js'

export const state = reactive({
  appName: 'zarn云',
  locale: 'zh-CN',
  dark: true,
  activeTab: 'proxy',
  rulesView: 'table',
  /** false until the first status load has settled: neither login card nor dashboard before */
  booted: false,
  loggedIn: false,
  /** whether the daemon's settings were read: nothing is saved before */
  settingsRead: false,
  /** the daemon refused the page's token: polls stop until a new one arrives */
  tokenRefused: false,
  loginBusy: false,
  syncBusy: false,
  loginError: '',
  toast: '',
  /** the toast stays until it is closed (a long error) */
  toastSticky: false,
  coreMissingShown: false,
  /** the notice modal and the notice it shows (the notice route's "selected") */
  noticeShown: false,
  notice: null,
  system: { arch: '', arch_display: '', arch_pattern: '' },
  metrics: { cpu_percent: 0, mem_used_mb: 0, net_up_speed_fmt: '0 KB/s', net_down_speed_fmt: '0 KB/s' },
  core: { installed: false, path: '', version: '', arch: '', arch_display: '', arch_pattern: '' },
  settings: defaultSettings(),
  account: emptyAccount(),
  prependRows: [],
  appendRows: [],
  /** ProxyGroupItem objects {name, type, now, all} as the daemon gives them */
  groups: [],
  selectedGroup: '',
  nodeFilter: '',
  /** the member a node switch is going to, or null */
  switchingNode: null,
  /** member name → ms above 0, -1 failed or timed out, -2 while a test runs */
  delays: new Map(),
  groupTestBusy: false,
  routeSwitch: { busy: false, mode: '' },
  proxyBusy: false,
  autostartBusy: false,
})
