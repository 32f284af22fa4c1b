// The panel's pages in Debian's Chromium against the built program. CTest runs it with the
// program's path and the build folder; nothing here is retried and every wait is generous, so
// that a loaded two-core machine passes as a quiet one does.
const path = require('path');
const { defineConfig } = require('@playwright/test');

const out = process.env.ORBALT_BROWSER_OUT || path.join(__dirname, 'out');

module.exports = defineConfig({
  testDir: path.join(__dirname, 'pages'),
  outputDir: path.join(out, 'results'),
  snapshotPathTemplate: path.join(out, 'snapshots', '{testFilePath}', '{arg}{ext}'),
  timeout: 180_000,
  expect: { timeout: 30_000 },
  retries: 0,
  fullyParallel: false,
  workers: Number(process.env.ORBALT_BROWSER_WORKERS || 2),
  forbidOnly: true,
  reporter: [['list']],
  use: {
    headless: true,
    // The program and the browser read the same clock in the same zone.
    timezoneId: Intl.DateTimeFormat().resolvedOptions().timeZone,
    locale: 'ru-RU',
    viewport: { width: 1280, height: 800 },
    actionTimeout: 30_000,
    navigationTimeout: 60_000,
    trace: 'off',
    screenshot: 'off',
    launchOptions: {
      executablePath: process.env.ORBALT_CHROMIUM || '/usr/bin/chromium',
      args: [
        '--disable-gpu',
        '--disable-quic',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-default-apps',
        '--use-fake-ui-for-media-stream',
        '--use-fake-device-for-media-stream',
        '--autoplay-policy=no-user-gesture-required',
      ],
    },
  },
});
