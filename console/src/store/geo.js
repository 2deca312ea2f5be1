// The geo-data card: which of the six files the router has, downloads of
// the ticked ones or of one, and deleting one to free flash.

import { reactive } from 'vue'
import { api } from '../api.js'
import { GEO_FILES, geoActionDone, geoRowsByName, geoUpdateOutcome } from '../lib/core.js'
import { Freshness } from '../lib/fresh.js'
import { pause } from '../lib/pause.js'
import { jsonText, replyDetail } from '../lib/reply.js'
import { failureEnded, failureText, t, toast, toastError } from './ui.js'

export const geo = reactive({
  /** file name → {exists, size} as the daemon last said */
  rows: {},
  ticked: new Set(),
  batch: false,
  /** files being downloaded one at a time */
  single: new Set(),
})

const rowsShown = new Freshness()
// failures about a file, by key ("geo:<file>", "geo-delete:<file>"): what
// was asked and the row before, so the failure goes once the row shows it done
const failedOn = new Map()

/** Whether the card has read the rows at least once. */
export function geoRead() {
  return rowsShown.shown !== null || Object.keys(geo.rows).length > 0
}

export async function loadGeo() {
  try {
    const reply = await api.geoStatus()
    if (!reply.ok || !Array.isArray(reply.json) || !rowsShown.take(reply.revision)) return
    geo.rows = geoRowsByName(reply.json)
    for (const [key, { kind, name, before }] of failedOn) {
      if (!geoActionDone(kind, before, geo.rows[name])) continue
      failedOn.delete(key)
      failureEnded(key)
    }
  } catch {
    // a load that fails keeps what the card shows
  }
}

/** A failure about the FILES of an action of KIND ("download" or "delete"). */
function geoFailed(text, kind, files) {
  const key = (name) => `${kind === 'delete' ? 'geo-delete' : 'geo'}:${name}`
  for (const name of files) failedOn.set(key(name), { kind, name, before: geo.rows[name] || null })
  toastError(text, files.map(key))
}

const FOLLOW_GAP_MS = 2000
// the router's geo downloads end within 45 s each
const FOLLOW_LIMIT_MS = 60000

/**
 * An action on FILES whose reply was lost: reads the rows until they show
 * it done (resolves true) or the router's own time limit passed.
 */
async function geoHappened(kind, files) {
  const before = Object.fromEntries(files.map((f) => [f, geo.rows[f] || null]))
  const started = Date.now()
  for (;;) {
    await loadGeo()
    if (files.every((f) => geoActionDone(kind, before[f], geo.rows[f]))) return true
    if (Date.now() - started >= FOLLOW_LIMIT_MS) return false
    await pause(FOLLOW_GAP_MS)
  }
}

export function toggleTick(name) {
  if (geo.ticked.has(name)) geo.ticked.delete(name)
  else geo.ticked.add(name)
}

export function tickAll() {
  const all = geo.ticked.size === GEO_FILES.length
  geo.ticked.clear()
  if (!all) for (const f of GEO_FILES) geo.ticked.add(f.name)
}

export async function downloadTicked() {
  if (geo.batch) return
  const files = GEO_FILES.map((f) => f.name).filter((n) => geo.ticked.has(n))
  if (files.length === 0) {
    toast(t('core.geoPickFirst'))
    return
  }
  geo.batch = true
  // a failure is about the files asked for: it goes once each was written
  const about = files.map((f) => `geo:${f}`)
  toast(t('core.geoDownloading', { n: files.length }))
  try {
    const reply = await api.geoUpdate(files)
    if (reply.ok) {
      // a file the daemon refused to write stays on screen with its reason
      const message = jsonText(reply.json, ['message'])
      if (geoUpdateOutcome(message).reasons !== '') {
        geoFailed(message, 'download', files)
      } else {
        failureEnded(...about)
        toast(message || t('core.geoBatchOk'))
      }
      await loadGeo()
    } else {
      geoFailed(replyDetail(reply) || t('core.geoFail'), 'download', files)
    }
  } catch (err) {
    if (await geoHappened('download', files)) {
      failureEnded(...about)
      toast(t('core.geoBatchOk'))
    } else {
      geoFailed(t('core.geoErr', { msg: failureText(err) }), 'download', files)
    }
  } finally {
    geo.batch = false
  }
}

export async function downloadOne(name) {
  if (geo.batch || geo.single.has(name)) return
  geo.single.add(name)
  toast(t('core.geoSingle', { name }))
  try {
    const reply = await api.geoUpdate([name])
    const { written, reasons } = geoUpdateOutcome(jsonText(reply.json, ['message']))
    if (reply.ok && written !== 0) {
      failureEnded(`geo:${name}`)
      toast(t('core.geoSingleOk', { name }))
      await loadGeo()
    } else if (reply.ok) {
      // answered, but the file was not written
      geoFailed(reasons || t('core.geoSingleFail', { name }), 'download', [name])
      await loadGeo()
    } else {
      geoFailed(replyDetail(reply) || t('core.geoSingleFail', { name }), 'download', [name])
    }
  } catch (err) {
    if (await geoHappened('download', [name])) {
      failureEnded(`geo:${name}`)
      toast(t('core.geoSingleOk', { name }))
    } else {
      geoFailed(t('core.geoErr', { msg: failureText(err) }), 'download', [name])
    }
  } finally {
    geo.single.delete(name)
  }
}

/** Deletes one file after the owner confirmed it (CONFIRM asks). */
export async function deleteGeo(name, confirm) {
  if (!confirm(t('core.geoDeleteConfirm', { name }))) return
  try {
    const reply = await api.geoDelete(name)
    if (reply.ok) {
      failureEnded(`geo-delete:${name}`)
      toast(t('core.geoDeleted', { name }))
      await loadGeo()
    } else {
      geoFailed(replyDetail(reply) || t('core.geoDeleteFail'), 'delete', [name])
    }
  } catch (err) {
    if (await geoHappened('delete', [name])) {
      failureEnded(`geo-delete:${name}`)
      toast(t('core.geoDeleted', { name }))
    } else {
      geoFailed(t('core.geoDeleteErr', { msg: failureText(err) }), 'delete', [name])
    }
  }
}
