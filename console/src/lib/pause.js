// Waiting in an async function: the polls' gaps and the save queue's quiet time.

/** Resolves after MS milliseconds. */
export function pause(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms))
}
