// The lifetimes a note can be given, as the forms offer them and the sent list names them, and the
// longest note, in UTF-16 code units as string length counts them.
export const MAX_NOTE_LENGTH = 100000
export const DEFAULT_TTL_SECONDS = 86400

export const LIFETIMES = [
  { label: '5 minutes', seconds: 300 },
  { label: '15 minutes', seconds: 900 },
  { label: '1 hour', seconds: 3600 },
  { label: '4 hours', seconds: 14400 },
  { label: '12 hours', seconds: 43200 },
  { label: '24 hours', seconds: 86400 },
] as const

export function lifetimeLabel(seconds: number): string {
  const known = LIFETIMES.find((option) => option.seconds === seconds)
  if (known) return known.label
  if (seconds % 3600 === 0) return seconds === 3600 ? '1 hour' : `${seconds / 3600} hours`
  const minutes = Math.max(1, Math.round(seconds / 60))
  return minutes === 1 ? '1 minute' : `${minutes} minutes`
}
