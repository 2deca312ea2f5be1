// Addresses that come from the panel are used only when they are web addresses.

/** The address when it is absolute http(s), else "". */
export function webAddress(value) {
  if (typeof value !== 'string' || value.trim() === '') return ''
  try {
    const url = new URL(value.trim())
    return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : ''
  } catch {
    return ''
  }
}
