// How long an unread note has left, as a note server states it and as the pages say it.

// The longest lifetime a note can be given; anything beyond it is not an answer to trust.
export const MAX_LIFETIME_SECONDS = 86_400

// The server's "expiresIn": whole seconds, or null when missing or not believable.
export function parseExpiresIn(value: unknown): number | null {
  return typeof value === 'number' && Number.isInteger(value) && value >= 0 && value <= MAX_LIFETIME_SECONDS
    ? value
    : null
}

// "in 14 minutes": minutes to the nearest one below an hour, hours to the nearest one above, so
// the figure never claims more precision than a page left open for a while can keep.
export function expiresInWords(seconds: number): string {
  if (seconds < 60) return 'in less than a minute'
  const minutes = Math.round(seconds / 60)
  if (minutes < 60) return minutes === 1 ? 'in 1 minute' : `in ${minutes} minutes`
  const hours = Math.round(seconds / 3600)
  return hours === 1 ? 'in about an hour' : `in about ${hours} hours`
}
