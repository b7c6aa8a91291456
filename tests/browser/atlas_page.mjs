// The atlas page in a real browser: Debian's Chromium, driven by playwright-core.
// Plays a small grid sweep with velmora-batch, opens its page and checks what a person
// sees: no console errors, the cells of each triangle, the figures of a hovered cell
// against the summary file (and against a run of the command line the page offers),
// and a redraw when the value or the memory changes.
//
// Usage: node atlas_page.mjs VELMORA_BATCH
//        node atlas_page.mjs --open-time PAGE.html   (prints the time until the page is drawn)
// Exit status 77 (skipped) only when Chromium cannot be started; any other trouble fails.

import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

const CHROMIUM = process.env.VELMORA_CHROMIUM || '/usr/bin/chromium';
const ARGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch (error) {
  console.error('FAIL: playwright-core is not installed in tests/browser (scripts/deps.sh installs it): ' + error.message);
  process.exit(1);
}

// Gives up after this long, whatever is hanging; the browser goes with the process.
const watchdog = setTimeout(() => {
  console.error('FAIL: the test did not finish within 100 s');
  process.exit(1);
}, 100000);

const failures = [];
function check(condition, what) {
  if (!condition) failures.push(what);
  return condition;
}

async function launch() {
  try {
    return await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ARGS, timeout: 30000 });
  } catch (error) {
    console.log('SKIP: Chromium cannot start (' + CHROMIUM + '): ' + error.message.split('\n')[0]);
    process.exit(77);
  }
}

// Reads a CSV file that velmora-batch writes (a quoted field holds no quotes).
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

async function openPage(browser, file, errors) {
  const page = await browser.newPage({ viewport: { width: 1300, height: 1000 } });
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push('console: ' + message.text());
  });
  page.on('pageerror', (error) => errors.push('page error: ' + error.message));
  // Nothing may be fetched from anywhere: the page is one file.
  await page.route((url) => !url.href.startsWith('file:'), (route) => {
    errors.push('request to ' + route.request().url());
    return route.abort();
  });
  const start = Date.now();
  await page.goto(pathToFileURL(file).href);
  await page.waitForSelector('body[data-ready="true"]', { timeout: 30000 });
  return { page, ms: Date.now() - start };
}

if (process.argv[2] === '--open-time') {
  const browser = await launch();
  const errors = [];
  try {
    const { page, ms } = await openPage(browser, resolve(process.argv[3]), errors);
    // The page's own marks: reading, inflating, decoding, drawing.
    const marks = await page.evaluate(() => performance.getEntriesByType('mark').map((m) => m.name + ' ' + Math.round(m.startTime)));
    console.log('drawn after ' + ms + ' ms (' + marks.join(', ') + ')' + (errors.length ? '; errors: ' + errors.join('; ') : ''));
  } finally {
    await browser.close();
  }
  clearTimeout(watchdog);
  process.exit(errors.length ? 1 : 0);
}

const batch = process.argv[2];
if (!batch) {
  console.error('usage: node atlas_page.mjs VELMORA_BATCH');
  process.exit(2);
}
const dir = mkdtempSync(join(tmpdir(), 'velmora-atlas-'));
const browser = await launch();
try {
  // 4 strategies in steps of 5: 4 faces of 21 populations, 56 populations in all.
  const sweep = ['--population-grid', '5', '--grid-letters', 'C,D,TT,TTT', '--memory', 'local,global',
    '--games', '1000', '--every', '100', '--window', '200', '--replicates', '3', '--seed', '7'];
  execFileSync(batch, sweep.concat(['--html', join(dir, 'atlas.html'), '--summary', join(dir, 'summary.csv')]),
    { stdio: ['ignore', 'ignore', 'inherit'] });
  const summary = readCsv(join(dir, 'summary.csv'));
  const errors = [];
  const { page } = await openPage(browser, join(dir, 'atlas.html'), errors);

  // Cells per triangle: every face holds its 21 populations, and so does the slice
  // with TTT fixed at 0; fixed at 10 it holds the 10 that share the other 15 agents.
  const faceCells = await page.$$eval('#face-maps svg', (faces) => faces.map((f) => f.querySelectorAll('rect.cell').length));
  check(JSON.stringify(faceCells) === '[21,21,21,21]', 'cells of the four faces: ' + JSON.stringify(faceCells));
  check(await page.locator('#slice-map rect.cell').count() === 21, 'cells of the slice with TTT at 0');
  await page.locator('#fixed-TTT').fill('10');
  check(await page.locator('#slice-map rect.cell').count() === 10, 'cells of the slice with TTT at 10');
  await page.locator('#fixed-TTT').fill('0');

  // Hovering a known cell: C=10,D=5,TT=10 with local memory, its figures as in the summary.
  const row = summary.find((r) => r.population === 'C=10,D=5,TT=10' && r.memory === 'local');
  const cell = page.locator('#slice-map rect.cell[data-condition="' + row.condition + '"]');
  check(await cell.count() === 1, 'the slice holds condition ' + row.condition);
  await cell.hover();
  const tip = page.locator('#tip');
  await tip.waitFor({ state: 'visible', timeout: 5000 });
  const box = await tip.boundingBox();
  check(box && box.x >= 0 && box.y >= 0 && box.x + box.width <= 1300 && box.y + box.height <= 1000,
    'the tip lies inside the window: ' + JSON.stringify(box));
  const text = await tip.innerText();
  check(text.startsWith('C=10,D=5,TT=10, 1000 games, local memory, evolve off, 3 replicates'), 'tip head: ' + text);
  const figures = await page.$$eval('#tip tr', (rows) => rows.map((r) => [...r.cells].map((c) => c.textContent)));
  const near = (shown, value, tolerance) => Math.abs(Number(shown) - Number(value)) <= tolerance;
  const expect = [['cooperative moves, all games', 'cooperative_share'], ['cooperative moves, last 200 games', 'window_share']];
  for (const letter of ['C', 'D', 'TT', 'TTT']) expect.push(['final share of ' + letter, 'share', letter]);
  for (const [name, prefix, letter] of expect) {
    const shown = figures.find((f) => f[0] === name);
    if (!check(shown, 'tip row ' + name)) continue;
    const column = (what) => row[letter ? prefix + '_' + what + '_' + letter : prefix + '_' + what];
    const interval = /^95% interval (-?[0-9.]+) to (-?[0-9.]+)$/.exec(shown[2]);
    // Thousandths, as the page stores them; the interval from a rounded half width.
    check(near(shown[1], column('mean'), 0.0006), name + ' mean ' + shown[1] + ' vs ' + column('mean'));
    check(interval && near(interval[1], column('ci_low'), 0.0011) && near(interval[2], column('ci_high'), 0.0011),
      name + ' interval ' + shown[2] + ' vs ' + column('ci_low') + ' to ' + column('ci_high'));
  }
  // The command the tip offers replays the condition: the same figures again.
  const command = await page.locator('#tip code.replay').innerText();
  check(command.startsWith('velmora-batch --population C=10,D=5,TT=10 --games 1000 --memory local --evolve off --seed 7 --replicates 3 --every 100 --window 200'),
    'replay command: ' + command);
  const replay = command.split(' ').slice(1).concat(['--summary', join(dir, 'replay.csv'), '--csv', join(dir, 'rows.csv')]);
  execFileSync(batch, replay, { stdio: ['ignore', 'ignore', 'inherit'] });
  const again = readCsv(join(dir, 'replay.csv'))[0];
  // The window's command plays replicate 0: its seed is that replicate's seed column.
  const windowLine = await page.locator('#tip code.window').innerText();
  const seed0 = readCsv(join(dir, 'rows.csv')).find((r) => r.replicate === '0').seed;
  check(windowLine === 'velmora --seed ' + seed0 + ' --population C=10,D=5,TT=10 --games 1000 --memory local --render off --companion',
    'window command: ' + windowLine + ' (replicate 0 has seed ' + seed0 + ')');
  for (const column of ['cooperative_share_mean', 'cooperative_share_ci_low', 'window_share_mean', 'share_mean_TT']) {
    check(again[column] === row[column], 'the replay gives ' + column + ' ' + again[column] + ', the sweep ' + row[column]);
  }

  // A page of two noise levels chooses between them, as between memories.
  execFileSync(batch, ['--population-grid', '5', '--grid-letters', 'C,D,TT', '--games', '1000', '--memory', 'global',
    '--noise', '0,0.2', '--replicates', '2', '--html', join(dir, 'noise.html'), '--summary', join(dir, 'noise.csv')],
  { stdio: ['ignore', 'ignore', 'inherit'] });
  const noisePage = (await openPage(browser, join(dir, 'noise.html'), errors)).page;
  const games = await noisePage.$$eval('#knobLabel option', (o) => o.map((x) => x.textContent));
  check(JSON.stringify(games) === JSON.stringify(["the window's game", 'noise 0.2']), 'game choices: ' + JSON.stringify(games));
  await noisePage.locator('#knobLabel').selectOption({ label: 'noise 0.2' });
  const noisy = readCsv(join(dir, 'noise.csv')).find((r) => r.population === 'C=25' && r.noise === '0.2');
  const noisyCell = noisePage.locator('#slice-map rect.cell[data-condition="' + noisy.condition + '"]');
  check(await noisyCell.count() === 1, 'the slice shows the noisy condition ' + noisy.condition);
  await noisyCell.hover();
  await noisePage.locator('#tip').waitFor({ state: 'visible', timeout: 5000 });
  const noisyHead = await noisePage.locator('#tip .population').innerText();
  check(noisyHead.startsWith('C=25, 1000 games, global memory, evolve off, noise 0.2, '), 'noisy tip head: ' + noisyHead);

  // A page of a game with knobs: its commands carry them, and its seeds are those of
  // the condition's text with them.
  const knobs = ['--payoffs', '7,5,1,2', '--noise', '0.05', '--evolve-from', 'C,D,TT', '--evolve-every', '50'];
  execFileSync(batch, ['--population-grid', '5', '--grid-letters', 'C,D,TT', '--games', '1000', '--evolve',
    '--replicates', '2', '--seed', '7'].concat(knobs, ['--html', join(dir, 'knobs.html')]), { stdio: ['ignore', 'ignore', 'inherit'] });
  const knobPage = (await openPage(browser, join(dir, 'knobs.html'), errors)).page;
  const knobCell = knobPage.locator('#slice-map rect.cell').first();
  await knobCell.hover();
  await knobPage.locator('#tip').waitFor({ state: 'visible', timeout: 5000 });
  const knobHead = await knobPage.locator('#tip .population').innerText();
  check(knobHead.includes(', payoffs 7,5,1,2 (snowdrift), noise 0.05, evolve from C,D,TT, evolve every 50, '), 'tip head with knobs: ' + knobHead);
  const knobReplay = await knobPage.locator('#tip code.replay').innerText();
  check(knobReplay.includes(' ' + knobs.join(' ') + ' '), 'replay command with knobs: ' + knobReplay);
  execFileSync(batch, knobReplay.split(' ').slice(1).concat(['--csv', join(dir, 'knob-rows.csv')]), { stdio: ['ignore', 'ignore', 'inherit'] });
  const knobSeed0 = readCsv(join(dir, 'knob-rows.csv')).find((r) => r.replicate === '0').seed;
  const knobWindow = await knobPage.locator('#tip code.window').innerText();
  check(knobWindow.startsWith('velmora --seed ' + knobSeed0 + ' ') && knobWindow.includes(' ' + knobs.join(' ') + ' '),
    'window command with knobs: ' + knobWindow + ' (replicate 0 has seed ' + knobSeed0 + ')');

  // Switching the value redraws: a cell takes the chart colour of its most numerous
  // strategy (one where that is not the first letter, C).
  const other = summary.find((r) => r.population === 'C=5,D=5,TT=15' && r.memory === 'local');
  const otherCell = page.locator('#slice-map rect.cell[data-condition="' + other.condition + '"]');
  const before = await otherCell.getAttribute('fill');
  await page.selectOption('#value', 'most');
  const letters = ['C', 'D', 'A', 'R', 'TT', 'TTT'];
  const counts = letters.map((l) => Number(other['most_numerous_' + l]));
  const most = counts.indexOf(Math.max(...counts));
  check(most === 4, 'TT is most numerous in C=5,D=5,TT=15 without evolution');
  const ring = ['#009e73', '#d55e00', '#e69f00', '#cc79a7', '#0072b2', '#56b4e9'][most];
  const after = await otherCell.getAttribute('fill');
  check(after === ring && after !== before, 'fill after switching to most: ' + before + ' -> ' + after + ', expected ' + ring);
  // And a setting: with global memory the same place shows the next condition.
  await page.selectOption('#memory', 'global');
  await page.waitForSelector('#slice-map rect.cell[data-condition="' + (Number(row.condition) + 1) + '"]', { timeout: 10000 });
  const place = await page.$$eval('#slice-map rect.cell', (cells) => cells.map((c) => Number(c.getAttribute('data-condition'))));
  check(place.includes(Number(row.condition) + 1) && !place.includes(Number(row.condition)), 'cells after switching memory');

  check(errors.length === 0, 'errors in the page: ' + errors.join('; '));
} finally {
  await browser.close();
  rmSync(dir, { recursive: true, force: true });
}
clearTimeout(watchdog);
if (failures.length) {
  for (const f of failures) console.log('FAIL: ' + f);
  process.exit(1);
}
console.log('PASS: the atlas page in Chromium');
