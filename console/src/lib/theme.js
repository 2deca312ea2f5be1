// Choosing the theme at page start and its background colour.

export const DEFAULT_BG = { dark: '#1c1c1e', light: '#f2f2f7' }

/**
 * Dark or light at start: the "dark" query parameter ("1" is dark), else
 * "theme" (anything but "light" is dark), else the stored choice (likewise),
 * else the browser's preference.
 */
export function startsDark(params, stored, prefersLight) {
  if (params.has('dark')) return params.get('dark') === '1'
  if (params.has('theme')) return params.get('theme') !== 'light'
  if (stored !== null && stored !== undefined) return stored !== 'light'
  return !prefersLight
}

/** The "dark" member of a theme message. */
export function darkFlag(value) {
  return value === true || value === 1 || value === '1' || value === 'true'
}

/** The background: the given colour when the browser accepts it, else the theme's. */
export function backgroundFor(dark, bg, isColour) {
  if (typeof bg === 'string' && bg !== '' && isColour(bg)) return bg
  return dark ? DEFAULT_BG.dark : DEFAULT_BG.light
}
