// Texts, toast and theme: what every view uses to speak and to look right.

import { afterEnded, failureOf } from '../lib/failure.js'
import { initialLocale, isLocale, translate } from '../lib/i18n.js'
import { backgroundFor, darkFlag, startsDark } from '../lib/theme.js'
import { trustedSender } from '../lib/api-rules.js'
import { local } from '../lib/storage.js'
import zhCN from '../locales/zh-CN.js'
import zhTW from '../locales/zh-TW.js'
import en from '../locales/en.js'
import { state } from './state.js'

const tables = { 'zh-CN': zhCN, 'zh-TW': zhTW, en }

/** The text of a key in the current locale, placeholders filled. */
export function t(key, values) {
  return translate(tables, state.locale, key, values)
}

/**
 * What the page says, kept so that it follows a change of language: a
 * locale KEY with its PARAMS, each a value or another such message.
 */
export const words = (key, params = {}) => ({ key, params })

/** The text of MESSAGE (words, or a text as it came: the router's own words) in the current locale. */
export function say(message) {
  if (message === null || typeof message !== 'object') return String(message ?? '')
  const params = {}
  for (const [name, value] of Object.entries(message.params || {})) {
    params[name] = value !== null && typeof value === 'object' ? say(value) : value
  }
  return t(message.key, params)
}

export function setUpLocale() {
  state.locale = initialLocale(local.get('app_locale'))
  document.documentElement.lang = state.locale
}

export function setLocale(code) {
  if (!isLocale(code)) return
  state.locale = code
  local.set('app_locale', code)
  document.documentElement.lang = code
  // what stays on screen is said again in the new language
  if (shown !== null && state.failure === shownText) showFailure()
  if (loginSaid !== null && state.loginError === loginText) sayLoginError(loginSaid)
}

const TOAST_MS = 2200
let toastTimer = 0

/** Shows one passing line at the bottom; it clears 2.2 s after the last one. */
export function toast(text) {
  state.toast = String(text)
  clearTimeout(toastTimer)
  toastTimer = setTimeout(() => {
    state.toast = ''
  }, TOAST_MS)
}

// What the failure on screen reports (lib/failure.js) and its text as
// shown, `state.failure`, in the page's language.
let shown = null
let shownText = ''

function showFailure() {
  shownText = say(shown.message)
  state.failure = shownText
}

/**
 * Shows a failure the owner has to know about (a start that failed, a
 * refused save, a failed install): MESSAGE, words or the router's own
 * text. It stays, in the page's language as it changes, until the owner
 * closes it, a newer failure takes its place, or every condition it is
 * ABOUT has ended (`failureEnded`; a failure about nothing named stays).
 * The passing line it replaces was about the work that failed; later
 * passing lines show beside it.
 */
export function toastError(message, about = []) {
  clearTimeout(toastTimer)
  state.toast = ''
  shown = failureOf(message, about)
  showFailure()
}

export function closeFailure() {
  shown = null
  state.failure = ''
}

/** Whether MESSAGE is the failure on screen. */
export function showing(message) {
  return shown !== null && shown.message === message && state.failure === shownText
}

/** Withdraws the failure MESSAGE if it is still shown: what it said has ended. */
export function dropFailure(message) {
  if (showing(message)) closeFailure()
}

/**
 * The conditions KEYS have ended (the settings were read, a setting was
 * saved, an action worked): a failure that reported only these goes.
 */
export function failureEnded(...keys) {
  // a text cleared without closeFailure leaves nothing to withdraw
  if (shown === null || shownText !== state.failure) return
  shown = afterEnded(shown, keys)
  if (shown === null) state.failure = ''
}

// The sign-in card's failure (`state.loginError`), kept as said.
let loginSaid = null
let loginText = ''

/** Shows MESSAGE (words, or the router's own text) as the sign-in's failure; null clears it. */
export function sayLoginError(message) {
  loginSaid = message
  loginText = message === null ? '' : say(message)
  state.loginError = loginText
}

/** What a view says while the daemon's settings are not read: being read, or could not be read. */
export function settingsUnreadText() {
  return t(state.settingsFailed ? 'common.settingsUnread' : 'common.settingsReading')
}

/**
 * What a failed request says to the owner: the locale's words when the
 * router could not be reached (the browser's own text is English), else
 * the error's message.
 */
export function failureText(err) {
  if (err && err.unreachable === true) return words('common.unreachable')
  return String((err && err.message) || err)
}

const isColour = (value) => typeof CSS !== 'undefined' && CSS.supports('color', value)

export function applyTheme(dark, bg) {
  const root = document.documentElement
  const colour = backgroundFor(dark, bg, isColour)
  state.dark = dark
  root.classList.toggle('light-theme', !dark)
  root.setAttribute('data-theme', dark ? 'dark' : 'light')
  root.style.setProperty('--ios-bg', colour)
  root.style.background = colour
  document.body.style.background = colour
}

export function toggleTheme() {
  applyTheme(!state.dark)
  local.set('preferred_theme', state.dark ? 'dark' : 'light')
}

/**
 * Applies the start theme and follows theme messages from the embedding or
 * opening window and changes of the browser's colour-scheme preference
 * (unless the address fixes the theme with "dark").
 */
export function setUpTheme() {
  const params = new URLSearchParams(window.location.search)
  const light = window.matchMedia('(prefers-color-scheme: light)')
  applyTheme(startsDark(params, local.get('preferred_theme'), light.matches), params.get('bg'))
  window.addEventListener('message', (event) => {
    const data = event.data
    if (!data || typeof data !== 'object' || data.type !== 'THEME_SYNC') return
    if (!trustedSender(event.source, window)) return
    applyTheme(darkFlag(data.dark), data.bg)
  })
  const follow = (event) => {
    if (!new URLSearchParams(window.location.search).has('dark')) applyTheme(!event.matches)
  }
  // Safari before 14 knows only the old addListener
  if (light.addEventListener) light.addEventListener('change', follow)
  else light.addListener(follow)
}
