// SPDX-License-Identifier: MIT
// The lesson page's speed against the native model: unrendered games per second in
// headless Chromium, beside velmora-bench's (a), the bare model loop, on the same
// population (the 25 slots cycling C, D, A, R, TT, TTT, seed 12345, Evolve every 100
// games, 500,000 games). Two figures for the page, each the best of five:
//   the module: the WebAssembly module the page embeds, its run loop called directly
//     (vm_run_games for all 500,000 games at once), as (a) calls PlayGame and Evolve;
//   Run: the page's own Run button with Render off, from the click to the verdict,
//     with the page's slices, samples, charts and figures between them.
// Then two figures of what a person sees:
//   frames: Lesson 1's start at 500,000 games rendered at the pace "as fast as
//     possible", run after run (Start again, Run, the verdict, the next click in the
//     next frame) for a few seconds: the frames the browser drew a second
//     (requestAnimationFrame callbacks counted over the measured time), the longest
//     time between two of them, and the board's redraws a second (the Games played
//     field's changes);
//   Play 8 seeds: Lesson 1 (C=5,D=10,TT=10, 100,000 games, Evolve) over the companion's
//     8 seeds in the page's worker, from the click to the figures, best of five, against
//     velmora-batch playing the same 8 replicates with --threads 1 (the process's wall
//     time, start-up included), best of five.
// It prints figures and never passes or fails on time.
//
// Usage: node bench/lesson_page_bench.mjs PAGE.html VELMORA_BENCH [VELMORA_BATCH]
//   (VELMORA_BENCH: build/bench/velmora-bench, run with --engine for (a); '-' skips it;
//    VELMORA_BATCH: build/batch/velmora-batch, for the seeds' native time)

import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const [pagePath, benchPath, batchPath] = process.argv.slice(2);
if (!pagePath) {
  console.error('usage: node bench/lesson_page_bench.mjs PAGE.html [VELMORA_BENCH|-] [VELMORA_BATCH]');
  process.exit(2);
}
const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const { chromium } = await import(pathToFileURL(join(root, 'tests/browser/node_modules/playwright-core/index.mjs')).href);

const GAMES = 500000;
const TRIES = 5;
const cpu = (readFileSync('/proc/cpuinfo', 'utf8').match(/^model name\s*:\s*(.*)$/m) || [, 'unknown'])[1];

const browser = await chromium.launch({ executablePath: process.env.VELMORA_CHROMIUM || '/usr/bin/chromium',
  headless: true, args: ['--no-sandbox', '--disable-gpu'] });
const context = await browser.newContext({ viewport: { width: 1366, height: 768 } });
await context.route('**/*', (route) => (route.request().url().startsWith('file:') ? route.continue() : route.abort()));
const page = await context.newPage();
await page.goto(pathToFileURL(resolve(pagePath)).href + `#seed=12345&games=500k&evolve=on&render=off`);
await page.waitForSelector('html[data-ready]');

// The module alone, set up as (a): seed, empty population, the mix in slot order.
const moduleSeconds = await page.evaluate(async ({ games, tries }) => {
  const bytes = Uint8Array.from(atob(document.getElementById('lesson-wasm').textContent.trim()), (c) => c.charCodeAt(0));
  const { instance } = await WebAssembly.instantiate(bytes, {});
  const vm = instance.exports;
  vm._initialize();
  let best = Infinity;
  for (let t = 0; t <= tries; ++t) { // the first is a warm-up
    vm.vm_restart_random(12345);
    vm.vm_reset();
    for (let i = 0; i < 25; ++i) vm.vm_create_agent(i % 6);
    vm.vm_set_knobs(5, 3, 1, 0, 0, 63, 100);
    vm.vm_begin_run(0, games);
    const start = performance.now();
    const played = vm.vm_run_games(games, 1);
    const seconds = (performance.now() - start) / 1000;
    if (played !== games) throw new Error(`played ${played} games`);
    if (t > 0) best = Math.min(best, seconds);
  }
  return best;
}, { games: GAMES, tries: TRIES });

// The page's Run, from the click to the verdict; Start again between the runs.
for (let i = 0; i < 25; ++i) await page.click(`#create-${['C', 'D', 'A', 'R', 'TT', 'TTT'][i % 6]}`);
const runSeconds = await page.evaluate(async ({ tries }) => {
  const verdict = document.getElementById('verdict');
  let best = Infinity;
  for (let t = 0; t <= tries; ++t) {
    document.getElementById('start-again').click();
    document.getElementById('render').checked = false;
    const done = new Promise((resolveRun) => {
      const watch = new MutationObserver(() => {
        if (verdict.textContent !== '') {
          watch.disconnect();
          resolveRun(performance.now());
        }
      });
      watch.observe(verdict, { childList: true, characterData: true, subtree: true });
    });
    const start = performance.now();
    document.getElementById('run').click();
    const seconds = ((await done) - start) / 1000;
    if (t > 0) best = Math.min(best, seconds);
  }
  return best;
}, { tries: TRIES });

// Frames: Lesson 1 rendered as fast as possible, one run after another.
const LESSON = '#seed=711228423&population=C=5,D=10,TT=10&games=100k&evolve=on&render=on';
const LONGEST = LESSON.replace('games=100k', 'games=500k');
const FRAME_SECONDS = 4;
await page.goto(pathToFileURL(resolve(pagePath)).href + LONGEST);
await page.waitForSelector('html[data-ready]');
const frames = await page.evaluate(async ({ seconds }) => {
  const verdict = document.getElementById('verdict');
  const field = document.getElementById('games-played');
  document.getElementById('pace').value = '0';
  let ticks = 0;
  let redraws = 0;
  let runs = 0;
  let last = field.textContent;
  let measuring = true;
  let previous = null;
  let longest = 0;
  const tick = (now) => {
    ticks += 1;
    if (previous !== null) longest = Math.max(longest, now - previous);
    previous = now;
    if (field.textContent !== last) {
      last = field.textContent;
      redraws += 1;
    }
    if (measuring) requestAnimationFrame(tick);
  };
  const start = performance.now();
  requestAnimationFrame(tick);
  while (performance.now() - start < seconds * 1000) {
    document.getElementById('start-again').click();
    document.getElementById('render').checked = true;
    const done = new Promise((resolveRun) => {
      const watch = new MutationObserver(() => {
        if (verdict.textContent !== '') {
          watch.disconnect();
          resolveRun();
        }
      });
      watch.observe(verdict, { childList: true, characterData: true, subtree: true });
    });
    document.getElementById('run').click();
    await done;
    runs += 1;
    // The next click in the next frame, as a person's would come.
    await new Promise((resolveFrame) => requestAnimationFrame(() => resolveFrame()));
  }
  measuring = false;
  const elapsed = (performance.now() - start) / 1000;
  return { ticks, redraws, runs, elapsed, longest };
}, { seconds: FRAME_SECONDS });

// Play 8 seeds: the click to the figures, the first a warm-up.
await page.goto(pathToFileURL(resolve(pagePath)).href + LESSON.replace('render=on', 'render=off'));
await page.waitForSelector('html[data-ready]');
const seeds = await page.evaluate(async ({ tries }) => {
  const share = document.getElementById('seeds-cooperation');
  let best = Infinity;
  let text = '';
  for (let t = 0; t <= tries; ++t) {
    const done = new Promise((resolveSeeds) => {
      const watch = new MutationObserver(() => {
        if (share.textContent !== '') {
          watch.disconnect();
          resolveSeeds(performance.now());
        }
      });
      watch.observe(share, { childList: true, characterData: true, subtree: true });
    });
    const start = performance.now();
    document.getElementById('play-seeds').click();
    const seconds = ((await done) - start) / 1000;
    if (t > 0) best = Math.min(best, seconds);
    text = share.textContent + ', played in ' + document.getElementById('seeds').dataset.playedIn;
  }
  return { best, text, command: document.getElementById('command-batch').textContent };
}, { tries: TRIES });

const version = browser.version();
await browser.close();

let seedsNative = null;
if (batchPath) {
  const words = seeds.command.split(' ').slice(1);
  for (let t = 0; t <= TRIES; ++t) {
    const start = performance.now();
    execFileSync(batchPath, [...words, '--threads', '1'], { stdio: ['ignore', 'ignore', 'inherit'] });
    const seconds = (performance.now() - start) / 1000;
    if (t > 0) seedsNative = Math.min(seedsNative ?? Infinity, seconds);
  }
}

let native = null;
if (benchPath && benchPath !== '-') {
  const out = execFileSync(benchPath, ['--engine'], { encoding: 'utf8', env: { ...process.env, QT_QPA_PLATFORM: 'offscreen' } });
  const line = out.split('\n').find((l) => l.startsWith('(a) bare model loop'));
  const m = line && line.match(/in ([0-9.]+) s, ([0-9.]+) ns\/game/);
  if (m) native = { seconds: Number(m[1]), line };
}

const rate = (seconds) => GAMES / seconds / 1e6;
console.log(`lesson page on ${cpu}, Chromium ${version}, ${GAMES} games, best of ${TRIES}:`);
console.log(`  the module: ${(moduleSeconds * 1e9 / GAMES).toFixed(1)} ns/game, ${rate(moduleSeconds).toFixed(1)} million games/s`
  + (native ? `, ${(native.seconds / moduleSeconds).toFixed(2)} times (a)` : ''));
console.log(`  Run, Render off: ${(runSeconds * 1e9 / GAMES).toFixed(1)} ns/game, ${rate(runSeconds).toFixed(1)} million games/s`
  + (native ? `, ${(native.seconds / runSeconds).toFixed(2)} times (a)` : ''));
if (native) console.log(`  ${native.line}`);
console.log(`  rendered as fast as possible, Lesson 1 at 500,000 games run after run for ${frames.elapsed.toFixed(1)} s `
  + `(${frames.runs} runs): ${(frames.ticks / frames.elapsed).toFixed(1)} frames/s drawn, the longest frame `
  + `${frames.longest.toFixed(1)} ms, the board redrawn ${(frames.redraws / frames.elapsed).toFixed(1)} times/s`);
console.log(`  Play 8 seeds, Lesson 1, 100,000 games each: ${seeds.best.toFixed(3)} s in the page (${seeds.text})`
  + (seedsNative !== null ? `; velmora-batch --threads 1 ${seedsNative.toFixed(3)} s, the page ${(seeds.best / seedsNative).toFixed(2)} times` : ''));

