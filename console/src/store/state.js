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
  /**
   * false until a status read worked: neither login card nor dashboard
   * before, since only the daemon can say whether the owner is signed in
   */
  booted: false,
  /** status reads that failed before the first one worked (the page says it keeps trying) */
  statusFailures: 0,
  loggedIn: false,
  /**
   * whether the page holds the daemon's settings record: until then the
   * views show that it could not be read (never a default as a value),
   * nothing is saved, and the page reads it again by itself
   */
  settingsRead: false,
  /** a settings read is on its way */
  settingsReading: false,
  /** the last settings read failed (before the first one ends the page is only reading) */
  settingsFailed: false,
  /** the daemon refused the page's token: polls stop until a new one arrives */
  tokenRefused: false,
  /** …and the page has no token at all (opened without one) */
  tokenMissing: false,
  loginBusy: false,
  syncBusy: false,
  loginError: '',
  /** the passing line at the bottom ('' for none) */
  toast: '',
  /** a failure the owner has to know about: it stays until closed ('' for none) */
  failure: '',
  coreMissingShown: false,
  /** the notice modal and the notice it shows (the notice route's "selected") */
  noticeShown: false,
  notice: null,
  system: { arch: '', arch_display: '', arch_pattern: '' },
  metrics: { cpu_percent: 0, mem_used_mb: 0, net_up_speed_fmt: '0 KB/s', net_down_speed_fmt: '0 KB/s' },
  core: { installed: false, path: '', version: '', arch: '', arch_display: '', arch_pattern: '' },
  settings: defaultSettings(),
  /** fields changed on the page that the daemon does not hold yet (field → true): marked unsaved */
  unsaved: {},
  /** fields the owner changed that were changed elsewhere too: field → {mine, theirs}, until the owner answers */
  conflicts: {},
  /** the rule lists the daemon holds, as far as the page knows: rows not among them are marked unsaved */
  savedRules: { prepend: [], append: [] },
  /** the rule row the daemon's last refusal named, {kind, index}, or null */
  refusedRule: null,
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
  /** the status said a core start is under way (on any path: another page, boot, the watchdog) */
  coreStarting: false,
  /** the status said the managed core runs */
  coreRunning: false,
  autostartBusy: false,
})
