// SPDX-License-Identifier: MIT
// The lesson page (velmora.html) in a real browser: Debian's Chromium, driven by
// playwright-core, with every request the page might make blocked and recorded.
// Checks that the page plays velmora-batch's games (counts, mean scores, the
// cooperative share and Total Score of a replicate, for a table of starts, and the
// summary of several seeds), that it saves a PNG, that it
// makes no request, that its address restores a start after a reload and in another
// tab, that every control fits and has a label at a phone's, a laptop's and a large
// screen's size, that the keyboard alone and taps on a phone (with reduced motion) run
// a lesson, that the verdict is announced in a live region, and that bad addresses
// show one message (velmora's own words) and play nothing, running none of the markup
// they hold.
//
// Usage: node lesson_page.mjs VELMORA_BATCH VELMORA PAGE.html
//        (with VELMORA_LESSON_SCREENSHOTS=DIR it saves lesson-phone.png and lesson-desktop.png there)
// Exit status 77 (skipped) only when Chromium cannot be started; any other trouble fails.

import { execFileSync, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

const CHROMIUM = process.env.VELMORA_CHROMIUM || '/usr/bin/chromium';
const ARGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];

const [batch, velmora, pagePath] = process.argv.slice(2);
if (!batch || !velmora || !pagePath) {
  console.error('usage: node lesson_page.mjs VELMORA_BATCH VELMORA PAGE.html');
  process.exit(2);
}
const pageUrl = pathToFileURL(resolve(pagePath)).href;

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch (error) {
  console.error('FAIL: playwright-core is not installed in tests/browser (scripts/deps.sh installs it): ' + error.message);
  process.exit(1);
}

const watchdog = setTimeout(() => {
  console.error('FAIL: the test did not finish within 200 s');
  process.exit(1);
}, 200000);

const failures = [];
function check(condition, what) {
  if (!condition) failures.push(what);
  return condition;
}

const work = mkdtempSync(join(tmpdir(), 'lesson-page-'));
process.on('exit', () => rmSync(work, { recursive: true, force: true }));

function readCsv(path) {
  const lines = readFileSync(path, 'utf8').trim().split('\n');
  const split = (line) => {
    const fields = [];
    let field = '';
    let quoted = false;
    for (const c of line) {
      if (c === '"') quoted = !quoted;
      else if (c === ',' && !quoted) {
        fields.push(field);
        field = '';
      } else field += c;
    }
    fields.push(field);
    return fields;
  };
  const head = split(lines[0]);
  return lines.slice(1).map((line) => Object.fromEntries(split(line).map((v, i) => [head[i], v])));
}

let browser;
try {
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ARGS, timeout: 30000 });
} catch (error) {
  console.log('SKIP: Chromium cannot start (' + CHROMIUM + '): ' + error.message.split('\n')[0]);
  process.exit(77);
}

// Every request but the page's own file is aborted and recorded; console errors and
// page errors are recorded too.
const requests = [];
const errors = [];
async function newPage(viewport, options) {
  const context = await browser.newContext({ viewport: viewport || { width: 1366, height: 768 }, acceptDownloads: true,
    ...options });
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.split('#')[0] === pageUrl) return route.continue();
    requests.push(url);
    return route.abort();
  });
  const page = await context.newPage();
  page.on('request', (request) => {
    const url = request.url();
    if (url.split('#')[0] !== pageUrl && !url.startsWith('data:') && !url.startsWith('blob:')) requests.push(url);
  });
  page.on('console', (message) => {
    if (message.type() === 'error' || message.type() === 'warning') errors.push(`console ${message.type()}: ${message.text()}`);
  });
  page.on('pageerror', (error) => errors.push('page error: ' + error.message));
  return page;
}

async function open(page, hash) {
  await page.goto(pageUrl + (hash || ''));
  await page.waitForSelector('html[data-ready]');
}

async function runToEnd(page, how) {
  if (how === 'key') await page.keyboard.press('F9');
  else await page.click('#run');
  await page.waitForFunction(() => document.getElementById('verdict').textContent !== ''
    && !document.getElementById('run').disabled, null, { timeout: 60000 });
}

async function figures(page) {
  return page.evaluate(() => ({
    verdict: document.getElementById('verdict').textContent,
    games: Number(document.getElementById('verdict').dataset.games),
    cooperative: Number(document.getElementById('verdict').dataset.cooperative),
    total: Number(document.getElementById('total-score').textContent.replace(/,/g, '')),
    hash: location.hash,
    seed: document.getElementById('seed').value,
  }));
}

async function savedCsv(page) {
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#save-csv')]);
  const path = join(work, 'page-' + Math.random().toString(36).slice(2) + '.csv');
  await download.saveAs(path);
  return readCsv(path);
}

// --- The same numbers as velmora-batch ---------------------------------------------

const LETTERS = ['C', 'D', 'A', 'R', 'TT', 'TTT'];
const starts = [
  { name: 'Lesson 1, Evolve, Local', population: 'C=5,D=10,TT=10', games: 2000, memory: 'local', evolve: true },
  { name: 'tit for tat alone, Global', population: 'TT=25', games: 1000, memory: 'global', evolve: false },
  { name: 'all six, Evolve, Global, every knob', population: 'C=3,D=7,A=5,R=5,TT=3,TTT=2', games: 5000,
    memory: 'global', evolve: true, payoffs: '7,5,1,2', noise: '0.05', evolveFrom: 'C,D,TT', evolveEvery: 50 },
  { name: 'noise, Local', population: 'D=5,TT=10,TTT=10', games: 2000, memory: 'local', evolve: false, noise: '0.1' },
  { name: 'stag hunt, Evolve with a pool', population: 'C=5,D=5,A=3,R=3,TT=5,TTT=4', games: 10000, memory: 'local',
    evolve: true, payoffs: '3,5,1,0', evolveFrom: 'D,R,TTT', evolveEvery: 30 },
];

for (const start of starts) {
  const knobs = [];
  const hashKnobs = [];
  if (start.payoffs) { knobs.push('--payoffs', start.payoffs); hashKnobs.push('payoffs=' + start.payoffs); }
  if (start.noise) { knobs.push('--noise', start.noise); hashKnobs.push('noise=' + start.noise); }
  if (start.evolveFrom) { knobs.push('--evolve-from', start.evolveFrom); hashKnobs.push('evolve-from=' + start.evolveFrom); }
  if (start.evolveEvery) {
    knobs.push('--evolve-every', String(start.evolveEvery));
    hashKnobs.push('evolve-every=' + start.evolveEvery);
  }
  const csv = join(work, 'batch.csv');
  execFileSync(batch, ['--population', start.population, '--games', String(start.games), '--memory', start.memory,
    ...(start.evolve ? ['--evolve'] : []), ...knobs, '--seed', '2026', '--every', String(start.games), '--csv', csv],
  { stdio: ['ignore', 'ignore', 'inherit'], timeout: 60000 });
  const row = readCsv(csv).find((r) => Number(r.games) === start.games);
  const hash = `#seed=${row.seed}&population=${start.population}&games=${start.games}&memory=${start.memory}`
    + `&evolve=${start.evolve ? 'on' : 'off'}&render=off` + hashKnobs.map((k) => '&' + k).join('');
  const page = await newPage();
  await open(page, hash);
  await runToEnd(page);
  const f = await figures(page);
  const what = `${start.name} (${hash})`;
  check(f.games === start.games, `${what}: the run's loop ended at ${f.games} games, not ${start.games}`);
  check(f.cooperative / (2 * f.games) === Number(row.cooperative_share),
    `${what}: cooperative share ${f.cooperative / (2 * f.games)}, velmora-batch ${row.cooperative_share}`);
  let scores = 0;
  const point = (await savedCsv(page)).find((r) => Number(r.games) === start.games);
  if (check(point, `${what}: the page's CSV has no row at ${start.games} games`)) {
    for (const letter of LETTERS) {
      const count = Number(row['count_' + letter]);
      check(Number(point['count_' + letter]) === count,
        `${what}: count_${letter} ${point['count_' + letter]}, velmora-batch ${count}`);
      check((point['mean_score_' + letter] === '') === (row['mean_score_' + letter] === '')
        && Number(point['mean_score_' + letter]) === Number(row['mean_score_' + letter]),
      `${what}: mean_score_${letter} ${point['mean_score_' + letter]}, velmora-batch ${row['mean_score_' + letter]}`);
      if (count) scores += Math.round(Number(row['mean_score_' + letter]) * count);
    }
    check(Number(point.cooperative_share) === Number(row.cooperative_share),
      `${what}: the CSV's cooperative_share ${point.cooperative_share}, velmora-batch ${row.cooperative_share}`);
  }
  check(f.total === scores, `${what}: Total Score ${f.total}, the sum of velmora-batch's scores ${scores}`);
  check(/^After [0-9,]+ games: .*% of all moves cooperated\.$/.test(f.verdict), `${what}: verdict '${f.verdict}'`);
  await page.context().close();
}

// --- The address: a reload and a shared address restore the start ------------------

{
  const page = await newPage();
  await open(page, '#seed=711228423&population=C=5,D=10,TT=10&games=100k&evolve=on&render=off');
  await runToEnd(page, 'key');
  const first = await figures(page);
  check(first.verdict === 'After 100,000 games: tit for tat is the most numerous (12 agents), no cooperators or '
    + 'defectors are left, and 47% of all moves cooperated.', `Lesson 1's verdict in the page: '${first.verdict}'`);
  const command = await page.textContent('#command-velmora');
  check(command === 'velmora --seed 711228423 --population C=5,D=10,TT=10 --games 100k --memory local --evolve '
    + '--render off --companion', `the window's command: '${command}'`);
  // Play 8 seeds, the companion's: the page's figures are those of the velmora-batch
  // command it shows, played in a Web Worker. A first play of 100 seeds, played again
  // with 8 before it ends, leaves only the second play's figures.
  const workers = [];
  page.on('worker', (worker) => workers.push(worker));
  await page.fill('#seed-count', '100');
  await page.dispatchEvent('#seed-count', 'change');
  await page.click('#play-seeds');
  await page.waitForFunction(() => /^Playing: seed [0-9]+ of 100$/.test(document.getElementById('seeds-status').textContent));
  await page.fill('#seed-count', '8');
  await page.dispatchEvent('#seed-count', 'change');
  check((await page.textContent('#play-seeds')) === 'Play 8 seeds', 'the seeds button after 8 seeds were asked for');
  await page.click('#play-seeds');
  await page.waitForFunction(() => document.getElementById('seeds-cooperation').textContent !== '', null,
    { timeout: 60000 });
  const seeds = await page.evaluate(() => [document.getElementById('command-batch').textContent,
    document.getElementById('seeds-cooperation').textContent,
    ...['C', 'D', 'A', 'R', 'TT', 'TTT'].map((l) => document.getElementById('seeds-most-' + l).textContent),
    document.getElementById('seeds').dataset.playedIn, document.getElementById('seeds-status').textContent]);
  // Two workers when the second play ended the first; one when the first had already
  // ended (a fast machine plays 100 seeds of a lesson in a few tens of milliseconds).
  check(workers.length >= 1 && workers.length <= 2 && seeds[8] === 'worker',
    `the seeds played in ${seeds[8]}, ${workers.length} workers started`);
  check(seeds[9] === 'Most numerous at the end, over 8 seeds:', `the seeds' status '${seeds[9]}'`);
  const summaryPath = join(work, 'seeds.csv');
  const words = seeds[0].split(' ');
  check(words[0] === 'velmora-batch' && words.includes('--replicates') && words[words.indexOf('--replicates') + 1] === '8',
    `the seeds' command: '${seeds[0]}'`);
  execFileSync(batch, [...words.slice(1), '--summary', summaryPath], { stdio: ['ignore', 'ignore', 'inherit'], timeout: 60000 });
  const summary = readCsv(summaryPath)[0];
  const fraction = (x) => Number(x).toFixed(4);
  check(seeds[1] === `Cooperative share, whole run: ${fraction(summary.cooperative_share_mean)} (95%: `
    + `${fraction(summary.cooperative_share_ci_low)} to ${fraction(summary.cooperative_share_ci_high)})`,
  `the seeds' share '${seeds[1]}' against the summary's ${summary.cooperative_share_mean}`);
  LETTERS.forEach((letter, code) => check(seeds[2 + code].endsWith(`: ${summary['most_numerous_' + letter]} of 8`),
    `the seeds' most numerous ${letter}: '${seeds[2 + code]}', the summary ${summary['most_numerous_' + letter]}`));
  // The window's guide gives Lesson 1's eight seeds.
  check(seeds[1] === 'Cooperative share, whole run: 0.2546 (95%: 0.1413 to 0.3679)' && seeds[2 + 4].endsWith(': 5 of 8')
    && seeds[2 + 1].endsWith(': 4 of 8'), `Lesson 1's eight seeds: ${seeds.slice(1, 8).join('; ')}`);

  // Save as PNG: a picture of the board, the charts and the answer, made in the page.
  const [png] = await Promise.all([page.waitForEvent('download'), page.click('#save-png')]);
  const pngPath = join(work, 'lesson.png');
  await png.saveAs(pngPath);
  const bytes = readFileSync(pngPath);
  check(bytes.subarray(1, 4).toString() === 'PNG' && bytes.readUInt32BE(16) === 1140 && bytes.readUInt32BE(20) === 720,
    `the saved PNG: ${bytes.length} bytes, ${bytes.readUInt32BE(16)}x${bytes.readUInt32BE(20)}`);

  await page.reload();
  await page.waitForSelector('html[data-ready]');
  check((await page.evaluate(() => location.hash)) === first.hash, 'the reload kept the address');
  await runToEnd(page);
  const again = await figures(page);
  check(again.verdict === first.verdict && again.total === first.total, 'after a reload Run plays the same games');

  // Changed controls go into the address; another tab opened on it starts the same way.
  await page.selectOption('#games', '2000');
  await page.check('#memory-global');
  await page.click('summary');
  await page.fill('#noise', '0.05');
  await page.dispatchEvent('#noise', 'change');
  const hash = await page.evaluate(() => location.hash);
  check(hash.includes('games=2k') && hash.includes('memory=global') && hash.includes('noise=0.05')
    && hash.includes('seed=711228423') && hash.includes('population=C=5,D=10,TT=10'), `the address after changes: ${hash}`);
  const shared = await newPage();
  await open(shared, hash);
  const restored = await shared.evaluate(() => [document.getElementById('games').value,
    document.getElementById('memory-global').checked, document.getElementById('noise').value,
    document.getElementById('next-agent').textContent]);
  check(JSON.stringify(restored) === JSON.stringify(['2000', true, '0.05', 'FULL']),
    `the shared address restored ${JSON.stringify(restored)}`);
  await page.click('#start-again');
  await runToEnd(page);
  await runToEnd(shared);
  const a = await figures(page);
  const b = await figures(shared);
  check(a.verdict === b.verdict && a.total === b.total && a.games === 2000,
    `the shared address plays the same games: '${a.verdict}' ${a.total}, '${b.verdict}' ${b.total}`);
  await page.context().close();
  await shared.context().close();
}

// --- Screens, the keyboard, labels and the live region ------------------------------

// A small and a large phone, a tablet upright, a laptop and a large screen.
for (const [width, height] of [[360, 640], [390, 844], [768, 1024], [1366, 768], [2560, 1440]]) {
  const page = await newPage({ width, height });
  await open(page, '#seed=7&games=1k&render=off');
  await page.click('summary'); // the knobs shown too
  const misfits = await page.evaluate(() => {
    const out = [];
    if (document.scrollingElement.scrollWidth > window.innerWidth) out.push(`the page scrolls sideways (${document.scrollingElement.scrollWidth})`);
    for (const el of document.querySelectorAll('button, input, select, summary')) {
      const box = el.getBoundingClientRect();
      if (box.width === 0 || box.left < 0 || box.right > window.innerWidth) out.push(`${el.id || el.tagName} at ${box.left}..${box.right}`);
      if (el.tagName !== 'SUMMARY' && el.type !== 'checkbox' && el.type !== 'radio' && box.height < 40) out.push(`${el.id || el.tagName} is ${box.height} px high`);
    }
    // The board and both charts: shown whole across, and large enough to read.
    for (const id of ['board', 'counts-chart', 'coop-chart']) {
      const el = document.getElementById(id);
      const box = el.getBoundingClientRect();
      if (getComputedStyle(el).visibility !== 'visible' || box.width < 200 || box.height < 80 || box.left < 0
        || box.right > window.innerWidth) out.push(`${id} shown at ${box.left}..${box.right}, ${box.height} px high`);
    }
    return out;
  });
  check(misfits.length === 0, `at ${width}x${height}: ${misfits.join('; ')}`);
  if (width === 360) {
    // Labels: every control has a name a screen reader reads.
    const unnamed = await page.evaluate(() => [...document.querySelectorAll('button, input, select')].filter((el) => {
      const named = el.getAttribute('aria-label') || (el.labels && el.labels.length && el.labels[0].textContent.trim())
        || (el.tagName === 'BUTTON' && el.textContent.trim());
      return !named;
    }).map((el) => el.id || el.tagName));
    check(unnamed.length === 0, 'controls without a label: ' + unnamed.join(', '));
    const snapshot = await page.locator('body').ariaSnapshot();
    for (const name of ['Run', 'Step', 'Stop', 'Reset', 'Games', 'Seed', 'Save as PNG', 'Save as CSV', 'Evolve', 'Render',
      'Pace', 'Noise', 'Evolve every']) {
      check(snapshot.includes(`"${name}"`) || snapshot.includes(` ${name}`), `the accessibility tree lacks '${name}'`);
    }

    // The keyboard alone: Tab to "TT tit for tat", 25 presses of Space, Tab to Run, Enter.
    const tabTo = async (id) => {
      for (let k = 0; k < 80; ++k) {
        if ((await page.evaluate(() => document.activeElement && document.activeElement.id)) === id) return true;
        await page.keyboard.press('Tab');
      }
      return false;
    };
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
    if (check(await tabTo('create-TT'), 'Tab never reaches the TT button')) {
      for (let k = 0; k < 25; ++k) await page.keyboard.press('Space');
    }
    check((await page.textContent('#next-agent')) === 'FULL', 'the keyboard did not fill the 25 slots');
    if (check(await tabTo('run'), 'Tab never reaches Run')) await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.getElementById('verdict').textContent !== '', null, { timeout: 60000 });
    const live = await page.evaluate(() => {
      const v = document.getElementById('verdict');
      return [v.getAttribute('role'), v.getAttribute('aria-live'), v.textContent];
    });
    check(live[0] === 'status' && live[1] === 'polite', `the verdict's live region: ${live}`);
    check(/^After 1,000 games: all 25 agents play tit for tat, and [0-9]+% of all moves cooperated\.$/.test(live[2]),
    `the keyboard's lesson ended with '${live[2]}'`);
    const command = await page.textContent('#command-velmora');
    check(command.startsWith('velmora --seed 7 --population TT=25 --games 1k --memory local --render off'),
      `the keyboard's start as a command: '${command}'`);
  }
  if (width <= 768) {
    // A phone or a tablet: taps, and a rendered run with reduced motion, to its end.
    const phone = await newPage({ width, height }, { hasTouch: true, isMobile: true, reducedMotion: 'reduce' });
    await open(phone, '#seed=7&games=1k&render=on&memory=global');
    for (let k = 0; k < 25; ++k) await phone.tap('#create-TTT');
    await phone.tap('#run');
    await phone.waitForFunction(() => document.getElementById('verdict').textContent !== '', null, { timeout: 60000 });
    const tapped = await phone.textContent('#verdict');
    check(tapped === 'After 1,000 games: all 25 agents play tit for two tats, and 100% of all moves cooperated.',
      `at ${width}x${height} the lesson by taps ended with '${tapped}'`);
    await phone.context().close();
  }
  const shots = process.env.VELMORA_LESSON_SCREENSHOTS;
  if (shots && (width === 360 || width === 1366)) {
    mkdirSync(shots, { recursive: true });
    // Lesson 1 after its run, from the top of the page.
    await page.goto(pageUrl + '#seed=711228423&population=C=5,D=10,TT=10&games=100k&evolve=on&render=off');
    await page.waitForSelector('html[data-ready]');
    await runToEnd(page);
    await page.evaluate(() => {
      document.activeElement.blur();
      window.scrollTo(0, 0);
    });
    await page.screenshot({ path: join(shots, width === 360 ? 'lesson-phone.png' : 'lesson-desktop.png'),
      fullPage: width !== 360 });
  }
  await page.context().close();
}

// --- Bad addresses: one message, velmora's words, nothing played, no markup run ------

const bad = [
  ['#seed=7&population=X=25', ['--population', 'X=25']],
  ['#seed=7&population=C=5,D=10', ['--population', 'C=5,D=10']],
  ['#games=3k', ['--games', '3k']],
  ['#seed=abc', ['--seed', 'abc']],
  ['#seed=4294967296', ['--seed', '4294967296']],
  ['#noise=0.7', ['--noise', '0.7']],
  ['#noise=1e-3', ['--noise', '1e-3']],
  ['#evolve-from=C,C', ['--evolve-from', 'C,C']],
  ['#payoffs=1,2,3', ['--payoffs', '1,2,3']],
  ['#evolve-every=0', ['--evolve-every', '0']],
  ['#memory=%3Cimg%20src%3Dx%20onerror%3D%22window.ran%3D1%22%3E', ['--memory', '<img src=x onerror="window.ran=1">']],
  ['#population=%3Cscript%3Ewindow.ran%3D1%3C%2Fscript%3E%3D25', ['--population', '<script>window.ran=1</script>=25']],
  ['#frobnicate=1', null],
];
for (const [hash, options] of bad) {
  const page = await newPage();
  await open(page, hash);
  let want = null;
  if (options) {
    const answer = spawnSync(velmora, options, { env: { ...process.env, QT_QPA_PLATFORM: 'offscreen' }, encoding: 'utf8',
      timeout: 30000 });
    check(answer.status === 2, `velmora ${options.join(' ')} exited with ${answer.status}`);
    want = answer.stderr.split('\n').find((line) => line.startsWith('velmora: ')).slice('velmora: '.length);
  }
  await page.click('#run', { force: true }).catch(() => {});
  await page.keyboard.press('F9');
  await page.keyboard.press('F10');
  const state = await page.evaluate(() => ({
    messages: [...document.querySelectorAll('[role=alert]')].filter((el) => !el.hidden && el.textContent).map((el) => el.textContent),
    games: document.getElementById('games-played').textContent,
    next: document.getElementById('next-agent').textContent,
    ran: window.ran,
    // The page's own three scripts (the module, the worker's text, the page's), no
    // picture: nothing of the address became markup.
    markup: document.querySelectorAll('img').length + document.scripts.length - 3,
  }));
  check(state.messages.length === 1, `${hash}: ${state.messages.length} messages`);
  if (want) check(state.messages[0] === 'This address does not make a start: ' + want,
    `${hash}: the message '${state.messages[0]}', velmora says '${want}'`);
  check(state.games === '0' && state.next === '0', `${hash}: played ${state.games} games, next agent ${state.next}`);
  check(state.ran === undefined && state.markup === 0, `${hash}: markup from the address ran or was added`);
  // Mending the address starts the page.
  await page.evaluate(() => { location.hash = '#seed=7&population=TT=25&games=1k'; });
  await page.waitForFunction(() => document.getElementById('message').hidden);
  check((await page.textContent('#next-agent')) === 'FULL', `${hash}: a good address after it does not start`);
  await page.context().close();
}

await browser.close();
check(requests.length === 0, 'requests left the page: ' + requests.slice(0, 5).join(', '));
check(errors.length === 0, 'console: ' + errors.slice(0, 5).join('; '));
clearTimeout(watchdog);
if (failures.length) {
  for (const failure of failures) console.log('FAIL: ' + failure);
  process.exit(1);
}
console.log(`PASS: ${starts.length} starts as velmora-batch plays them, several seeds as its summary, the PNG, the address, 5 screens, taps on 3, the keyboard, `
  + `labels, ${bad.length} bad addresses, no request, no console error`);
