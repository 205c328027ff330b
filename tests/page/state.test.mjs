// What the launcher state drives: the server status, the link buttons, the settings form,
// and the polling itself.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { launcherState, result, pageSuite, updateState } from './harness.mjs';

const open = pageSuite();
let page;

function serverStatus() {
  return page.page.$eval('#server-status', (el) => ({
    state: el.dataset.state,
    text: document.getElementById('status-text').textContent,
    dot: getComputedStyle(el.querySelector('.status-dot')).backgroundColor,
  }));
}

test('the page loads under its security policy with its style sheet applied', async () => {
  page = await open({ held: ['getState', 'getUpdateState'] });
  assert.deepEqual(await page.violations(), []);
  assert.equal(await page.page.title(), 'Talmora Online');
  const look = await page.page.evaluate(() => ({
    background: getComputedStyle(document.body).backgroundColor,
    title: getComputedStyle(document.getElementById('title')).color,
  }));
  assert.deepEqual(look, { background: 'rgb(20, 22, 28)', title: 'rgb(201, 162, 75)' });
  // Before the first state: checking, only the website link.
  assert.deepEqual(await serverStatus(), { state: 'checking', text: 'Checking…', dot: 'rgb(217, 164, 65)' });
  assert.deepEqual(
    [await page.visible('link-website'), await page.visible('link-register'), await page.visible('link-discord')],
    [true, false, false]);
});

test('the server status follows every state, an unknown text shown as it is', async () => {
  const cases = [
    { server: 'online', state: 'online', text: 'Online', dot: 'rgb(70, 196, 111)' },
    { server: 'offline', state: 'offline', text: 'Offline', dot: 'rgb(217, 83, 79)' },
    { server: 'checking', state: 'checking', text: 'Checking…', dot: 'rgb(217, 164, 65)' },
    { server: 'maintenance', state: 'maintenance', text: 'maintenance', dot: 'rgb(217, 164, 65)' },
    { server: 'constructor', state: 'constructor', text: 'constructor', dot: 'rgb(217, 164, 65)' },
    { server: 'Online', state: 'Online', text: 'Online', dot: 'rgb(217, 164, 65)' },
  ];
  page = await open();
  for (const { server: status, ...want } of cases) {
    await page.reply('getState', launcherState({ server: status }));
    await page.tick(2000);
    assert.deepEqual(await serverStatus(), want, status);
  }
});

test('link buttons are shown for true entries only, on every state', async () => {
  const cases = [
    { links: { website: true, register: false, discord: true }, shown: [true, false, true] },
    { links: { website: false, register: true }, shown: [false, true, false] },
    { links: { website: true, register: true, discord: true }, shown: [true, true, true] },
    { links: { website: 'yes', register: 1, discord: null }, shown: [false, false, false] },
    { links: undefined, shown: [false, false, false] },
    { links: { website: true, register: false, discord: true }, shown: [true, false, true] },
  ];
  page = await open();
  for (const { links, shown } of cases) {
    const state = launcherState();
    if (links === undefined) delete state.links;
    else state.links = links;
    await page.reply('getState', state);
    await page.tick(2000);
    const visible = [
      await page.visible('link-website'),
      await page.visible('link-register'),
      await page.visible('link-discord'),
    ];
    assert.deepEqual(visible, shown, JSON.stringify(links));
  }
});

test('a link button opens its link; only a failed open shows the error', async () => {
  page = await open({
    replies: { getState: launcherState({ links: { website: true, register: true, discord: true } }) },
  });
  await page.click('link-website');
  assert.deepEqual(await page.message(), { text: '', error: false });

  await page.reply('openLink', result('cannot open the browser'));
  await page.click('link-discord');
  assert.deepEqual(await page.message(), { text: 'cannot open the browser', error: true });

  await page.reject('openLink', { text: 'function arguments mismatch' });
  await page.click('link-register');
  assert.deepEqual(await page.message(), { text: 'cannot open the browser', error: true }, 'a rejection changes nothing');
  assert.deepEqual(await page.calls('openLink'), [['website'], ['discord'], ['register']]);
  assert.deepEqual(await page.uncaught(1), ['function arguments mismatch']);
});

function settingsForm() {
  return page.page.evaluate(() => {
    const el = (id) => document.getElementById(id);
    return {
      options: [...el('resolution').options].map((o) => `${o.value}=${o.textContent}`),
      resolution: el('resolution').value,
      classic: el('look-classic').checked,
      fresh: el('look-fresh').checked,
      sound: el('sound').checked,
    };
  });
}

test('the settings are filled once, from the first state', async () => {
  page = await open({
    replies: {
      getState: launcherState({
        settings: { resolution: '1024x768', sound: false, freshLook: false },
        resolutions: ['800x600', '1024x768'],
      }),
    },
  });
  const first = {
    options: ['800x600=800 × 600', '1024x768=1024 × 768'],
    resolution: '1024x768',
    classic: true,
    fresh: false,
    sound: false,
  };
  assert.deepEqual(await settingsForm(), first);

  // config.ini changed behind the page: the controls keep what they show.
  await page.reply('getState', launcherState({
    settings: { resolution: '800x600', sound: true, freshLook: true },
    resolutions: ['640x480'],
  }));
  await page.tick(4000);
  assert.deepEqual(await settingsForm(), first);
  assert.equal(await page.count('saveSettings'), 0, 'filling the form saves nothing');
});

test('the settings form shows the fresh look and sound as the first state says', async () => {
  page = await open({
    replies: {
      getState: launcherState({
        settings: { resolution: '800x600', sound: true, freshLook: true },
        resolutions: ['800x600', '1024x768', '1920x1080x2'],
      }),
    },
  });
  assert.deepEqual(await settingsForm(), {
    options: ['800x600=800 × 600', '1024x768=1024 × 768', '1920x1080x2=1920 × 1080x2'],
    resolution: '800x600',
    classic: false,
    fresh: true,
    sound: true,
  });
});

test('every change of a setting is saved at once', async () => {
  page = await open({
    replies: { getState: launcherState({ settings: { resolution: '1024x768', sound: true, freshLook: true } }) },
  });
  const note = () => page.text('settings-note');
  assert.equal(await note(), '');

  await page.page.selectOption('#resolution', '800x600');
  assert.equal(await note(), 'Saved.');
  await page.page.click('#look-classic');
  await page.page.click('#sound');
  await page.page.click('#look-fresh');
  assert.deepEqual(await page.calls('saveSettings'), [
    [{ resolution: '800x600', sound: true, freshLook: true }],
    [{ resolution: '800x600', sound: true, freshLook: false }],
    [{ resolution: '800x600', sound: false, freshLook: false }],
    [{ resolution: '800x600', sound: false, freshLook: true }],
  ]);

  await page.reply('saveSettings', result('cannot write config.ini: permission denied'));
  await page.page.click('#sound');
  assert.equal(await note(), 'cannot write config.ini: permission denied');
  assert.deepEqual(await page.message(), { text: '', error: false });

  await page.reply('saveSettings', result());
  await page.page.selectOption('#resolution', '1024x768');
  assert.equal(await note(), 'Saved.');

  await page.reject('saveSettings', { message: 'bridge gone' });
  await page.page.click('#sound');
  assert.equal(await note(), 'Saved.', 'a rejection changes nothing');
  assert.deepEqual(await page.message(), { text: '', error: false });
  assert.deepEqual(await page.uncaught(1), ['bridge gone']);
});

test('a rejected state is shown as an error and polling goes on', async () => {
  const cases = [
    { rejection: { text: 'function arguments mismatch' }, shown: 'function arguments mismatch' },
    { rejection: { message: 'internal error: boom' }, shown: 'internal error: boom' },
  ];
  page = await open();
  for (const { rejection, shown } of cases) {
    await page.reject('getState', rejection);
    await page.tick(2000);
    assert.deepEqual(await page.message(), { text: shown, error: true });
  }
  await page.reject('getState', undefined);
  await page.reply('getState', launcherState({ server: 'offline' }));
  await page.tick(2000);
  assert.equal(await page.text('status-text'), 'Offline');
});

test('polling runs every 2 s and 0.5 s while visible and pauses while hidden', async () => {
  page = await open();
  const counts = async () => [await page.count('getState'), await page.count('getUpdateState')];
  assert.deepEqual(await counts(), [1, 1], 'once at start');
  await page.tick(499);
  assert.deepEqual(await counts(), [1, 1]);
  await page.tick(1);
  assert.deepEqual(await counts(), [1, 2]);
  await page.tick(1500);
  assert.deepEqual(await counts(), [2, 5]);

  await page.setHidden(true);
  await page.tick(6000);
  assert.deepEqual(await counts(), [2, 5], 'no calls while hidden');

  await page.setHidden(false);
  await page.tick(2000);
  assert.deepEqual(await counts(), [3, 9], 'the same timers go on');
});

test('the download limit is chosen from the first state and saved at once', async () => {
  const MiB = 1048576;
  page = await open({ replies: { getState: launcherState({ downloadLimit: 5 * MiB }) } });
  const limit = () => page.page.$eval('#download-limit', (el) => ({
    value: el.value,
    options: [...el.options].map((o) => o.textContent),
  }));
  assert.deepEqual(await limit(), {
    value: String(5 * MiB),
    options: ['No limit', '1 MB/s', '2 MB/s', '5 MB/s', '10 MB/s', '20 MB/s', '50 MB/s'],
  });
  await page.page.selectOption('#download-limit', String(20 * MiB));
  assert.deepEqual(await page.calls('setDownloadLimit'), [[20 * MiB]]);
  assert.equal(await page.text('settings-note'), 'Saved.');

  await page.reply('setDownloadLimit', result('cannot save the download limit: disk full'));
  await page.page.selectOption('#download-limit', '0');
  assert.deepEqual((await page.calls('setDownloadLimit')).at(-1), [0]);
  assert.equal(await page.text('settings-note'), 'cannot save the download limit: disk full');
  assert.equal((await limit()).value, String(20 * MiB), 'the limit in force stays chosen');

  // Later states leave the choice to the player.
  await page.reply('setDownloadLimit', result());
  await page.page.selectOption('#download-limit', '0');
  await page.reply('getState', launcherState({ downloadLimit: MiB }));
  await page.tick(2000);
  assert.equal((await limit()).value, '0');
});

test('a limit that is not among the choices is shown as it is', async () => {
  page = await open({ replies: { getState: launcherState({ downloadLimit: 3 * 1048576 }) } });
  const chosen = await page.page.$eval('#download-limit', (el) => el.selectedOptions[0].textContent);
  assert.equal(chosen, '3 MB/s');
});

test('the page fits the window with every control showing', async () => {
  page = await open({
    replies: {
      getState: launcherState({ links: { website: true, register: true, discord: true } }),
      getUpdateState: updateState({ phase: 'updating', canPlay: false, package: 'download', bytesDone: 1, bytesTotal: 2 }),
    },
  });
  const fit = await page.page.evaluate(() => ({
    scroll: [document.documentElement.scrollWidth, document.documentElement.scrollHeight],
    window: [innerWidth, innerHeight],
    clipped: [...document.querySelectorAll('.launcher [id]')]
      .filter((el) => !el.hidden && el.getClientRects().length > 0)
      .filter((el) => {
        const r = el.getBoundingClientRect();
        const panel = el.closest('#settings');
        const limit = panel ? panel.getBoundingClientRect().bottom : innerHeight;
        return r.bottom > Math.min(innerHeight, limit) || r.right > innerWidth;
      })
      .map((el) => el.id),
  }));
  assert.deepEqual(fit.scroll, fit.window);
  assert.deepEqual(fit.clipped, []);
});
