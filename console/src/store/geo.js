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
// was asked ("download", "delete", or "ready": a download whose outcome is
// not known) and the row before, so the failure goes once the row shows it done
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

const key = (kind, name) => `${kind === 'delete' ? 'geo-delete' : 'geo'}:${name}`

/** A failure about the FILES of an action of KIND ("download", "delete" or "ready"). */
function geoFailed(text, kind, files) {
  for (const name of files) failedOn.set(key(kind, name), { kind, name, before: geo.rows[name] || null })
  toastError(text, files.map((name) => key(kind, name)))
}

const FOLLOW_GAP_MS = 2000
// the router downloads the files one after another, each within 45 s
const FILE_LIMIT_MS = 45000
const FOLLOW_SPARE_MS = 15000

/**
 * An action of KIND on FILES whose reply was lost: reads the rows until
 * they show it done or the router's own time limit passed. Resolves to the
 * files the rows do not show done (none: it happened).
 */
async function geoHappened(kind, files) {
  const before = Object.fromEntries(files.map((f) => [f, geo.rows[f] || null]))
  const started = Date.now()
  const limit = FILE_LIMIT_MS * (kind === 'delete' ? 1 : files.length) + FOLLOW_SPARE_MS
  for (;;) {
    await loadGeo()
    const open = files.filter((f) => !geoActionDone(kind, before[f], geo.rows[f]))
    if (open.length === 0 || Date.now() - started >= limit) return open
    await pause(FOLLOW_GAP_MS)
  }
}

/**
 * A lost reply whose work the rows do not show on FILES: neither done nor
 * failed, as far as the page can tell. A download of a file the router has
 * ready (the same file fetched again, or not at all) is said in passing;
 * otherwise the words stay until the rows show the file ready (a delete:
 * gone). WHY: the network's failure.
 */
function geoNotKnown(kind, files, why) {
  const names = files.join('、')
  if (kind === 'delete') {
    geoFailed(t('core.geoDeleteUnknown', { name: names, msg: why }), 'delete', files)
    return
  }
  const text = t('core.geoUnknown', { name: names, msg: why })
  if (files.every((f) => geoActionDone('ready', null, geo.rows[f]))) {
    failureEnded(...files.map((f) => key('download', f)))
    toast(text)
  } else {
    geoFailed(text, 'ready', files)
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
    const open = await geoHappened('download', files)
    if (open.length === 0) {
      failureEnded(...about)
      toast(t('core.geoBatchOk'))
    } else {
      failureEnded(...about.filter((k) => !open.some((f) => k === key('download', f))))
      geoNotKnown('download', open, failureText(err))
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
    if ((await geoHappened('download', [name])).length === 0) {
      failureEnded(`geo:${name}`)
      toast(t('core.geoSingleOk', { name }))
    } else {
      geoNotKnown('download', [name], failureText(err))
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
    if ((await geoHappened('delete', [name])).length === 0) {
      failureEnded(`geo-delete:${name}`)
      toast(t('core.geoDeleted', { name }))
    } else {
      geoNotKnown('delete', [name], failureText(err))
    }
  }
}
