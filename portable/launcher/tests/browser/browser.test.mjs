// The demo portable folder, end to end, in a real browser: the launcher
// starts the database stand-in and the demo application server, hands the
// page to the "browser" (a stand-in xdg-open that passes the address on to
// this test), and Chromium opens it, checks it and presses Shut Down.
//
//   TORVANEL_LAUNCHER=<launcher executable> node --test browser.test.mjs
//
// Optional: CHROMIUM (default /usr/bin/chromium), BROWSER_TEST_ARTIFACTS
// (default <repo>/build/default/artifacts: the screenshot and the run's
// logs go there).
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../../../..');
const assembleScript = path.join(repo, 'portable/launcher/demo/assemble.sh');
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
const artifactsDir =
  process.env.BROWSER_TEST_ARTIFACTS || path.join(repo, 'build/default/artifacts');
const arch = os.arch() === 'arm64' ? 'linux-arm64' : 'linux-x64';

// The ports a start asks for a running instance.
const instancePorts = Array.from({ length: 10 }, (_, i) => 8765 + i);
const chromiumFlags = [
  '--no-sandbox',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-gpu',
  '--disable-quic',
];

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function launcherPath() {
  const exe = process.env.TORVANEL_LAUNCHER;
  assert.ok(exe, 'TORVANEL_LAUNCHER must name the launcher executable');
  assert.ok(fs.existsSync(exe), `no launcher at ${exe}`);
  return path.resolve(exe);
}

function makeTempDir(prefix) {
  return fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), prefix)));
}

// Runs assemble.sh; resolves to { code, stdout, stderr } whatever the status.
function assemble(...args) {
  return new Promise((resolve) => {
    execFile(assembleScript, args, { timeout: 60_000 }, (error, stdout, stderr) => {
      resolve({ code: error ? (error.code ?? 'killed') : 0, stdout, stderr });
    });
  });
}

// Polls check() until it returns something other than undefined/false.
// check() may throw to end the wait at once.
async function waitFor(what, limitMs, check) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const value = await check();
    if (value !== undefined && value !== false) return value;
    if (Date.now() >= deadline) throw new Error(`timed out after ${limitMs} ms waiting for ${what}`);
    await sleep(100);
  }
}

function withTimeout(promise, limitMs, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${limitMs} ms: ${what}`)), limitMs);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// A launcher run: its output so far and its end.
function startLauncher(exe, env) {
  const child = spawn(exe, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const run = { child, output: '', exit: null };
  child.stdout.on('data', (chunk) => (run.output += chunk));
  child.stderr.on('data', (chunk) => (run.output += chunk));
  run.exited = new Promise((resolve) => {
    child.on('close', (code, signal) => {
      run.exit = { code, signal };
      resolve(run.exit);
    });
  });
  return run;
}

// The live processes of a run from root: the launcher (its program lies in
// the folder) and the two companions (their command lines name it).
function processesOf(root) {
  const found = [];
  for (const pid of fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    let argv;
    let exe = '';
    try {
      argv = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter(Boolean);
    } catch {
      continue;
    }
    try {
      exe = fs.readlinkSync(`/proc/${pid}/exe`);
    } catch {}
    const command = argv.join(' ');
    let role;
    if (exe.startsWith(`${root}/`)) role = 'launcher';
    else if (command.includes(`${root}/runtime/${arch}/mongodb/mongod`)) role = 'database';
    else if (command.includes(`${root}/app/run_portable.py`)) role = 'server';
    else if (command.includes(`${root}/`)) role = 'other';
    if (role) found.push({ pid: Number(pid), role, argv, command });
  }
  return found;
}

// Whether pid is still the process that ran command (and not a zombie).
function sameProcess(pid, command) {
  try {
    return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter(Boolean).join(' ') === command;
  } catch {
    return false;
  }
}

function optionValue(argv, name) {
  const at = argv.indexOf(name);
  return at >= 0 ? argv[at + 1] : undefined;
}

async function infoAt(port) {
  try {
    const answer = await fetch(`http://127.0.0.1:${port}/api/portable/info`, {
      signal: AbortSignal.timeout(2000),
    });
    return answer.status === 200 ? await answer.json() : undefined;
  } catch {
    return undefined;
  }
}

function accepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    const done = (result) => {
      socket.destroy();
      resolve(result);
    };
    socket.setTimeout(2000, () => done(false));
    socket.on('connect', () => done(true));
    socket.on('error', () => done(false));
  });
}

function readLines(file) {
  try {
    return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean);
  } catch {
    return [];
  }
}

function lastLine(text) {
  return text.trimEnd().split('\n').pop().trimEnd();
}

const alreadyRunning = 'Torvanel PLM is already running. Opening the browser.';

describe('the demo portable folder in a real browser', () => {
  let exe;
  let temp;
  let root;
  let openedFile;
  let env;
  let first; // the launcher run under test
  let context; // Chromium
  let page;
  let url;
  let appPort;
  let companions; // { database, server } seen while running

  before(async () => {
    exe = launcherPath();
    temp = makeTempDir('torvanel-browser-');
    root = path.join(temp, 'drive');
    const made = await assemble(exe, root);
    assert.equal(made.code, 0, `assemble.sh failed:\n${made.stderr}`);

    // The launcher hands the page to xdg-open; this one writes it down.
    const bin = path.join(temp, 'bin');
    fs.mkdirSync(bin);
    openedFile = path.join(temp, 'opened-urls.txt');
    fs.writeFileSync(
      path.join(bin, 'xdg-open'),
      `#!/bin/sh\nprintf '%s\\n' "$1" >> '${openedFile}'\n`,
      { mode: 0o755 },
    );
    env = { ...process.env, PATH: `${bin}:${process.env.PATH}` };

    // Another instance on the instance ports would take this run's place:
    // the launcher would only open the browser there. Give one a while to
    // end before starting.
    await waitFor('the instance ports 8765-8774 to be free of running instances', 60_000, async () => {
      for (const port of instancePorts) if (await infoAt(port)) return false;
      return true;
    }).catch(() => {
      throw new Error(
        'another Torvanel PLM instance keeps answering on 127.0.0.1:8765-8774; ' +
          'this test needs those ports free of running instances',
      );
    });

    assert.ok(fs.existsSync(chromiumPath), `no Chromium at ${chromiumPath}`);
    try {
      context = await chromium.launchPersistentContext(path.join(temp, 'chromium-profile'), {
        executablePath: chromiumPath,
        headless: true,
        args: chromiumFlags,
        timeout: 30_000,
      });
    } catch (error) {
      throw new Error(`Chromium could not start: ${error.message}`);
    }
    page = context.pages()[0] ?? (await context.newPage());
    page.setDefaultTimeout(15_000);

    first = startLauncher(path.join(root, 'TorvanelPLM'), env);
  }, { timeout: 240_000 });

  after(async () => {
    await context?.close().catch(() => {});
    if (first && !first.exit) first.child.kill('SIGKILL');
    for (const left of root ? processesOf(root) : []) {
      try {
        process.kill(left.pid, 'SIGKILL');
      } catch {}
    }
    if (root && fs.existsSync(path.join(root, 'logs'))) {
      const logs = path.join(artifactsDir, 'browser-test-logs');
      fs.rmSync(logs, { recursive: true, force: true });
      fs.cpSync(path.join(root, 'logs'), logs, { recursive: true });
      console.log(`logs of the run: ${logs}`);
    }
    if (temp) fs.rmSync(temp, { recursive: true, force: true });
  }, { timeout: 60_000 });

  test('the launcher opens the page, which shows the database of this run', { timeout: 90_000 }, async () => {
    url = await waitFor('the launcher to open the browser', 60_000, () => {
      if (first.output.includes(alreadyRunning))
        throw new Error(
          'another Torvanel PLM instance answered on 127.0.0.1:8765-8774 first; ' +
            `the launcher only opened the browser there:\n${first.output}`,
        );
      if (first.exit)
        throw new Error(`the launcher ended early (${JSON.stringify(first.exit)}):\n${first.output}`);
      return readLines(openedFile)[0];
    });
    const match = /^http:\/\/127\.0\.0\.1:(\d+)\/portable$/.exec(url);
    assert.ok(match, `unexpected page address ${url}`);
    appPort = Number(match[1]);
    assert.match(first.output, new RegExp(`\\[3/3\\] Ready: ${url.replace(/[.]/g, '\\.')}\\n`));

    const running = processesOf(root);
    const database = running.filter((p) => p.role === 'database');
    const server = running.filter((p) => p.role === 'server');
    assert.equal(database.length, 1, `one database expected:\n${running.map((p) => p.command).join('\n')}`);
    assert.equal(server.length, 1, `one server expected:\n${running.map((p) => p.command).join('\n')}`);
    companions = { database: database[0], server: server[0] };
    const dbPort = Number(optionValue(companions.database.argv, '--port'));
    assert.equal(optionValue(companions.database.argv, '--dbpath'), path.join(root, 'session-data', 'db'));

    // The address answers with this run's server, connected to this run's
    // database.
    const info = await infoAt(appPort);
    assert.ok(info, `no info at port ${appPort}`);
    assert.equal(info.pid, companions.server.pid, 'the page is served by another process');
    assert.equal(info.port, appPort);
    assert.equal(info.mongoPort, dbPort);

    await page.goto(url, { timeout: 15_000 });
    assert.equal(await page.title(), 'Torvanel PLM');
    assert.equal((await page.locator('h1').textContent()).trim(), 'Torvanel PLM');
    assert.equal((await page.locator('#database').textContent()).trim(), `127.0.0.1:${dbPort}`);
    const body = await page.locator('body').innerText();
    assert.match(body, /\(answering\)/);
    // Loaded from the runtime's site-packages: the launcher set PYTHONPATH.
    assert.ok(body.includes(path.join(root, 'runtime', arch, 'site-packages')), body);

    fs.mkdirSync(artifactsDir, { recursive: true });
    const shot = path.join(artifactsDir, 'portable-page.png');
    await page.screenshot({ path: shot, fullPage: true });
    console.log(`screenshot: ${shot}`);

    // The companions' output goes to the logs folder; the database keeps its
    // files in the database folder under session-data.
    const logs = path.join(root, 'logs');
    assert.match(fs.readFileSync(path.join(logs, 'server.log'), 'utf8'), /"GET \/portable HTTP\/1\.1" 200/);
    assert.match(
      fs.readFileSync(path.join(logs, 'database.log'), 'utf8'),
      new RegExp(`waiting for connections on 127\\.0\\.0\\.1:${dbPort}\\b`),
    );
    const lock = path.join(root, 'session-data', 'db', 'mongod.lock');
    assert.equal(fs.readFileSync(lock, 'utf8').trim(), String(companions.database.pid));
  });

  test('a second start only opens the browser at the running instance', { timeout: 60_000 }, async () => {
    assert.ok(url, 'needs the running instance of the first test');
    const second = startLauncher(path.join(root, 'TorvanelPLM'), env);
    const exit = await withTimeout(second.exited, 30_000, 'the second launcher to end');
    assert.deepEqual(exit, { code: 0, signal: null }, second.output);
    assert.equal(lastLine(second.output), alreadyRunning);
    assert.doesNotMatch(second.output, /\[1\/3\]/);

    const again = await waitFor('the second start to open the browser', 10_000, () => readLines(openedFile)[1]);
    assert.equal(again, url, 'the second start opened another instance');
    const running = processesOf(root).filter((p) => p.role !== 'launcher');
    assert.deepEqual(
      running.map((p) => p.pid).sort(),
      [companions.database.pid, companions.server.pid].sort(),
      'the second start changed the companions',
    );
  });

  test('assemble.sh leaves the folder of a live run alone', { timeout: 60_000 }, async () => {
    assert.ok(companions, 'needs the running instance of the first test');
    const made = await assemble(exe, root);
    assert.equal(made.code, 3, `assemble.sh over a live run: ${made.stderr}`);
    assert.ok(fs.existsSync(path.join(root, 'logs', 'server.log')));
    assert.ok(fs.existsSync(path.join(root, 'session-data', 'db', 'mongod.lock')));
  });

  test('Shut Down in the page stops the server, the database and the launcher', { timeout: 60_000 }, async () => {
    assert.ok(companions, 'needs the running instance of the first test');
    const dbPort = Number(optionValue(companions.database.argv, '--port'));
    await page.getByRole('button', { name: 'Shut Down' }).click();
    await page.locator('#status', { hasText: 'Torvanel PLM has shut down' }).waitFor({ timeout: 15_000 });
    const shot = path.join(artifactsDir, 'portable-page-shut-down.png');
    await page.screenshot({ path: shot, fullPage: true });
    console.log(`screenshot: ${shot}`);

    const exit = await withTimeout(first.exited, 30_000, 'the launcher to end after Shut Down');
    assert.deepEqual(exit, { code: 0, signal: null }, first.output);
    assert.equal(lastLine(first.output), 'Torvanel PLM stopped.', first.output);

    let left = [];
    await waitFor('the run to leave no process', 5_000, () => (left = processesOf(root)).length === 0).catch(() => {});
    assert.deepEqual(left.map((p) => `${p.pid} ${p.command}`), [], 'processes of the run are left');
    for (const { pid, command } of Object.values(companions))
      assert.ok(!sameProcess(pid, command), `${command} (pid ${pid}) is still alive`);
    assert.equal(await accepts(dbPort), false, `the database port ${dbPort} still accepts`);
    assert.equal(await infoAt(appPort), undefined, `port ${appPort} still answers`);
  });
});

describe('assemble.sh', () => {
  let temp;
  let exe;
  before(() => {
    exe = launcherPath();
    temp = makeTempDir('torvanel-assemble-');
  });
  after(() => fs.rmSync(temp, { recursive: true, force: true }));

  test('refuses to replace a folder it did not make, and touches nothing there', async () => {
    const foreign = path.join(temp, 'foreign');
    fs.mkdirSync(foreign);
    fs.writeFileSync(path.join(foreign, 'keep.txt'), 'mine');
    const made = await assemble(exe, foreign);
    assert.equal(made.code, 1, made.stderr);
    assert.match(made.stderr, /refusing to replace/);
    assert.deepEqual(fs.readdirSync(foreign), ['keep.txt']);
  });

  test('replaces an earlier demo folder whole', async () => {
    const dest = path.join(temp, 'drive');
    const beside = path.join(temp, 'beside.txt');
    fs.writeFileSync(beside, 'next to the folder');
    assert.equal((await assemble(exe, dest)).code, 0);
    fs.writeFileSync(path.join(dest, 'stray.txt'), 'left from before');
    fs.mkdirSync(path.join(dest, 'logs'));
    const again = await assemble(exe, dest);
    assert.equal(again.code, 0, again.stderr);
    assert.deepEqual(fs.readdirSync(dest).sort(), ['.torvanel-demo', 'TorvanelPLM', 'app', 'runtime']);
    assert.equal(fs.readFileSync(beside, 'utf8'), 'next to the folder');
    // The interpreter link points at a real Python 3.
    const python = path.join(dest, 'runtime', arch, 'python', 'bin', 'python3');
    assert.ok(fs.statSync(python).isFile(), `${python} does not lead to a file`);
  });
});
