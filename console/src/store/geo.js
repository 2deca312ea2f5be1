// The geo-data card: which of the six files the router has, downloads of
// the ticked ones or of one, and deleting one to free flash. A download or
// delete whose reply is lost is settled by the reply the router kept
// (store/writes.js); one that ends without it says so, and the rows show
// what the router has now.

import { reactive } from 'vue'
import { api, writes } from '../api.js'
import { GEO_FILES, geoRowsByName, geoUpdateOutcome } from '../lib/core.js'
import { Freshness } from '../lib/fresh.js'
import { jsonText, replyDetail } from '../lib/reply.js'
import { failureEnded, t, toast, toastError, words } from './ui.js'
import { endedWords, send, WriteEnded } from './writes.js'

export const geo = reactive({
  /** file name → {exists, size} as the daemon last said */
  rows: {},
  ticked: new Set(),
  batch: false,
  /** files being downloaded one at a time */
  single: new Set(),
})

const rowsShown = new Freshness()

/** Whether the card has read the rows at least once. */
export function geoRead() {
  return rowsShown.shown !== null || Object.keys(geo.rows).length > 0
}

export async function loadGeo() {
  try {
    const reply = await api.geoStatus()
    if (!reply.ok || !Array.isArray(reply.json) || !rowsShown.take(reply.revision)) return
    geo.rows = geoRowsByName(reply.json)
  } catch {
    // a load that fails keeps what the card shows
  }
}

// A failure about a file: "geo:<file>" for its download, "geo-delete:<file>"
// for its delete; it goes once the page's own download or delete of the
// file works.
const key = (kind, name) => `${kind === 'delete' ? 'geo-delete' : 'geo'}:${name}`

/** A failure MESSAGE about the FILES of an action of KIND ("download" or "delete"). */
function geoFailed(message, kind, files) {
  toastError(message, files.map((name) => key(kind, name)))
}

/**
 * The action of KIND on FILES ended without a reply (ERR, store/writes.js):
 * the page says so and shows the rows the router has now.
 */
async function geoEnded(err, kind, files) {
  if (!(err instanceof WriteEnded)) throw err
  const work = words(kind === 'delete' ? 'work.geoDelete' : 'work.geoUpdate', { name: files.join('、') })
  geoFailed(endedWords(err, work), kind, files)
  await loadGeo()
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
  toast(t('core.geoDownloading', { n: files.length }))
  try {
    const reply = await send(writes.geoUpdate(files))
    if (reply.ok) {
      // a file the daemon refused to write stays on screen with its reason
      const message = jsonText(reply.json, ['message'])
      if (geoUpdateOutcome(message).reasons !== '') {
        geoFailed(message, 'download', files)
      } else {
        failureEnded(...files.map((f) => key('download', f)))
        toast(message || t('core.geoBatchOk'))
      }
      await loadGeo()
    } else {
      geoFailed(replyDetail(reply) || words('core.geoFail'), 'download', files)
    }
  } catch (err) {
    await geoEnded(err, 'download', files)
  } finally {
    geo.batch = false
  }
}

export async function downloadOne(name) {
  if (geo.batch || geo.single.has(name)) return
  geo.single.add(name)
  toast(t('core.geoSingle', { name }))
  try {
    const reply = await send(writes.geoUpdate([name]))
    const { written, reasons } = geoUpdateOutcome(jsonText(reply.json, ['message']))
    if (reply.ok && written !== 0) {
      failureEnded(key('download', name))
      toast(t('core.geoSingleOk', { name }))
      await loadGeo()
    } else if (reply.ok) {
      // answered, but the file was not written
      geoFailed(reasons || words('core.geoSingleFail', { name }), 'download', [name])
      await loadGeo()
    } else {
      geoFailed(replyDetail(reply) || words('core.geoSingleFail', { name }), 'download', [name])
    }
  } catch (err) {
    await geoEnded(err, 'download', [name])
  } finally {
    geo.single.delete(name)
  }
}

/** Deletes one file after the owner confirmed it (CONFIRM asks). */
export async function deleteGeo(name, confirm) {
  if (!confirm(t('core.geoDeleteConfirm', { name }))) return
  try {
    const reply = await send(writes.geoDelete(name))
    if (reply.ok) {
      failureEnded(key('delete', name))
      toast(t('core.geoDeleted', { name }))
      await loadGeo()
    } else {
      geoFailed(replyDetail(reply) || words('core.geoDeleteFail'), 'delete', [name])
    }
  } catch (err) {
    await geoEnded(err, 'delete', [name])
  }
}
