// SPDX-License-Identifier: MIT
// The atlas page in a real browser: Debian's Chromium, driven by playwright-core.
// Plays a small grid sweep with velmora-batch, opens its page and checks what a person
// sees: no console errors, the cells of each triangle, the figures of a hovered cell
// against the summary file (and against a run of the command line the page offers),
// a redraw when the value or the memory changes, the slice and its corner labels
// inside phone, tablet and desktop windows, a card pinned, copied from and let go,
// the value --chart-value chose, and the most numerous drawn as proportions.
//
// With the lesson page, a pinned card's "Play this replicate" opens it beside the atlas
// and plays the replicate's row.
//
// Usage: node atlas_page.mjs VELMORA_BATCH [LESSON_PAGE.html]
//        (with VELMORA_ATLAS_SCREENSHOTS=DIR it saves atlas-phone.png and atlas-desktop.png there)
//        node atlas_page.mjs --open-time PAGE.html   (prints the time until the page is drawn)
// Exit status 77 (skipped) only when Chromium cannot be started; any other trouble fails.

import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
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
  // The clipboard's permissions, so that the card's Copy buttons can be read back.
  const context = await browser.newContext({ viewport: { width: 1300, height: 1000 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write']);
  const page = await context.newPage();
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

const [batch, lessonPage] = process.argv.slice(2);
if (!batch) {
  console.error('usage: node atlas_page.mjs VELMORA_BATCH [LESSON_PAGE.html]');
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

  check(await page.locator('#value').inputValue() === 'coop', 'the value on opening without --chart-value');
  // The command the page shows as its maker plays the same sweep: the same summary.
  const made = await page.locator('#made-by code.made').innerText();
  check(made === 'velmora-batch --population-grid 5 --grid-letters C,D,TT,TTT --memory local,global --evolve off --games 1000 ' +
    '--every 100 --window 200 --replicates 3 --seed 7', 'the command that made the page: ' + made);
  execFileSync(batch, made.split(' ').slice(1).concat(['--summary', join(dir, 'made.csv')]), { stdio: ['ignore', 'ignore', 'inherit'] });
  check(readFileSync(join(dir, 'made.csv'), 'utf8') === readFileSync(join(dir, 'summary.csv'), 'utf8'), 'the maker\'s command gives the same summary');
  // Shares' intervals are shown clipped to [0, 1], with a note; About says what a game is.
  check(await page.locator('#about summary').innerText() === 'About this atlas' &&
    (await page.locator('#about').textContent()).includes('t = 12.7'), 'the About box');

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
    const interval = /^95% interval ([0-9.]+) to ([0-9.]+)( \*)?$/.exec(shown[2]);
    // Thousandths, as the page stores them; the interval from a rounded half width.
    check(near(shown[1], column('mean'), 0.0006), name + ' mean ' + shown[1] + ' vs ' + column('mean'));
    const clipped = (v) => Math.min(1, Math.max(0, Number(v)));
    check(interval && near(interval[1], clipped(column('ci_low')), 0.0011) && near(interval[2], clipped(column('ci_high')), 0.0011),
      name + ' interval ' + shown[2] + ' vs ' + column('ci_low') + ' to ' + column('ci_high'));
  }
  // A condition whose t interval of a share reaches beyond [0, 1]: the card clips it and says so.
  const wide = summary.find((r) => r.memory === 'local' && !r.population.includes('TTT') &&
    ['cooperative_share', 'window_share'].some((c) => Number(r[c + '_ci_low']) < 0 || Number(r[c + '_ci_high']) > 1));
  if (check(wide, 'a condition with an interval below 0')) {
    await page.locator('#slice-map rect.cell[data-condition="' + wide.condition + '"]').hover();
    const shownText = await tip.innerText();
    check(await tip.locator('.clipped').isVisible() && !/interval -|to 1\.0*[1-9]/.test(shownText), 'the clipped interval of ' + wide.population + ': ' + shownText);
  }
  await cell.hover();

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
    '--noise', '0,0.2', '--replicates', '2', '--chart-value', 'D', '--html', join(dir, 'noise.html'), '--summary', join(dir, 'noise.csv')],
  { stdio: ['ignore', 'ignore', 'inherit'] });
  const noisePage = (await openPage(browser, join(dir, 'noise.html'), errors)).page;
  // It opens on the value --chart-value chose (the first page, without it, on the cooperative share).
  check(await noisePage.locator('#value').inputValue() === '1', 'the value on opening with --chart-value D');
  check((await noisePage.locator('#legend').innerText()).startsWith('final share of D (Defect)'), 'the legend of --chart-value D');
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
  // The game is part of the view in the address, and comes back after a reload.
  check(noisePage.url().includes('&game=noise%200.2&'), 'the address names the game: ' + noisePage.url());
  await noisePage.reload();
  await noisePage.waitForSelector('body[data-ready="true"]', { timeout: 30000 });
  check(await noisePage.locator('#knobLabel').inputValue() === ', noise 0.2' &&
    await noisePage.locator('#slice-map rect.cell[data-condition="' + noisy.condition + '"]').count() === 1, 'the game after a reload');

  // A page of a game with knobs: its commands carry them, and its seeds are those of
  // the condition's text with them.
  const knobs = ['--payoffs', '7,5,1,2', '--noise', '0.05', '--evolve-from', 'C,D,TT', '--evolve-every', '50'];
  execFileSync(batch, ['--population-grid', '5', '--grid-letters', 'C,D,TT', '--games', '1000', '--evolve',
    '--replicates', '2', '--seed', '7'].concat(knobs, ['--html', join(dir, 'knobs.html')]), { stdio: ['ignore', 'ignore', 'inherit'] });
  const knobPage = (await openPage(browser, join(dir, 'knobs.html'), errors)).page;
  const knobMade = await knobPage.locator('#made-by code.made').innerText();
  check(knobMade === 'velmora-batch --population-grid 5 --grid-letters C,D,TT --memory local --evolve on --games 1000 ' + knobs.join(' ') +
    ' --every 100 --replicates 2 --seed 7', 'the command that made the page of knobs: ' + knobMade);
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
  // The page takes the strategies' colours from its data, as the charts do.
  const ring = (await page.evaluate(() => JSON.parse(document.getElementById('atlas-data').textContent).colours))[most];
  const after = await otherCell.getAttribute('fill');
  check(after === ring && after !== before, 'fill after switching to most: ' + before + ' -> ' + after + ', expected ' + ring);
  // And a setting: with global memory the same place shows the next condition.
  await page.selectOption('#memory', 'global');
  await page.waitForSelector('#slice-map rect.cell[data-condition="' + (Number(row.condition) + 1) + '"]', { timeout: 10000 });
  const place = await page.$$eval('#slice-map rect.cell', (cells) => cells.map((c) => Number(c.getAttribute('data-condition'))));
  check(place.includes(Number(row.condition) + 1) && !place.includes(Number(row.condition)), 'cells after switching memory');

  // From a 360 px phone to a 2560 px desktop: the slice's box, its corner labels and the controls lie
  // inside the window once the slice is scrolled into view.
  await page.selectOption('#memory', 'local');
  await page.selectOption('#value', 'window');
  const shots = process.env.VELMORA_ATLAS_SCREENSHOTS;
  for (const [width, height, name] of [[360, 640, null], [390, 844, 'phone'], [768, 1024, null], [1400, 1000, 'desktop'], [2560, 1440, null]]) {
    await page.setViewportSize({ width, height });
    await page.locator('#slice').evaluate((e) => e.scrollIntoView({ block: 'start' }));
    const inside = (b) => b && b.x >= 0 && b.y >= 0 && b.x + b.width <= width + 0.5 && b.y + b.height <= height + 0.5;
    const slice = await page.locator('#slice-map').boundingBox();
    check(inside(slice), width + 'x' + height + ': the slice ' + JSON.stringify(slice));
    const labels = page.locator('#slice-map text.corner');
    check(await labels.count() === 3, width + 'x' + height + ': three corner labels');
    for (let i = 0; i < await labels.count(); ++i) {
      const b = await labels.nth(i).boundingBox();
      check(inside(b) && b.x >= slice.x - 0.5 && b.x + b.width <= slice.x + slice.width + 0.5,
        width + 'x' + height + ': corner label ' + (await labels.nth(i).textContent()) + ' at ' + JSON.stringify(b));
    }
    // Nothing (the sticky controls) lies over the top corner's label.
    const top = await labels.nth(2).boundingBox();
    const over = await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.textContent, [top.x + top.width / 2, top.y + top.height / 2]);
    check(over === await labels.nth(2).textContent(), width + 'x' + height + ': the top corner label is covered by ' + over);
    for (const control of ['#value', '#memory', '#evolve', '#games', '#corner0', '#corner1', '#corner2', '#fixed-TTT']) {
      const b = await page.locator(control).boundingBox();
      check(b && b.x >= 0 && b.x + b.width <= width, width + 'x' + height + ': control ' + control + ' at ' + JSON.stringify(b));
    }
    if (shots && name) {
      mkdirSync(shots, { recursive: true });
      await page.locator('#slice-map rect.cell[data-condition="' + row.condition + '"]').click();
      await page.screenshot({ path: join(shots, 'atlas-' + name + '.png') });
      await page.keyboard.press('Escape');
    }
  }
  await page.setViewportSize({ width: 1300, height: 1000 });

  // A click pins the card: it stays while the pointer moves over other cells, its Copy
  // button puts the replay command on the clipboard, and Escape or a second click
  // lets it go.
  await page.selectOption('#value', 'coop');
  await cell.click();
  check(await tip.evaluate((e) => !e.hidden && e.classList.contains('pinned')), 'the card is pinned after a click');
  await otherCell.hover();
  check((await tip.locator('.population').innerText()).startsWith('C=10,D=5,TT=10,'), 'the pinned card stays over another cell');
  await tip.locator('code.replay + button.copy').click();
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  check(copied === command, 'the clipboard after Copy: ' + copied);
  await tip.locator('code.window + button.copy').click();
  check(await page.evaluate(() => navigator.clipboard.readText()) === windowLine, 'the clipboard after the window command\'s Copy');
  await page.keyboard.press('Escape');
  check(await tip.isHidden(), 'Escape unpins the card');
  await cell.click();
  await cell.click();
  check(await tip.evaluate((e) => e.hidden && !e.classList.contains('pinned')), 'a second click unpins the card');

  // The value's 50% contour, the wins / loses / within the noise view by the summary's
  // intervals (clipped to the possible range) and the arrows of the direction of change.
  await page.selectOption('#value', 'window');
  check(await page.locator('#slice-map path.contour').count() === 1, 'the slice draws the 50% contour of a share');
  await page.selectOption('#view', 'verdict');
  const swatches = await page.$$eval('#legend .swatch', (s) => s.map((e) => getComputedStyle(e).backgroundColor));
  const colourOfCss = (css) => '#' + css.match(/[0-9]+/g).slice(0, 3).map((x) => Number(x).toString(16).padStart(2, '0')).join('');
  const verdictFills = { wins: swatches[0], loses: swatches[1], noise: swatches[2] };
  const cellFills = await page.$$eval('#slice-map rect.cell', (cells) => cells.map((c) => [c.getAttribute('data-condition'), c.getAttribute('fill')]));
  let judged = 0;
  for (const [condition, fill] of cellFills) {
    const r = summary[Number(condition)];
    const low = Math.max(0, Number(r.window_share_ci_low)), high = Math.min(1, Number(r.window_share_ci_high));
    if (Math.abs(low - 0.5) < 0.002 || Math.abs(high - 0.5) < 0.002) continue; // thousandths decide
    const expected = low > 0.5 ? 'wins' : high < 0.5 ? 'loses' : 'noise';
    judged += 1;
    const shown = fill.startsWith('rgb') ? colourOfCss(fill) : fill;
    check(shown === colourOfCss(verdictFills[expected]), 'condition ' + condition + ' ' + expected + ' but drawn ' + fill);
  }
  check(judged >= 15, 'cells judged against one half: ' + judged);
  await page.selectOption('#view', 'values');
  const arrows = await page.$$eval('#slice-map g.arrow', (a) => a.map((e) => [e.getAttribute('data-condition'), Number(e.getAttribute('data-held'))]));
  check(arrows.length > 0, 'the slice draws arrows');
  for (const [condition, held] of arrows) {
    const r = summary[Number(condition)];
    const sum = Number(r.share_mean_C) + Number(r.share_mean_D) + Number(r.share_mean_TT);
    check(Math.abs(held - sum) < 0.002, 'arrow of condition ' + condition + ': the corners hold ' + held + ', the summary ' + sum);
  }
  await page.locator('#arrows').uncheck();
  check(await page.locator('#slice-map g.arrow').count() === 0, 'no arrows once unticked');
  await page.locator('#arrows').check();

  // The most numerous in the panels: per starting count, the proportion of the
  // populations where the strategy is the one most often most numerous (the first on
  // a tie), which is the mean of that indicator, and of the replicates.
  await page.selectOption('#value', 'most');
  const local = summary.filter((r) => r.memory === 'local');
  for (const letter of ['C', 'D', 'TT', 'TTT']) {
    const panel = page.locator('#panel-maps svg[data-strategy="' + letter + '"]');
    const read = async (what) => Object.fromEntries((await panel.locator('polyline.' + what).getAttribute('data-values'))
      .split(' ').map((pair) => pair.split(':').map(Number)));
    const populations = await read('populations');
    const replicates = await read('replicates');
    const byCount = new Map();
    for (const r of local) {
      const most = letters.map((l) => Number(r['most_numerous_' + l]));
      const first = letters[most.indexOf(Math.max(...most))];
      const at = byCount.get(Number(r['start_' + letter])) || { n: 0, x: 0, reps: 0, wins: 0 };
      at.n += 1;
      at.x += first === letter ? 1 : 0;
      at.reps += Number(r.replicates);
      at.wins += Number(r['most_numerous_' + letter]);
      byCount.set(Number(r['start_' + letter]), at);
    }
    check(Object.keys(populations).length === byCount.size, letter + ': points of the panel ' + JSON.stringify(populations));
    check(await panel.locator('polygon.band').count() === 1 && await panel.locator('path.replicate-intervals').count() === 1,
      letter + ': the intervals of the panel');
    for (const [count, at] of byCount) {
      const shown = populations[count];
      check(shown >= 0 && shown <= 1 && Math.abs(shown - at.x / at.n) < 1e-4,
        letter + '=' + count + ': proportion of populations ' + shown + ', expected ' + at.x / at.n);
      check(Math.abs(replicates[count] - at.wins / at.reps) < 1e-4,
        letter + '=' + count + ': proportion of replicates ' + replicates[count] + ', expected ' + at.wins / at.reps);
    }
  }
  check((await page.locator('#legend').innerText()).includes('proportion of populations and of replicates'), 'the legend of the most numerous');

  // A click on a face opens it as the slice and scrolls to it.
  await page.locator('#face-maps svg[aria-label="D, TT, TTT"]').click({ position: { x: 2, y: 2 } });
  const sliceTop = await page.locator('#slice').evaluate((e) => e.getBoundingClientRect().top);
  check(await page.locator('#slice-map g.triangle').getAttribute('data-corners') === 'D,TT,TTT' && Math.abs(sliceTop - 64) < 40,
    'the face D, TT, TTT opened as the slice, scrolled to ' + sliceTop);
  // A cell of a face: the face opens, and the card is pinned beside that cell of the slice.
  await page.locator('#face-maps svg[aria-label="C, D, TT"] rect.cell[data-condition="' + row.condition + '"]').click();
  const beside = await tip.boundingBox();
  const sliceCell = await cell.boundingBox();
  check(await tip.evaluate((e) => e.classList.contains('pinned')) && beside.y >= 0 && beside.y + beside.height <= 1000.5 &&
    Math.abs(beside.x - (sliceCell.x + sliceCell.width + 14)) < 2, 'the card of a face\'s cell beside the slice: ' + JSON.stringify(beside));
  await page.keyboard.press('Escape');

  // A finger: on a touch screen a tap shows the card as the pointer's hover does and
  // pins it; a second tap lets it go.
  const phone = await browser.newContext({ viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true });
  const touchPage = await phone.newPage();
  touchPage.on('pageerror', (error) => errors.push('page error: ' + error.message));
  await touchPage.goto(pathToFileURL(join(dir, 'atlas.html')).href);
  await touchPage.waitForSelector('body[data-ready="true"]', { timeout: 30000 });
  const tapped = touchPage.locator('#slice-map rect.cell[data-condition="' + row.condition + '"]');
  await tapped.tap();
  const touchTip = touchPage.locator('#tip');
  check(await touchTip.evaluate((e) => !e.hidden && e.classList.contains('pinned')) &&
    (await touchTip.locator('.population').innerText()).startsWith('C=10,D=5,TT=10,'), 'a tap shows and pins the card');
  const sheet = await touchTip.boundingBox();
  check(sheet && sheet.x >= 0 && sheet.x + sheet.width <= 390 && sheet.y + sheet.height <= 844.5, 'the card on a phone: ' + JSON.stringify(sheet));
  await tapped.tap();
  check(await touchTip.isHidden(), 'a second tap unpins the card');
  await phone.close();

  // The view lives in the address's fragment: a reload restores it, pinned card
  // included, and "Link to this view" copies that address.
  await page.selectOption('#value', 'window');
  await page.selectOption('#view', 'verdict');
  await page.selectOption('#memory', 'global');
  await page.locator('#fixed-TTT').fill('5');
  const pinned = summary.find((r) => r.population === 'C=10,D=5,TT=5,TTT=5' && r.memory === 'global');
  await page.locator('#slice-map rect.cell[data-condition="' + pinned.condition + '"]').click();
  const address = page.url();
  check(address.includes('#value=window&show=verdict&memory=global&evolve=off&games=1000&corners=C,D,TT&fixed=TTT:5&pin=C=10,D=5,TT=5,TTT=5'),
    'the address of the view: ' + address);
  await page.locator('#link').click();
  check(await page.evaluate(() => navigator.clipboard.readText()) === address, 'Link to this view copies the address');
  await page.reload();
  await page.waitForSelector('body[data-ready="true"]', { timeout: 30000 });
  const restored = await page.evaluate(() => ['value', 'view', 'memory', 'fixed-TTT'].map((id) => document.getElementById(id).value));
  check(JSON.stringify(restored) === '["window","verdict","global","5"]', 'the controls after a reload: ' + JSON.stringify(restored));
  check(await page.locator('#slice-map rect.cell').count() === 15, 'the slice after a reload');
  check((await tip.locator('.population').innerText()).startsWith('C=10,D=5,TT=5,TTT=5, 1000 games, global memory') &&
    await tip.evaluate((e) => e.classList.contains('pinned')), 'the pinned card after a reload');
  await page.keyboard.press('Escape');

  // The slice exported: the CSV's rows are the summary's figures; the SVG and the PNG
  // are images of it.
  const exported = async (button) => {
    const [file] = await Promise.all([page.waitForEvent('download'), page.locator(button).click()]);
    return readFileSync(await file.path());
  };
  const csvPath = join(dir, 'slice.csv');
  writeFileSync(csvPath, await exported('#export-csv'));
  const slice = readCsv(csvPath);
  check(slice.length === 15, 'rows of the exported slice: ' + slice.length);
  for (const r of slice) {
    const s = summary[Number(r.condition)];
    check(s.population === r.population && s.memory === r.memory, 'the exported row of condition ' + r.condition);
    for (const column of ['cooperative_share_mean', 'window_share_ci_low', 'window_share_ci_high', 'share_mean_TT', 'share_ci_high_D',
      'most_numerous_C']) {
      check(near(r[column], s[column], 0.0011), 'exported ' + column + ' of ' + r.population + ': ' + r[column] + ', the summary ' + s[column]);
    }
  }
  const svg = (await exported('#export-svg')).toString('utf8');
  check(svg.startsWith('<svg') && (svg.match(/class="cell"/g) || []).length === 15, 'the exported SVG: ' + svg.slice(0, 80));
  const png = await exported('#export-png');
  check(png.subarray(1, 4).toString('latin1') === 'PNG' && png.length > 1000, 'the exported PNG: ' + png.length + ' bytes');

  // The keyboard: Tab reaches one cell of the slice, the arrows move between cells and
  // Enter pins the card of the cell in focus.
  const first = page.locator('#slice-map rect.cell[tabindex="0"]');
  check(await first.count() === 1 && await page.locator('#slice-map rect.cell[tabindex="-1"]').count() === 14, 'one cell in the tab order');
  await first.focus();
  const focused = () => page.evaluate(() => [document.activeElement.getAttribute('data-col'), document.activeElement.getAttribute('data-row')].join(','));
  const start = await focused();
  await page.keyboard.press('ArrowRight');
  const right = await focused();
  await page.keyboard.press('ArrowUp');
  const up = await focused();
  const [c0, r0] = start.split(',').map(Number);
  check(right === (c0 + 1) + ',' + r0 && up === (c0 + 1) + ',' + (r0 + 1), 'arrow keys: ' + [start, right, up].join(' -> '));
  await page.keyboard.press('Enter');
  const keyed = await page.evaluate(() => document.activeElement.getAttribute('aria-label'));
  check(await tip.evaluate((e) => e.classList.contains('pinned')) &&
    keyed.startsWith((await tip.locator('.population').innerText()).split(', ')[0] + ':'), 'Enter pins the card of ' + keyed);
  await page.keyboard.press('Escape');
  for (const control of await page.$$('#controls select, #controls input, #sliders input, #corners select')) {
    const name = await control.evaluate((e) => (e.labels && e.labels.length ? e.labels[0].textContent : '') || e.getAttribute('aria-label') || '');
    check(name.trim().length > 0, 'a control without a label: ' + await control.evaluate((e) => e.outerHTML.slice(0, 60)));
  }
  check((await page.locator('#slice-map').getAttribute('aria-label')).startsWith('Slice of 15 populations, corners C, D, TT, TTT fixed at 5'),
    'the slice\'s text alternative');

  // "Play this replicate" on a pinned card: with the lesson page beside the atlas, the
  // relative link opens it in a new tab at replicate 0's start, and its Run ends on
  // that replicate's row (Evolve on, so the counts move; knobs in the address too).
  if (lessonPage) {
    execFileSync(batch, ['--population-grid', '5', '--grid-letters', 'C,D,TT', '--evolve', 'on', '--games', '2000',
      '--every', '2000', '--replicates', '3', '--seed', '11', '--noise', '0.05', '--payoffs', '7,5,1,2',
      '--html', join(dir, 'evolving.html'), '--csv', join(dir, 'evolving.csv')], { stdio: ['ignore', 'ignore', 'inherit'] });
    writeFileSync(join(dir, 'velmora.html'), readFileSync(lessonPage));
    const rows = readCsv(join(dir, 'evolving.csv'));
    const context = await browser.newContext({ viewport: { width: 1300, height: 1000 } });
    const atlas = await context.newPage();
    atlas.on('pageerror', (error) => errors.push('page error: ' + error.message));
    await atlas.goto(pathToFileURL(join(dir, 'evolving.html')).href);
    await atlas.waitForSelector('body[data-ready="true"]', { timeout: 30000 });
    const cards = { hover: 0, pinned: 0 };
    for (const population of ['C=5,D=10,TT=10', 'D=15,TT=10', 'C=20,D=5']) {
      const want = rows.find((r) => r.population === population && r.replicate === '0' && r.games === '2000');
      if (!check(want, 'velmora-batch\'s row of replicate 0 of ' + population)) continue;
      const card = atlas.locator('#slice-map rect.cell[data-condition="' + want.condition + '"]');
      await card.hover();
      cards.hover += await atlas.locator('#tip a.lesson').count();
      await card.click();
      const link = atlas.locator('#tip a.lesson');
      cards.pinned += await link.count();
      const href = await link.getAttribute('href');
      check(href === 'velmora.html#seed=' + want.seed + '&population=' + population + '&games=2000&memory=local&evolve=on' +
        '&render=off&payoffs=7,5,1,2&noise=0.05', 'the link of ' + population + ': ' + href);
      const [lesson] = await Promise.all([context.waitForEvent('page'), link.click()]);
      lesson.on('pageerror', (error) => errors.push('lesson page error: ' + error.message));
      await lesson.waitForSelector('html[data-ready]', { timeout: 30000 });
      await lesson.click('#run');
      await lesson.waitForFunction(() => document.getElementById('verdict').textContent !== '', null, { timeout: 30000 });
      const got = await lesson.evaluate(() => ({
        counts: ['C', 'D', 'A', 'R', 'TT', 'TTT'].map((l) => document.getElementById('count-' + l).textContent),
        cooperative: Number(document.getElementById('verdict').dataset.cooperative),
        games: Number(document.getElementById('verdict').dataset.games),
        message: document.getElementById('message').hidden ? '' : document.getElementById('message').textContent,
      }));
      const counts = ['C', 'D', 'A', 'R', 'TT', 'TTT'].map((l) => want['count_' + l] || '0');
      check(got.message === '' && JSON.stringify(got.counts) === JSON.stringify(counts) && got.games === 2000 &&
        got.cooperative / (2 * got.games) === Number(want.cooperative_share),
      'the lesson page played ' + population + ' to ' + JSON.stringify(got) + ', the row ' + JSON.stringify(counts) + ' ' +
        want.cooperative_share);
      await lesson.close();
      await card.click(); // unpinned
    }
    check(cards.hover === 0 && cards.pinned === 3, 'the link on hovered and pinned cards: ' + JSON.stringify(cards));
    await context.close();
  }

  check(errors.length === 0, 'errors in the page: ' + errors.join('; '));

  // The research model's page: 40 agents, memory per pair and two strategies beyond the
  // six, one a memory-one strategy whose name holds ';', ',' and parentheses.
  const research = ['--agents', '40', '--population-grid', '10', '--grid-letters', 'TT,M(1;1,0,1,0),D,WSLS', '--memory', 'pair',
    '--games', '300', '--every', '100', '--replicates', '2', '--seed', '3', '--chart-value', 'WSLS'];
  execFileSync(batch, research.concat(['--html', join(dir, 'research.html'), '--summary', join(dir, 'research.csv')]),
    { stdio: ['ignore', 'ignore', 'inherit'] });
  const researchRows = readCsv(join(dir, 'research.csv'));
  const researchErrors = [];
  const { page: rpage } = await openPage(browser, join(dir, 'research.html'), researchErrors);
  const memoryOne = 'M(1;1,0,1,0)';
  check(await rpage.locator('#value option:checked').innerText() === 'final share of WSLS', 'the research page opens on --chart-value WSLS');
  const rmade = await rpage.locator('#made-by code.made').innerText();
  check(rmade === 'velmora-batch --population-grid 10 --grid-letters "D,TT,M(1;1,0,1,0),WSLS" --agents 40 --memory pair ' +
    '--evolve off --games 300 --every 100 --replicates 2 --seed 3 --chart-value WSLS', 'the research page\'s command: ' + rmade);
  // Four strategies in steps of 10 of 40 agents: four faces of 15 populations.
  const rfaces = await rpage.$$eval('#face-maps svg', (faces) => faces.map((f) => [f.getAttribute('aria-label'), f.querySelectorAll('rect.cell').length]));
  check(JSON.stringify(rfaces) === JSON.stringify([['D, TT, ' + memoryOne, 15], ['D, TT, WSLS', 15], ['D, ' + memoryOne + ', WSLS', 15],
    ['TT, ' + memoryOne + ', WSLS', 15]]), 'the research page\'s faces: ' + JSON.stringify(rfaces));
  const corners = await rpage.$$eval('#slice-map text.corner', (t) => t.map((e) => e.textContent));
  check(JSON.stringify(corners) === JSON.stringify(['D=40', 'TT=40', memoryOne + '=40']), 'the research slice\'s corners: ' + JSON.stringify(corners));
  // A cell's card: its population as the summary names it, the shares of the strategies
  // beyond the six as the summary has them, and a replay command that gives them again.
  const rrow = researchRows.find((r) => r.population === 'D=10,TT=20,' + memoryOne + '=10');
  const rcell = rpage.locator('#slice-map rect.cell[data-condition="' + rrow.condition + '"]');
  check(await rcell.count() === 1, 'the research slice holds ' + rrow.population);
  await rcell.hover();
  const rtip = rpage.locator('#tip');
  await rtip.waitFor({ state: 'visible', timeout: 5000 });
  check((await rtip.locator('.population').innerText()).startsWith(rrow.population + ', 300 games, pair memory, evolve off, 2 replicates'),
    'the research card\'s head: ' + await rtip.locator('.population').innerText());
  const rfigures = await rpage.$$eval('#tip tr', (rows) => rows.map((r) => [...r.cells].map((c) => c.textContent)));
  for (const name of [memoryOne, 'WSLS', 'TT']) {
    const shown = rfigures.find((f) => f[0] === 'final share of ' + name);
    check(shown && near(shown[1], rrow['share_mean_' + name], 0.0006), 'the research card\'s share of ' + name + ': ' + JSON.stringify(shown) +
      ', the summary ' + rrow['share_mean_' + name]);
  }
  check(await rtip.locator('code.window').count() === 0, 'no window command for the research model');
  const rcommand = await rtip.locator('code.replay').innerText();
  check(rcommand === 'velmora-batch --population "D=10,TT=20,' + memoryOne + '=10" --agents 40 --memory pair --evolve off --games 300 ' +
    '--seed 3 --replicates 2 --every 100', 'the research replay command: ' + rcommand);
  // The shell's quotes, as a shell would take them away.
  const replayed = rcommand.split(' ').slice(1).map((w) => w.replace(/^"|"$/g, ''));
  execFileSync(batch, replayed.concat(['--summary', join(dir, 'research-replay.csv')]), { stdio: ['ignore', 'ignore', 'inherit'] });
  const ragain = readCsv(join(dir, 'research-replay.csv'))[0];
  for (const column of ['cooperative_share_mean', 'share_mean_' + memoryOne, 'share_mean_TT']) {
    check(ragain[column] === rrow[column], 'the research replay gives ' + column + ' ' + ragain[column] + ', the sweep ' + rrow[column]);
  }
  // The view in the address names the memory-one strategy, and a reload restores it.
  await rpage.selectOption('#value', 'most');
  await rpage.locator('#face-maps svg[aria-label="TT, ' + memoryOne + ', WSLS"]').click({ position: { x: 2, y: 2 } });
  await rpage.locator('#fixed-D').fill('10');
  const fixedRow = researchRows.find((r) => r.population === 'D=10,TT=10,WSLS=10,' + memoryOne + '=10');
  await rpage.locator('#slice-map rect.cell[data-condition="' + fixedRow.condition + '"]').click();
  await rpage.reload();
  await rpage.waitForSelector('body[data-ready="true"]', { timeout: 30000 });
  check(await rpage.locator('#slice-map g.triangle').getAttribute('data-corners') === 'TT,' + memoryOne + ',WSLS' &&
    await rpage.locator('#fixed-D').inputValue() === '10' && await rpage.locator('#slice-map rect.cell').count() === 10,
    'the research view after a reload: ' + rpage.url());
  check((await rtip.locator('.population').innerText()).startsWith(fixedRow.population + ','), 'the research page\'s pinned card after a reload: ' + await rtip.locator('.population').innerText());
  const legend = await rpage.locator('#legend').innerText();
  check(legend.includes(memoryOne + ' memory-one') && legend.includes('WSLS win-stay lose-shift'), 'the research legend: ' + legend);
  // The exported slice's columns name the memory-one strategy in quotes.
  const [download] = await Promise.all([rpage.waitForEvent('download'), rpage.locator('#export-csv').click()]);
  writeFileSync(join(dir, 'research-slice.csv'), readFileSync(await download.path()));
  const rslice = readCsv(join(dir, 'research-slice.csv'));
  check(rslice.length === 10 && rslice.every((r) => near(r['share_mean_' + memoryOne], researchRows[Number(r.condition)]['share_mean_' + memoryOne], 0.0011)),
    'the research slice exported: ' + JSON.stringify(rslice[0]));
  // Past 255 agents the counts take two bytes each: the cells and their populations.
  execFileSync(batch, ['--agents', '300', '--population-grid', '100', '--grid-letters', 'C,D,WSLS', '--games', '50', '--every', '10',
    '--html', join(dir, 'large.html')], { stdio: ['ignore', 'ignore', 'inherit'] });
  const { page: lpage } = await openPage(browser, join(dir, 'large.html'), researchErrors);
  const labels = await lpage.$$eval('#slice-map rect.cell', (cells) => cells.map((c) => c.getAttribute('aria-label').split(':')[0]));
  check(labels.length === 10 && labels.includes('C=100,D=100,WSLS=100') && labels.includes('WSLS=300'),
    'the cells of 300 agents: ' + JSON.stringify(labels));
  check(researchErrors.length === 0, 'errors in the research page: ' + researchErrors.join('; '));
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
