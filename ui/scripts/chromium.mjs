// Headless Chromium for the page checks: the system's build, with nothing of its own that reaches
// out to the network, so the checks see only the pages under test.
import { chromium } from 'playwright-core'

export const CHROMIUM = '/usr/bin/chromium'

export function launchChromium() {
  return chromium.launch({
    executablePath: CHROMIUM,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  })
}
