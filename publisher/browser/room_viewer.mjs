// Runs the room viewer page (room_viewer.html) in headless Chromium until it has read a number
// of decoded pictures, then prints them as one JSON line. Lines on standard output:
//   accept <json>   an e2ee_accept message the publisher sent the viewer
//   pictures <json> {frames, colours, shown}: the frame numbers read, in order, sampled colours
//                   and when each picture was presented (wall-clock milliseconds); with
//                   --time-code the numbers are the pictures' time codes and no colours; with
//                   --screen (any desktop) every picture that is not blank, numbered by the
//                   presented-frame count, with its size and the colour at its centre
//   problem <text>  anything that went wrong (the run then ends with status 1)
// Lines on standard input: "key <base64url raw key>" hands the library a raw frame key.
//
// With --snapshot PATH the last picture is also kept there as a PNG, as the page showed it.
// With --keep-watching the viewer goes on after the pictures line until it is stopped (SIGTERM):
// every --refresh-s seconds (2) it keeps the picture shown then in PATH, replaced whole, and prints
//   picture <json>  {width, height, centre} of the picture shown, whenever that changes
// and every --renew-s seconds (600) a new browser takes over the watching, so its memory stays flat:
//   renewed <json>  {renewals}: the count of browsers that took over so far
//
// node room_viewer.mjs --url ws://127.0.0.1:P [--token T] --frames N [--encrypted] [--time-code | --screen]
//                      [--snapshot PATH] [--keep-watching [--refresh-s S] [--renew-s S]] [--limit-s S]
import { createServer } from 'node:http';
import { readFile, rename, writeFile } from 'node:fs/promises';
import { createInterface } from 'node:readline';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const flag = (name, fallback) => {
  const at = args.indexOf(`--${name}`);
  return at >= 0 && at + 1 < args.length ? args[at + 1] : fallback;
};
const url = flag('url');
// The token may come in the environment (ROOM_TOKEN), out of sight of other accounts.
const token = flag('token', process.env.ROOM_TOKEN);
// What the page and the browser report may name the room's address with the token in it (a
// connection that failed, say): the token is withheld from all the viewer writes.
const withheld = (text) => {
  let shown = String(text).replace(/access_token=[^&\s'"]*/g, 'access_token=(withheld)');
  if (token) shown = shown.split(token).join('(withheld)');
  return shown;
};
const say = (kind, text) => process.stdout.write(`${kind} ${withheld(text).replace(/\n/g, ' ')}\n`);
const tell = (text) => process.stderr.write(`${withheld(text)}\n`);
// A count or a time from the command line that is no number, or too small, is refused before
// anything starts: a timer of NaN or 0 ms fires at once, so the watching loop, which has no limit
// of its own, would take and write pictures as fast as the browser makes them for as long as it runs.
const number = (name, fallback, least) => {
  const value = Number(flag(name, fallback));
  if (Number.isFinite(value) && value >= least) return value;
  say('problem', `--${name} must be a number of at least ${least}`);
  process.exit(2);
};
const wanted = number('frames', '30', 1);
const limitMs = number('limit-s', '120', 0.1) * 1000;
const encrypted = args.includes('--encrypted');
const timeCode = args.includes('--time-code');
const screen = args.includes('--screen');
const snapshot = flag('snapshot');
const keepWatching = args.includes('--keep-watching');
const refreshMs = number('refresh-s', '2', 0.1) * 1000;

const files = {
  '/': [join(here, 'room_viewer.html'), 'text/html'],
  '/livekit-client.umd.js': [join(here, 'node_modules/livekit-client/dist/livekit-client.umd.js'), 'text/javascript'],
  '/livekit-client.e2ee.worker.js': [
    join(here, 'node_modules/livekit-client/dist/livekit-client.e2ee.worker.js'),
    'text/javascript',
  ],
};
// The page comes from a loopback origin, which browsers count as secure (workers, WebCrypto).
const server = createServer(async (request, response) => {
  const file = files[new URL(request.url, 'http://127.0.0.1').pathname];
  if (!file) {
    response.writeHead(404).end();
    return;
  }
  response.writeHead(200, { 'content-type': file[1] }).end(await readFile(file[0]));
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));

let browser;
let finished = false;
const finish = async (status) => {
  if (finished) return;
  finished = true;
  clearTimeout(deadline);
  await browser?.close().catch(() => {});
  server.close();
  process.exit(status);
};
// Asked to stop (the test ends): the browser goes with the driver.
process.on('SIGTERM', () => finish(1));
const deadline = setTimeout(() => {
  say('problem', `fewer than ${wanted} pictures within ${limitMs / 1000} s`);
  finish(1);
}, limitMs);

// A browser that watches the room for a long time grows (its renderer keeps what it decoded), so a
// viewer that keeps watching hands over to a new browser every --renew-s seconds.
const renewMs = number('renew-s', '600', 10) * 1000;
const launch = () =>
  chromium.launch({
    executablePath: process.env.QUELBY_CHROMIUM ?? '/usr/bin/chromium',
    // ICE stays on the loopback address, which the browser leaves out unless told, and without
    // host-name masking of its own candidates.
    args: [
      '--no-sandbox',
      '--allow-loopback-in-peer-connection',
      '--disable-features=WebRtcHideLocalIpsWithMdns',
      '--autoplay-policy=no-user-gesture-required',
    ],
  });
// The keys handed over so far, for a page that takes over from another.
const keys = [];
const openViewer = async (into) => {
  const opened = await into.newPage();
  opened.on('console', (message) => {
    if (message.type() === 'error') tell(`page: ${message.text()}`);
  });
  opened.on('pageerror', (error) => tell(`page error: ${error}`));
  await opened.exposeFunction('reportAccept', (text) => say('accept', text));
  await opened.exposeFunction('reportProblem', (text) => tell(`page problem: ${text}`));
  await opened.goto(`http://127.0.0.1:${server.address().port}/`);
  await opened.evaluate((options) => window.startViewer(options), { url, token, encrypted, timeCode, screen });
  for (const key of keys) await opened.evaluate((k) => window.setRawKey(k), key);
  return opened;
};

try {
  browser = await launch();
  let page = await openViewer(browser);
  createInterface({ input: process.stdin }).on('line', (line) => {
    const [kind, value] = line.trim().split(/\s+/);
    if (kind === 'key' && value) {
      keys.push(value);
      page.evaluate((key) => window.setRawKey(key), value).catch((error) => say('problem', `key: ${error}`));
    }
  });
  // A reader of the snapshot never sees half a picture: it is written beside and renamed.
  const keepSnapshot = async () => {
    const picture = await page.locator('video').first().screenshot();
    await writeFile(`${snapshot}.writing`, picture);
    await rename(`${snapshot}.writing`, snapshot);
  };
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  for (;;) {
    const pictures = await page.evaluate(() => window.pictures());
    if (pictures.frames.length >= wanted) {
      if (snapshot) await keepSnapshot();
      say('pictures', JSON.stringify(pictures));
      if (!keepWatching) {
        await page.evaluate(() => window.stopViewer()).catch(() => {});
        await finish(0);
      }
      break;
    }
    await sleep(100);
  }
  if (keepWatching && !finished) {
    // Watching for as long as it is let run: no limit, and no reading of every picture.
    clearTimeout(deadline);
    await page.evaluate(() => window.stopReading());
    let last = '';
    let renewAt = Date.now() + renewMs;
    let renewals = 0;
    for (;;) {
      await sleep(refreshMs);
      if (finished) break;
      if (Date.now() >= renewAt) {
        // The new browser takes over once it is watching; the picture file keeps the last one meanwhile.
        const old = browser;
        browser = await launch();
        const next = await openViewer(browser);
        await next.evaluate(() => window.stopReading());
        for (let waited = 0; waited < 30000 && !finished; waited += 200) {
          if (await next.evaluate(() => window.currentPicture() !== null)) break;
          await sleep(200);
        }
        page = next;
        await old.close().catch(() => {});
        renewAt = Date.now() + renewMs;
        renewals += 1;
        say('renewed', JSON.stringify({ renewals }));
      }
      const current = JSON.stringify(await page.evaluate(() => window.currentPicture()));
      if (current === 'null') continue;
      if (snapshot) await keepSnapshot();
      if (current !== last) say('picture', current);
      last = current;
    }
  }
} catch (error) {
  // Stopped while it was asking the page: the browser is going, and nothing went wrong.
  if (!finished) say('problem', String(error?.stack ?? error));
  await finish(1);
}
