// Takes a picture of the page at the window's size with the launcher functions stubbed, to
// look at the layout by eye:
//
//   TALMORA_PAGE_SERVER=build/default/tests/page/talmora-page-server \
//     node tests/page/screenshot.mjs /tmp/page.png [scene]
//
// Scenes: "download" (default: first install in progress), "updating" (a long file name),
// "ready" (up to date, all links), "failed" (a long update error), "refused" (offline, and a
// long Play error), "limited" (a download under a 2 MB/s limit), "paused".
import {
  launchBrowser, launcherState, openPage, result, startPageServer, updateState,
} from './harness.mjs';

const scenes = {
  download: {
    getState: launcherState({ server: 'online' }),
    getUpdateState: updateState({
      phase: 'updating', canPlay: false, package: 'download',
      bytesDone: 1288490188, bytesTotal: 3221225472, filesDone: 0, filesTotal: 1, current: 'base.zip',
    }),
  },
  limited: {
    getState: launcherState({ downloadLimit: 2097152 }),
    getUpdateState: updateState({
      phase: 'updating', canPlay: false, filesDone: 17, filesTotal: 230, bytesDone: 734003200,
      bytesTotal: 1610612736, current: 'data/world/terrain/region-0042.pak',
    }),
  },
  paused: {
    getState: launcherState({ downloadLimit: 2097152 }),
    getUpdateState: updateState({ phase: 'paused', build: 0, canPlay: false, canRetry: true }),
  },
  ready: {
    getState: launcherState({ links: { website: true, register: true, discord: true } }),
    getUpdateState: updateState({ phase: 'uptodate', build: 1042, canPlay: true }),
  },
  failed: {
    getState: launcherState({ server: 'offline' }),
    getUpdateState: updateState({
      phase: 'failed', canPlay: false, canRetry: true,
      error: 'Update failed: cannot replace data/world/terrain/region-0042.pak: the file is in use by another program',
    }),
  },
  refused: {
    getState: launcherState({ server: 'offline' }),
    getUpdateState: updateState({
      phase: 'offline', canPlay: true, canRetry: true, error: 'Could not check for updates',
    }),
    play: result('cannot start the local relay: listen tcp 127.77.7.1:5999: bind: address already in use'),
  },
  updating: {
    getState: launcherState(),
    getUpdateState: updateState({
      phase: 'updating', canPlay: false, filesDone: 17, filesTotal: 230, bytesDone: 734003200,
      bytesTotal: 1610612736, current: 'data/world/terrain/region-0042-with-a-rather-long-name.pak',
    }),
  },
};

const [output = '/tmp/talmora-page.png', scene = 'download'] = process.argv.slice(2);
if (!scenes[scene]) throw new Error(`unknown scene ${scene}: ${Object.keys(scenes).join(', ')}`);

const server = await startPageServer();
const browser = await launchBrowser();
try {
  const page = await openPage(browser, server, { replies: scenes[scene] });
  if (scene === 'refused') await page.click('play');
  const overflow = await page.page.evaluate(() => ({
    scroll: [document.documentElement.scrollWidth, document.documentElement.scrollHeight],
    clipped: [...document.querySelectorAll('.launcher *')]
      .filter((el) => el.id && !el.hidden && el.getBoundingClientRect().bottom > innerHeight)
      .map((el) => el.id),
  }));
  await page.page.screenshot({ path: output });
  console.log(`${output}: document ${overflow.scroll.join(' x ')}, below the window: ${overflow.clipped.join(', ') || 'nothing'}`);
  await page.close();
} finally {
  await browser.close();
  await server.stop();
}
