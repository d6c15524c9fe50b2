// A list the core keeps (sent notes, requests): read once when shown, replaced whenever the core
// sends it again, newest first, with a clock for the times it shows.
import { onBeforeUnmount, onMounted, ref, type Ref } from 'vue'
import { listen, type Unlisten } from './shell'

export function useLiveList<T extends { createdAt: number }>(event: string, load: () => Promise<T[]>) {
  const items = ref([]) as Ref<T[]>
  const loaded = ref(false)
  const now = ref(Math.floor(Date.now() / 1000))

  function show(list: unknown) {
    if (!Array.isArray(list)) return
    items.value = [...(list as T[])].sort((a, b) => b.createdAt - a.createdAt)
    loaded.value = true
  }

  let unlisten: Unlisten | null = null
  let ticker: ReturnType<typeof setInterval> | undefined

  onMounted(async () => {
    unlisten = listen(event, show)
    // The times left move while the list is on screen; nothing ticks once it is gone.
    ticker = setInterval(() => (now.value = Math.floor(Date.now() / 1000)), 30_000)
    try {
      show(await load())
    } catch {
      loaded.value = true
    }
  })

  onBeforeUnmount(() => {
    unlisten?.()
    clearInterval(ticker)
  })

  return { items, loaded, now, show }
}
