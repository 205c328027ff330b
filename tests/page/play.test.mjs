// The Play button: started at once, disabled through the reply and a pause after it, and the
// launcher's answer in the message line.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { result, updateState, pageSuite } from './harness.mjs';

const open = pageSuite();
let page;

const playable = { replies: { getUpdateState: updateState({ phase: 'uptodate', canPlay: true }) }, held: ['play'] };

// Replies to the pending play call with `outcome` and checks the message it leaves, the
// immediate refresh, and the 1500 ms pause that follows, while polling keeps saying canPlay.
async function replyAndPause(outcome, value, shown) {
  const states = await page.count('getState');
  await page.settle('play', outcome, value);
  assert.deepEqual(await page.message(), shown);
  assert.equal(await page.count('getState'), states + 1, 'the state is read right after the reply');
  assert.equal(await page.disabled('play'), true, 'still paused');
  await page.tick(1499);
  assert.equal(await page.disabled('play'), true, 'still paused 1499 ms after the reply');
  await page.tick(1);
  assert.equal(await page.disabled('play'), false, 'enabled 1500 ms after the reply');
}

test('Play is disabled at once, says Starting…, then Game started.', async () => {
  page = await open(playable);
  assert.equal(await page.disabled('play'), false);
  await page.click('play');
  assert.equal(await page.disabled('play'), true);
  assert.deepEqual(await page.message(), { text: 'Starting…', error: false });
  assert.equal(await page.count('play'), 1);

  // However long the launcher takes, the button stays disabled until it answers.
  await page.tick(5000);
  assert.equal(await page.disabled('play'), true);
  await replyAndPause('resolve', result(), { text: 'Game started.', error: false });
});

test('a failed Play shows the launcher error, and the pause still applies', async () => {
  page = await open(playable);
  await page.click('play');
  await replyAndPause('resolve', result('Talmora.exe not found in /games/Talmora'),
    { text: 'Talmora.exe not found in /games/Talmora', error: true });

  // The next click clears the error class with its Starting… text.
  await page.click('play');
  assert.deepEqual(await page.message(), { text: 'Starting…', error: false });
  await replyAndPause('resolve', result(), { text: 'Game started.', error: false });
});

test('a rejected Play shows the rejection as an error, and the pause still applies', async () => {
  page = await open(playable);
  await page.click('play');
  await replyAndPause('reject', 'function arguments mismatch',
    { text: 'function arguments mismatch', error: true });
});

test('after the pause Play follows the update state again', async () => {
  page = await open(playable);
  await page.click('play');
  await page.reply('getUpdateState', updateState({ phase: 'checking', canPlay: false }));
  await page.settle('play', 'resolve', result());
  await page.tick(1500);
  assert.equal(await page.disabled('play'), true, 'canPlay false keeps it disabled');
  await page.reply('getUpdateState', updateState({ phase: 'uptodate', canPlay: true }));
  await page.tick(500);
  assert.equal(await page.disabled('play'), false);
});
