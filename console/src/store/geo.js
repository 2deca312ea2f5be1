// The geo-data card: which of the six files the router has, downloads of
// the ticked ones or of one, and deleting one to free flash.

import { reactive } from 'vue'
import { api } from '../api.js'
import { GEO_FILES, geoRowsByName, geoUpdateOutcome } from '../lib/core.js'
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

export async function loadGeo() {
  try {
    const reply = await api.geoStatus()
    if (reply.ok && Array.isArray(reply.json)) geo.rows = geoRowsByName(reply.json)
  } catch {
    // a load that fails keeps what the card shows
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
        toastError(message, about)
      } else {
        failureEnded(...about)
        toast(message || t('core.geoBatchOk'))
      }
      await loadGeo()
    } else {
      toastError(replyDetail(reply) || t('core.geoFail'), about)
    }
  } catch (err) {
    toastError(t('core.geoErr', { msg: failureText(err) }), about)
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
      toastError(reasons || t('core.geoSingleFail', { name }), [`geo:${name}`])
      await loadGeo()
    } else {
      toastError(replyDetail(reply) || t('core.geoSingleFail', { name }), [`geo:${name}`])
    }
  } catch (err) {
    toastError(t('core.geoErr', { msg: failureText(err) }), [`geo:${name}`])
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
      toastError(replyDetail(reply) || t('core.geoDeleteFail'), [`geo-delete:${name}`])
    }
  } catch (err) {
    toastError(t('core.geoDeleteErr', { msg: failureText(err) }), [`geo-delete:${name}`])
  }
}
