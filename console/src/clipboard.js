// Copying text without the Clipboard API, which needs a secure context (the
// console is usually opened over plain http on the LAN).

/** Copies through a hidden text area; reports whether the browser did it. */
export function copyText(text) {
  const area = document.createElement('textarea')
  area.value = text
  area.setAttribute('readonly', '')
  area.style.position = 'fixed'
  area.style.top = '0'
  area.style.left = '0'
  area.style.opacity = '0'
  document.body.appendChild(area)
  const focused = document.activeElement
  area.select()
  let copied = false
  try {
    copied = document.execCommand('copy')
  } catch {
    copied = false
  }
  area.remove()
  if (focused && typeof focused.focus === 'function') focused.focus()
  return copied
}
