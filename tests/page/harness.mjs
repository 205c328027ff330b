// What every page test needs: the real page server (talmora-page-server, named by
// TALMORA_PAGE_SERVER), Debian's chromium driven by playwright-core, and a page whose
// launcher functions are stubs that each test scripts. Time in the page is playwright's
// clock, paused: it moves only when a test calls tick().
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import { after, afterEach, before } from 'node:test';

// Installed by scripts/install-deps.sh (npm ci in tests/page); a missing module fails the
// tests with this hint rather than skipping them.
const { chromium } = await import('playwright-core').catch((err) => {
  throw new Error('playwright-core is missing: run bash scripts/install-deps.sh', { cause: err });
});

export const chromiumPath = process.env.TALMORA_CHROMIUM || '/usr/bin/chromium';
export const windowSize = { width: 900, height: 560 };

// Starts talmora-page-server and reads the port from its first line.
export async function startPageServer() {
  const bin = process.env.TALMORA_PAGE_SERVER;
  if (!bin) throw new Error('TALMORA_PAGE_SERVER is not set (ctest sets it to talmora-page-server)');
  const child = spawn(bin, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = once(child, 'exit').then(([code]) => {
    throw new Error(`talmora-page-server ended before it listened (exit ${code})`);
  });
  const failed = once(child, 'error').then(([err]) => {
    throw err;
  });
  const lines = createInterface({ input: child.stdout });
  const [line] = await Promise.race([once(lines, 'line'), exited, failed]);
  exited.catch(() => {});
  const port = Number(line);
  if (!Number.isInteger(port) || port <= 0) throw new Error(`talmora-page-server said ${line}`);
  return {
    url: `http://127.0.0.1:${port}/index.html`,
    origin: `http://127.0.0.1:${port}`,
    async stop() {
      child.stdin.end();
      if (child.exitCode === null) await once(child, 'exit');
    },
  };
}

export function launchBrowser() {
  // Debian's browser, never one that playwright would download.
  return chromium.launch({ executablePath: chromiumPath });
}

// Records shaped as the launcher sends them.
export function launcherState(overrides = {}) {
  return {
    gameDir: '/games/Talmora',
    server: 'online',
    running: 0,
    settings: { resolution: '1024x768', sound: true, freshLook: true },
    resolutions: ['800x600', '1024x768'],
    links: { website: true, register: false, discord: true },
    downloadLimit: 0,
    ...overrides,
  };
}

export function updateState(overrides = {}) {
  return {
    phase: 'uptodate',
    build: 7,
    verifying: false,
    package: '',
    filesDone: 0,
    filesTotal: 0,
    bytesDone: 0,
    bytesTotal: 0,
    current: '',
    canPlay: true,
    canRetry: false,
    ...overrides,
  };
}

export function result(error) {
  return error === undefined ? { ok: true } : { ok: false, error };
}

// Runs in the page before its own script: the bound functions, answering from
// window.__bridge, and a document whose visibility the test sets.
function installBridge(config) {
  const bridge = {
    replies: config.replies,
    rejections: {}, // name -> {text} rejects with the text, {message} with an Error
    held: new Set(config.held), // names whose calls wait for settle()
    pending: [],
    calls: [],
    violations: [], // what the page's Content-Security-Policy blocked
    hidden: false,
  };
  const copy = (value) => (value === undefined ? value : JSON.parse(JSON.stringify(value)));
  for (const name of ['getState', 'getUpdateState', 'checkUpdates', 'pauseUpdate', 'play',
    'saveSettings', 'setDownloadLimit', 'openLink']) {
    window[name] = (...args) => {
      bridge.calls.push({ name, args: copy(args) });
      if (bridge.held.has(name)) {
        return new Promise((resolve, reject) => bridge.pending.push({ name, resolve, reject }));
      }
      const rejection = bridge.rejections[name];
      if (rejection) {
        return Promise.reject('text' in rejection ? rejection.text : new Error(rejection.message));
      }
      return Promise.resolve(copy(bridge.replies[name]));
    };
  }
  bridge.settle = (name, outcome, value) => {
    const index = bridge.pending.findIndex((call) => call.name === name);
    if (index < 0) throw new Error(`no pending call of ${name}`);
    const [call] = bridge.pending.splice(index, 1);
    if (outcome === 'resolve') call.resolve(value);
    else call.reject(value);
  };
  document.addEventListener('securitypolicyviolation', (event) => {
    bridge.violations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });
  Object.defineProperty(Document.prototype, 'hidden', {
    configurable: true,
    get: () => bridge.hidden,
  });
  Object.defineProperty(Document.prototype, 'visibilityState', {
    configurable: true,
    get: () => (bridge.hidden ? 'hidden' : 'visible'),
  });
  window.__bridge = bridge;
}

// A fresh page in a context of its own, loaded with the stubs answering `replies`
// (defaults: online, up to date, every action ok). Names in `held` answer only on settle().
export async function openPage(browser, server, { replies = {}, held = [] } = {}) {
  const context = await browser.newContext({ viewport: windowSize });
  const page = await context.newPage();
  const all = {
    getState: launcherState(),
    getUpdateState: updateState(),
    checkUpdates: result(),
    pauseUpdate: result(),
    setDownloadLimit: result(),
    play: result(),
    saveSettings: result(),
    openLink: result(),
    ...replies,
  };
  await page.addInitScript(installBridge, { replies: all, held });
  // Paused from the start: no timer fires until the test moves time on.
  await page.clock.install({ time: 0 });
  await page.clock.pauseAt(1000);
  const launcherPage = new LauncherPage(context, page);
  await page.goto(server.url);
  return launcherPage;
}

export class LauncherPage {
  constructor(context, page) {
    this.context = context;
    this.page = page;
    this.errors = []; // faults the page's script left uncaught
    this.errorArrived = () => {};
    page.on('pageerror', (err) => {
      this.errors.push(err);
      this.errorArrived();
    });
  }

  // Waits for `count` uncaught faults (the browser reports them a little later) and takes
  // their messages.
  async uncaught(count) {
    while (this.errors.length < count) {
      await new Promise((resolve) => {
        this.errorArrived = resolve;
      });
    }
    return this.errors.splice(0).map((err) => err.message);
  }

  close() {
    return this.context.close();
  }

  // Moves the page's time on, running every timer that falls due.
  tick(ms) {
    return this.page.clock.runFor(ms);
  }

  reply(name, value) {
    return this.page.evaluate(([n, v]) => {
      window.__bridge.replies[n] = v;
    }, [name, value]);
  }

  // Makes `name` reject: with the text `text`, or with an Error whose message is `message`.
  reject(name, rejection) {
    return this.page.evaluate(([n, r]) => {
      window.__bridge.rejections[n] = r;
    }, [name, rejection]);
  }

  settle(name, outcome, value) {
    return this.page.evaluate(([n, o, v]) => window.__bridge.settle(n, o, v), [name, outcome, value]);
  }

  violations() {
    return this.page.evaluate(() => window.__bridge.violations);
  }

  setHidden(hidden) {
    return this.page.evaluate((h) => {
      window.__bridge.hidden = h;
    }, hidden);
  }

  calls(name) {
    return this.page.evaluate(
      (n) => window.__bridge.calls.filter((call) => call.name === n).map((call) => call.args),
      name);
  }

  async count(name) {
    return (await this.calls(name)).length;
  }

  text(id) {
    return this.page.$eval(`#${id}`, (el) => el.textContent);
  }

  hasError(id) {
    return this.page.$eval(`#${id}`, (el) => el.classList.contains('error'));
  }

  visible(id) {
    return this.page.locator(`#${id}`).isVisible();
  }

  disabled(id) {
    return this.page.$eval(`#${id}`, (el) => el.disabled);
  }

  click(id) {
    return this.page.click(`#${id}`);
  }

  message() {
    return this.page.$eval('#message', (el) => ({
      text: el.textContent,
      error: el.classList.contains('error'),
    }));
  }

  // Everything the update area and the Play button show.
  update() {
    return this.page.evaluate(() => {
      const el = (id) => document.getElementById(id);
      const shown = (id) => getComputedStyle(el(id)).display !== 'none';
      const bar = el('update-bar');
      return {
        phase: el('update').dataset.phase,
        text: el('update-text').textContent,
        error: el('update-text').classList.contains('error'),
        bar: shown('update-bar') ? `${bar.value} of ${bar.max}` : 'hidden',
        detail: el('update-detail').textContent,
        retry: shown('update-retry'),
        retryLabel: el('update-retry').textContent,
        pause: shown('update-pause'),
        play: !el('play').disabled,
      };
    });
  }
}

// Registers what every test file shares: one page server and one browser for the file, and
// a fresh page per test that must end without a script error. Returns `open`, which opens
// that page with openPage's options.
export function pageSuite() {
  let server;
  let browser;
  let page;
  before(async () => {
    server = await startPageServer();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });
  afterEach(async () => {
    if (!page) return;
    assert.deepEqual(page.errors, [], 'the page script threw');
    await page.close();
    page = undefined;
  });
  return async (options) => (page = await openPage(browser, server, options));
}
