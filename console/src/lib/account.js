// The panel account as the page last showed it, against what the router's
// record now says: a sign-out or another account made on another page or
// device is named, not shown silently.

/**
 * How the router's account AFTER ({loggedIn, email}) differs from BEFORE:
 * "signed-out", "other-account", "signed-in", or null when it is the same.
 */
export function accountChange(before, after) {
  if (!before || !after) return null
  if (before.loggedIn && !after.loggedIn) return 'signed-out'
  if (!before.loggedIn && after.loggedIn) return 'signed-in'
  if (before.loggedIn && after.loggedIn && before.email !== after.email) return 'other-account'
  return null
}
