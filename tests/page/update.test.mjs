// The update area and the Play button as the update state drives them.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { launcherState, updateState, pageSuite } from './harness.mjs';

const open = pageSuite();
let page;

const GiB = 1073741824;
const MiB = 1048576;

// Each case follows the one before it on the same page, so a row also shows that what the
// previous row set (bar, error class, retry, Play) is undone.
const table = [
  {
    name: 'idle',
    u: { phase: 'idle', build: 0, canPlay: false },
    want: { text: '', error: false, bar: 'hidden', detail: '', retry: false, play: false },
  },
  {
    name: 'checking',
    u: { phase: 'checking', canPlay: false },
    want: { text: 'Checking for updates…', error: false, bar: 'hidden', detail: '', retry: false, play: false },
  },
  {
    name: 'download',
    u: { phase: 'updating', canPlay: false, package: 'download', bytesDone: 512 * 1024, bytesTotal: MiB, filesDone: 0, filesTotal: 1, current: 'base.zip' },
    want: { text: 'Downloading game… 50%', error: false, bar: `${512 * 1024} of ${MiB}`, detail: '512 KB / 1.0 MB', retry: false, play: false, pause: true },
  },
  {
    name: 'download wins over verifying',
    u: { phase: 'updating', canPlay: false, package: 'download', verifying: true, bytesDone: 1, bytesTotal: 3, filesDone: 5, filesTotal: 9 },
    want: { text: 'Downloading game… 33%', error: false, bar: '1 of 3', detail: '0 KB / 0 KB', retry: false, play: false, pause: true },
  },
  {
    name: 'download of an unknown size',
    u: { phase: 'updating', canPlay: false, package: 'download', bytesDone: 0, bytesTotal: 0 },
    want: { text: 'Downloading game… 0%', error: false, bar: '0 of 1', detail: '0 KB / 0 KB', retry: false, play: false, pause: true },
  },
  {
    name: 'install',
    u: { phase: 'updating', canPlay: false, package: 'install', filesDone: 3, filesTotal: 10, bytesDone: 5, bytesTotal: 9 },
    want: { text: 'Installing game files…', error: false, bar: '3 of 10', detail: '3 / 10 files', retry: false, play: false },
  },
  {
    name: 'install wins over verifying',
    u: { phase: 'updating', canPlay: false, package: 'install', verifying: true, filesDone: 0, filesTotal: 0 },
    want: { text: 'Installing game files…', error: false, bar: '0 of 1', detail: '', retry: false, play: false },
  },
  {
    name: 'verifying',
    u: { phase: 'updating', canPlay: false, verifying: true, filesDone: 40, filesTotal: 120, bytesDone: 7, bytesTotal: 8 },
    want: { text: 'Checking game files…', error: false, bar: '40 of 120', detail: '', retry: false, play: false },
  },
  {
    name: 'updating files',
    u: { phase: 'updating', canPlay: false, filesDone: 2, filesTotal: 5, bytesDone: 1.5 * GiB, bytesTotal: 3 * GiB, current: 'data/world.pak' },
    want: { text: 'Updating… 50%', error: false, bar: `${1.5 * GiB} of ${3 * GiB}`, detail: '1.50 GB / 3.00 GB (2/5 files) data/world.pak', retry: false, play: false, pause: true },
  },
  {
    name: 'updating, percentage rounded down',
    u: { phase: 'updating', canPlay: false, filesDone: 0, filesTotal: 1, bytesDone: 999, bytesTotal: 1000, current: '' },
    want: { text: 'Updating… 99%', error: false, bar: '999 of 1000', detail: '1 KB / 1 KB (0/1 files) ', retry: false, play: false, pause: true },
  },
  {
    name: 'paused',
    u: { phase: 'paused', build: 0, canPlay: false, canRetry: true },
    want: { text: 'Paused. What was downloaded is kept.', error: false, bar: 'hidden', detail: '', retry: true, retryLabel: 'Resume', play: false },
  },
  {
    name: 'up to date',
    u: { phase: 'uptodate', build: 42, canPlay: true },
    want: { text: 'Up to date (build 42)', error: false, bar: 'hidden', detail: '', retry: false, play: true },
  },
  {
    name: 'failed',
    u: { phase: 'failed', build: 42, canPlay: false, canRetry: true, error: 'Update failed: disk full' },
    want: { text: 'Update failed: disk full', error: true, bar: 'hidden', detail: '', retry: true, play: false },
  },
  {
    name: 'offline',
    u: { phase: 'offline', canPlay: true, canRetry: true, error: 'Could not check for updates' },
    want: { text: 'Could not check for updates. You can still play, but the game may be out of date.', error: false, bar: 'hidden', detail: '', retry: true, play: true },
  },
  {
    name: 'invalid',
    u: { phase: 'invalid', canPlay: false, canRetry: true, error: 'Update rejected: update manifest is older than the installed build' },
    want: { text: 'Update rejected: update manifest is older than the installed build', error: true, bar: 'hidden', detail: '', retry: true, play: false },
  },
  {
    name: 'not configured',
    u: { phase: 'notconfigured', canPlay: true, error: 'Updates not configured' },
    want: { text: 'Updates not configured. Playing without updates.', error: false, bar: 'hidden', detail: '', retry: false, play: true },
  },
  {
    name: 'restarting',
    u: { phase: 'restarting', canPlay: false },
    want: { text: 'Launcher updated. Restarting…', error: false, bar: 'hidden', detail: '', retry: false, play: false },
  },
  {
    name: 'a download again, after a final phase',
    u: { phase: 'updating', canPlay: false, package: 'download', bytesDone: MiB, bytesTotal: 2 * MiB },
    want: { text: 'Downloading game… 50%', error: false, bar: `${MiB} of ${2 * MiB}`, detail: '1.0 MB / 2.0 MB', retry: false, play: false, pause: true },
  },
  {
    name: 'an unknown phase',
    u: { phase: 'sleeping', canPlay: false, canRetry: false, error: 'something' },
    want: { text: '', error: false, bar: 'hidden', detail: '', retry: false, play: false },
  },
  {
    name: 'an unknown phase may still allow play',
    u: { phase: 'idle', canPlay: true },
    want: { text: '', error: false, bar: 'hidden', detail: '', retry: false, play: true },
  },
];

test('every phase and condition of the update table, in its order', async () => {
  page = await open({ replies: { getUpdateState: updateState({ phase: 'idle', canPlay: false }) } });
  for (const { name, u, want } of table) {
    const record = updateState(u);
    if (!('error' in u)) delete record.error;
    await page.reply('getUpdateState', record);
    await page.tick(500);
    assert.deepEqual(await page.update(), { phase: u.phase, retryLabel: 'Retry', pause: false, ...want }, name);
  }
});

test('byte counts are shown in KB, MB and GB', async () => {
  const cases = [
    [0, '0 KB'],
    [511, '0 KB'],
    [512, '1 KB'],
    [1536, '2 KB'],
    [1048575, '1024 KB'],
    [MiB, '1.0 MB'],
    [1.25 * MiB, '1.3 MB'],
    [GiB - 1, '1024.0 MB'],
    [GiB, '1.00 GB'],
    [1.5 * GiB, '1.50 GB'],
    [40 * GiB, '40.00 GB'],
  ];
  page = await open();
  for (const [bytes, shown] of cases) {
    await page.reply('getUpdateState', updateState({ phase: 'updating', canPlay: false, package: 'download', bytesDone: bytes, bytesTotal: bytes }));
    await page.tick(500);
    assert.equal(await page.text('update-detail'), `${shown} / ${shown}`, `${bytes} bytes`);
  }
});

test('the page starts with Play disabled and the update area empty', async () => {
  page = await open({ held: ['getState', 'getUpdateState'] });
  assert.deepEqual(await page.update(), {
    phase: 'idle', text: '', error: false, bar: 'hidden', detail: '', retry: false, retryLabel: 'Retry',
    pause: false, play: false,
  });
});

test('Retry hides itself at once, then checks for updates and reads the new state', async () => {
  page = await open({
    replies: { getUpdateState: updateState({ phase: 'offline', canPlay: true, canRetry: true, error: 'Could not check for updates' }) },
    held: ['checkUpdates'],
  });
  assert.equal(await page.visible('update-retry'), true);
  await page.click('update-retry');
  assert.equal(await page.visible('update-retry'), false);
  assert.equal(await page.count('checkUpdates'), 1);

  const reads = await page.count('getUpdateState');
  await page.reply('getUpdateState', updateState({ phase: 'checking', canPlay: false }));
  await page.settle('checkUpdates', 'resolve', { ok: true });
  assert.equal(await page.count('getUpdateState'), reads + 1, 'read right after the check started');
  const shown = await page.update();
  assert.equal(shown.text, 'Checking for updates…');
  assert.equal(shown.retry, false);
  assert.equal(shown.play, false);
});

test('a failing check for updates shows nothing', async () => {
  page = await open({
    replies: { getUpdateState: updateState({ phase: 'failed', canPlay: false, canRetry: true, error: 'Update failed: x' }) },
  });
  await page.reject('checkUpdates', { text: 'bridge panic' });
  await page.click('update-retry');
  await page.tick(500);
  assert.deepEqual(await page.message(), { text: '', error: false });
  // The next poll brings Retry back: the launcher still offers it.
  assert.equal(await page.visible('update-retry'), true);
  // Left uncaught on purpose: the browser reports it, the player sees nothing.
  assert.deepEqual(await page.uncaught(1), ['bridge panic']);
});

test('a rejected update state is shown as an error and polling goes on', async () => {
  page = await open();
  await page.reject('getUpdateState', { text: 'function arguments mismatch' });
  await page.tick(500);
  assert.deepEqual(await page.message(), { text: 'function arguments mismatch', error: true });

  await page.reject('getUpdateState', undefined);
  await page.reply('getUpdateState', updateState({ phase: 'checking', canPlay: false }));
  await page.tick(500);
  assert.equal(await page.text('update-text'), 'Checking for updates…');
});

test('Pause hides itself at once, then pauses and reads the new state; Resume checks again', async () => {
  page = await open({
    replies: { getUpdateState: updateState({ phase: 'updating', canPlay: false, package: 'download', bytesDone: 1, bytesTotal: 2 }) },
    held: ['pauseUpdate'],
  });
  assert.equal(await page.visible('update-pause'), true);
  await page.click('update-pause');
  assert.equal(await page.visible('update-pause'), false);
  assert.deepEqual(await page.calls('pauseUpdate'), [[]]);

  const reads = await page.count('getUpdateState');
  await page.reply('getUpdateState', updateState({ phase: 'paused', build: 0, canPlay: false, canRetry: true }));
  await page.settle('pauseUpdate', 'resolve', { ok: true });
  assert.equal(await page.count('getUpdateState'), reads + 1, 'read right after the pause');
  const paused = await page.update();
  assert.deepEqual([paused.text, paused.retry, paused.retryLabel, paused.pause, paused.play],
    ['Paused. What was downloaded is kept.', true, 'Resume', false, false]);

  await page.reply('getUpdateState', updateState({ phase: 'checking', canPlay: false }));
  await page.click('update-retry');
  assert.equal(await page.count('checkUpdates'), 1, 'resuming is a new check');
  await page.tick(500);
  assert.deepEqual([(await page.update()).retryLabel, (await page.update()).retry], ['Retry', false]);
});

test('the transfer lines show the download limit while one is set', async () => {
  const cases = [
    { limit: 0, text: 'Downloading game… 50%' },
    { limit: 2 * MiB, text: 'Downloading game… 50% (limit 2 MB/s)' },
    { limit: 1.5 * MiB, text: 'Downloading game… 50% (limit 1.5 MB/s)' },
    { limit: 512 * 1024, text: 'Downloading game… 50% (limit 512 KB/s)' },
  ];
  page = await open({
    replies: { getUpdateState: updateState({ phase: 'updating', canPlay: false, package: 'download', bytesDone: 1, bytesTotal: 2 }) },
  });
  for (const { limit, text } of cases) {
    await page.reply('getState', launcherState({ downloadLimit: limit }));
    await page.tick(2000);
    assert.equal(await page.text('update-text'), text, `${limit}`);
  }
  await page.reply('getUpdateState', updateState({ phase: 'updating', canPlay: false, filesDone: 1, filesTotal: 2, bytesDone: 1, bytesTotal: 2 }));
  await page.tick(500);
  assert.equal(await page.text('update-text'), 'Updating… 50% (limit 512 KB/s)');
  await page.reply('getUpdateState', updateState({ phase: 'updating', canPlay: false, verifying: true, filesDone: 1, filesTotal: 2 }));
  await page.tick(500);
  assert.equal(await page.text('update-text'), 'Checking game files…', 'no transfer, no limit shown');
});
