// The launcher page's behaviour. It reaches the launcher only through the global functions
// that the window binds (getState, getUpdateState, checkUpdates, pauseUpdate, play,
// saveSettings, setDownloadLimit, openLink), each returning a promise. Elements are found only by id, by data-state,
// data-phase and data-link, and by the class "error", so the look can change freely.
(function () {
  'use strict';

  const stateInterval = 2000;
  const updateInterval = 500;
  // Keeps a double click from starting two game clients.
  const playPause = 1500;

  let settingsLoaded = false;
  let canPlay = false;
  let playCooldown = false;
  // The player's download limit in bytes per second, 0 for none, as the launcher last said.
  let downloadLimit = 0;

  // A Map, so that a server text such as "constructor" finds nothing and is shown raw.
  const STATUS_TEXT = new Map([
    ['online', 'Online'],
    ['offline', 'Offline'],
    ['checking', 'Checking…'],
  ]);

  const byId = (id) => document.getElementById(id);
  const serverStatus = byId('server-status');
  const statusText = byId('status-text');
  const resolution = byId('resolution');
  const lookClassic = byId('look-classic');
  const lookFresh = byId('look-fresh');
  const sound = byId('sound');
  const settingsNote = byId('settings-note');
  const limitSelect = byId('download-limit');
  const update = byId('update');
  const updateText = byId('update-text');
  const updateBar = byId('update-bar');
  const updateDetail = byId('update-detail');
  const updateRetry = byId('update-retry');
  const updatePause = byId('update-pause');
  const message = byId('message');
  const playButton = byId('play');
  const linkButtons = document.querySelectorAll('[data-link]');

  // Calls a bridge function by name. A missing function or one that throws becomes a
  // rejected promise, like any other failure of the bridge.
  function call(name, ...args) {
    return new Promise((resolve) => resolve(globalThis[name](...args)));
  }

  // The text of a rejection: the bridge rejects with a text, a script fault with an Error.
  function reasonText(reason) {
    if (reason instanceof Error) return reason.message;
    if (reason && typeof reason.message === 'string') return reason.message;
    return String(reason);
  }

  function showMessage(text, isError) {
    message.textContent = text || '';
    message.classList.toggle('error', Boolean(isError));
  }

  function formatBytes(n) {
    if (n >= 1073741824) return (n / 1073741824).toFixed(2) + ' GB';
    if (n >= 1048576) return (n / 1048576).toFixed(1) + ' MB';
    return Math.round(n / 1024) + ' KB';
  }

  // A rate as the limit choice names it: "2 MB/s", "1.5 MB/s", "512 KB/s".
  function formatRate(n) {
    if (n >= 1048576) return Number((n / 1048576).toFixed(1)) + ' MB/s';
    return Math.max(1, Math.round(n / 1024)) + ' KB/s';
  }

  // " (limit 2 MB/s)" while a limit is set, for the lines of a transfer.
  function limitNote() {
    return downloadLimit > 0 ? ' (limit ' + formatRate(downloadLimit) + ')' : '';
  }

  function percent(done, total) {
    return total ? Math.floor((done * 100) / total) : 0;
  }

  function updatePlayButton() {
    playButton.disabled = !canPlay || playCooldown;
  }

  function refresh() {
    return call('getState').then(render, (reason) => showMessage(reasonText(reason), true));
  }

  function refreshUpdate() {
    return call('getUpdateState').then(renderUpdate, (reason) =>
      showMessage(reasonText(reason), true));
  }

  function render(state) {
    serverStatus.dataset.state = state.server;
    statusText.textContent = STATUS_TEXT.has(state.server)
      ? STATUS_TEXT.get(state.server)
      : state.server;
    if (!settingsLoaded) fillSettings(state);
    downloadLimit = Number(state.downloadLimit) > 0 ? Number(state.downloadLimit) : 0;
    const links = state.links || {};
    for (const button of linkButtons) {
      button.hidden = links[button.dataset.link] !== true;
    }
  }

  // Only the first state fills the controls: afterwards only the player changes them.
  function fillSettings(state) {
    const settings = state.settings || {};
    resolution.replaceChildren();
    for (const size of state.resolutions || []) {
      resolution.append(new Option(size.replace('x', ' × '), size));
    }
    resolution.value = settings.resolution;
    lookFresh.checked = settings.freshLook === true;
    lookClassic.checked = settings.freshLook !== true;
    sound.checked = settings.sound === true;
    selectLimit(Number(state.downloadLimit) > 0 ? Number(state.downloadLimit) : 0);
    settingsLoaded = true;
  }

  // Selects the option of `rate`, adding one for a rate that is not among the choices.
  function selectLimit(rate) {
    const value = String(rate);
    if (![...limitSelect.options].some((option) => option.value === value)) {
      limitSelect.append(new Option(formatRate(rate), value));
    }
    limitSelect.value = value;
  }

  // True for the records of a run that is moving bytes, which a pause can stop.
  function transferring(u) {
    return u.phase === 'updating' && (u.package === 'download' || (!u.package && !u.verifying));
  }

  // What the update area shows for a record: the text, the bar (or null) and the detail.
  function describeUpdate(u) {
    const bytesDone = u.bytesDone || 0;
    const bytesTotal = u.bytesTotal || 0;
    const filesDone = u.filesDone || 0;
    const filesTotal = u.filesTotal || 0;
    const error = u.error || '';
    const bytes = () => formatBytes(bytesDone) + ' / ' + formatBytes(bytesTotal);
    const byteBar = { done: bytesDone, total: bytesTotal };
    const fileBar = { done: filesDone, total: filesTotal };
    switch (u.phase) {
      case 'checking':
        return { text: 'Checking for updates…', bar: null, detail: '' };
      case 'updating':
        if (u.package === 'download') {
          return {
            text: 'Downloading game… ' + percent(bytesDone, bytesTotal) + '%' + limitNote(),
            bar: byteBar,
            detail: bytes(),
          };
        }
        if (u.package === 'install') {
          return {
            text: 'Installing game files…',
            bar: fileBar,
            detail: filesTotal ? filesDone + ' / ' + filesTotal + ' files' : '',
          };
        }
        if (u.verifying) {
          return { text: 'Checking game files…', bar: fileBar, detail: '' };
        }
        return {
          text: 'Updating… ' + percent(bytesDone, bytesTotal) + '%' + limitNote(),
          bar: byteBar,
          detail: bytes() + ' (' + filesDone + '/' + filesTotal + ' files) ' + (u.current || ''),
        };
      case 'paused':
        return { text: 'Paused. What was downloaded is kept.', bar: null, detail: '' };
      case 'uptodate':
        return { text: 'Up to date (build ' + u.build + ')', bar: null, detail: '' };
      case 'offline':
        return {
          text: error + '. You can still play, but the game may be out of date.',
          bar: null,
          detail: '',
        };
      case 'notconfigured':
        return { text: error + '. Playing without updates.', bar: null, detail: '' };
      case 'restarting':
        return { text: 'Launcher updated. Restarting…', bar: null, detail: '' };
      case 'invalid':
      case 'failed':
        return { text: error, bar: null, detail: '' };
      default:
        return { text: '', bar: null, detail: '' };
    }
  }

  function renderUpdate(u) {
    update.dataset.phase = u.phase;
    const view = describeUpdate(u);
    updateText.textContent = view.text;
    updateDetail.textContent = view.detail;
    if (view.bar) {
      updateBar.max = Math.max(view.bar.total, 1);
      updateBar.value = view.bar.done;
    }
    updateText.classList.toggle('error', u.phase === 'invalid' || u.phase === 'failed');
    updateBar.hidden = !view.bar;
    updateRetry.hidden = u.canRetry !== true;
    updateRetry.textContent = u.phase === 'paused' ? 'Resume' : 'Retry';
    updatePause.hidden = !transferring(u);
    canPlay = u.canPlay === true;
    updatePlayButton();
  }

  function saveSettings() {
    const settings = {
      resolution: resolution.value,
      sound: sound.checked,
      freshLook: lookFresh.checked,
    };
    call('saveSettings', settings).then((result) => {
      settingsNote.textContent = result.ok ? 'Saved.' : result.error || '';
    });
  }

  function saveLimit() {
    const rate = Number(limitSelect.value);
    call('setDownloadLimit', rate).then((result) => {
      // A limit that was not saved is not in force: the choice shows the one that is.
      if (result.ok) downloadLimit = rate;
      else selectLimit(downloadLimit);
      settingsNote.textContent = result.ok ? 'Saved.' : result.error || '';
    });
  }

  function startGame() {
    playCooldown = true;
    updatePlayButton();
    showMessage('Starting…', false);
    call('play')
      .then(
        (result) => {
          if (result.ok) showMessage('Game started.', false);
          else showMessage(result.error, true);
        },
        (reason) => showMessage(reasonText(reason), true))
      .finally(() => {
        setTimeout(() => {
          playCooldown = false;
          updatePlayButton();
        }, playPause);
        refresh();
      });
  }

  function openLink(name) {
    call('openLink', name).then((result) => {
      if (!result.ok) showMessage(result.error, true);
    });
  }

  function pause() {
    updatePause.hidden = true;
    call('pauseUpdate').then(() => refreshUpdate());
  }

  function retry() {
    updateRetry.hidden = true;
    call('checkUpdates').then(() => refreshUpdate());
  }

  for (const control of [resolution, sound, lookClassic, lookFresh]) {
    control.addEventListener('change', saveSettings);
  }
  playButton.addEventListener('click', startGame);
  updateRetry.addEventListener('click', retry);
  updatePause.addEventListener('click', pause);
  limitSelect.addEventListener('change', saveLimit);
  for (const button of linkButtons) {
    button.addEventListener('click', () => openLink(button.dataset.link));
  }

  refresh();
  refreshUpdate();
  // The timers keep running while the window is hidden; a tick then does nothing.
  setInterval(() => {
    if (!document.hidden) refresh();
  }, stateInterval);
  setInterval(() => {
    if (!document.hidden) refreshUpdate();
  }, updateInterval);
})();
