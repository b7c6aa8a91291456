// SPDX-License-Identifier: MIT
// The lesson page: the window's controls and the companion's figures around the model
// compiled to WebAssembly (web/LessonModule.cpp). The model decides; this script only
// hands it the clicks in the window's order and shows its state after each slice of
// games. Text from the address or the controls only ever reaches the page as
// textContent, never as markup.
'use strict';

(() => {
  const LETTERS = ['C', 'D', 'A', 'R', 'TT', 'TTT'];
  const NAMES = ['Cooperate', 'Defect', 'Alternate', 'Random', 'tit for tat', 'tit for two tats'];
  // The window's ring colours by strategy code, and a dash pattern for each strategy's
  // line, so that colour is not the only cue.
  const RINGS = ['#ff0000', '#0000ff', '#00ffff', '#00ff00', '#ff9900', '#ffff00'];
  const DASHES = ['', '12 6', '3 5', '14 4 3 4', '8 3 2 3 2 3', '2 3'];
  const LIMITS = [1000, 2000, 5000, 10000, 20000, 50000, 100000, 200000, 500000];
  const CAPTIONS = ['1k', '2k', '5k', '10k', '20k', '50k', '100k', '200k', '500k'];
  const AGENTS = 25;
  const UNSET = 99;
  const MAX_POINTS = 256; // the charts' and the CSV's points, as the companion keeps them
  const RECENT_GAMES = 1000;
  const SVG = 'http://www.w3.org/2000/svg';

  // The view's layout (web/LessonModule.h).
  const V = { games: 0, next: 1, full: 2, totalLow: 3, totalHigh: 4, coopLow: 5, coopHigh: 6, latest: 7,
    agents: 16, gamesAt: 116, input: 226 };
  const SAMPLE_FIELDS = 14;

  const $ = (id) => document.getElementById(id);
  const english = (n) => Math.round(n).toLocaleString('en-US');
  const svgNode = (name, attributes) => {
    const node = document.createElementNS(SVG, name);
    for (const [key, value] of Object.entries(attributes || {})) node.setAttribute(key, String(value));
    return node;
  };

  // --- The module ------------------------------------------------------------------

  const wasmText = $('lesson-wasm').textContent.trim();
  const bytes = Uint8Array.from(atob(wasmText), (c) => c.charCodeAt(0));
  // The compiled module is kept: the seeds' worker makes its own instance of it.
  const wasmModule = new WebAssembly.Module(bytes);
  const instance = new WebAssembly.Instance(wasmModule, {});
  const vm = instance.exports;
  vm._initialize();
  const encoder = new TextEncoder();
  const decoder = new TextDecoder();

  // A view of the module's memory at `pointer`. The pointer is taken first: a call into
  // the module may grow its memory, which detaches the buffer a view was made on.
  function at(Type, pointer, length) {
    return new Type(vm.memory.buffer, pointer, length);
  }
  function textOut(length) {
    return decoder.decode(at(Uint8Array, vm.vm_text(), length));
  }
  function textIn(text) {
    const encoded = encoder.encode(text).subarray(0, 4000);
    at(Uint8Array, vm.vm_text(), encoded.length).set(encoded);
    return encoded.length;
  }
  function quoted(text) {
    return textOut(vm.vm_quote(textIn(text)));
  }
  function view() {
    return at(Int32Array, vm.vm_view(), V.input + 64);
  }
  function input() {
    return at(Int32Array, vm.vm_input(), 64);
  }

  // --- The start: the address, in velmora's option names ---------------------------

  const DEFAULTS = { seed: null, population: [], populationText: '', games: 5000, memory: 'local', evolve: false,
    render: true, payoffs: [5, 3, 1, 0], noise: 0, noiseText: '0', pool: 63, evolveEvery: 100 };
  const KEYS = ['seed', 'population', 'games', 'memory', 'evolve', 'render', 'payoffs', 'noise', 'evolve-from',
    'evolve-every'];

  const notAllowed = (name, value, allowed) => `--${name}: ${quoted(value)} is not allowed; allowed: ${allowed}`;
  const whole = (text, low, high) => (/^[0-9]+$/.test(text) && Number(text) >= low && Number(text) <= high
    ? Number(text) : null);

  // Reads the address's start as velmora reads its options, with velmora's messages;
  // throws the first refusal.
  function readStart(hash) {
    const start = structuredClone(DEFAULTS);
    const body = hash.replace(/^#/, '');
    if (body === '') return start;
    for (const part of body.split('&')) {
      if (part === '') continue;
      const eq = part.indexOf('=');
      let key;
      let value;
      try {
        key = decodeURIComponent(eq < 0 ? part : part.slice(0, eq));
        value = eq < 0 ? null : decodeURIComponent(part.slice(eq + 1));
      } catch (error) {
        throw new Error(`the address holds ${quoted(part)}, which is not percent-encoded text`);
      }
      if (!KEYS.includes(key)) {
        throw new Error(`unknown setting ${quoted(key)} in the address; allowed: ${KEYS.join(', ')}`);
      }
      if (value === null) {
        if (key !== 'evolve') throw new Error(`--${key}: the address gives it no value, like ${key}=...`);
        value = 'on';
      }
      readSetting(start, key, value);
    }
    return start;
  }

  function readSetting(start, key, value) {
    switch (key) {
      case 'seed': {
        start.seed = whole(value, 0, 4294967295);
        if (start.seed === null) throw new Error(notAllowed(key, value, 'a whole number from 0 to 4294967295'));
        break;
      }
      case 'population': {
        if (value.includes(';')) {
          throw new Error(`--population: ${quoted(value)} holds ';', which separates velmora-batch's lists of `
            + 'populations; the window plays one, like C=10,D=10,TT=5');
        }
        const n = vm.vm_parse_population(textIn(value));
        if (n < 0) throw new Error('--population: ' + textOut(writtenLength()));
        const pairs = input();
        start.population = [];
        const parts = [];
        for (let k = 0; k < n; ++k) {
          for (let i = 0; i < pairs[2 * k + 1]; ++i) start.population.push(pairs[2 * k]);
          parts.push(`${LETTERS[pairs[2 * k]]}=${pairs[2 * k + 1]}`);
        }
        start.populationText = parts.join(',');
        break;
      }
      case 'games': {
        // A caption, or its number as velmora reads one (leading zeros too).
        const k = CAPTIONS.includes(value) ? CAPTIONS.indexOf(value)
          : /^[0-9]{1,10}$/.test(value) ? LIMITS.indexOf(Number(value)) : -1;
        if (k < 0) {
          throw new Error(notAllowed(key, value, '1k, 2k, 5k, 10k, 20k, 50k, 100k, 200k or 500k, or the same as numbers'));
        }
        start.games = LIMITS[k];
        break;
      }
      case 'memory':
        if (value !== 'local' && value !== 'global') throw new Error(notAllowed(key, value, 'local or global'));
        start.memory = value;
        break;
      case 'evolve':
      case 'render':
        if (value !== 'on' && value !== 'off') throw new Error(notAllowed(key, value, 'on or off'));
        start[key] = value === 'on';
        break;
      case 'payoffs': {
        const fields = value.split(',').map((f) => whole(f, 0, 1000));
        if (fields.length !== 4 || fields.includes(null)) {
          throw new Error(notAllowed(key, value, 'four whole numbers from 0 to 1000, T,R,P,S like 5,3,1,0'));
        }
        start.payoffs = fields;
        break;
      }
      case 'noise': {
        // velmora's reading: a plain decimal, no sign, exponent or spaces, at most 0.5.
        if (!/^[0-9]+(\.[0-9]+)?$/.test(value) || Number(value) > 0.5) {
          throw new Error(notAllowed(key, value, 'a number from 0 to 0.5'));
        }
        start.noise = Number(value);
        start.noiseText = textOut(vm.vm_noise_text(start.noise));
        break;
      }
      case 'evolve-from': {
        let pool = 0;
        for (const letter of value.split(',')) {
          const code = LETTERS.indexOf(letter.toUpperCase());
          if (code < 0) throw new Error(notAllowed(key, value, 'strategy letters like C,D,TT'));
          if (pool >> code & 1) throw new Error(`--evolve-from: letter ${LETTERS[code]} is given twice`);
          pool |= 1 << code;
        }
        start.pool = pool;
        break;
      }
      case 'evolve-every': {
        start.evolveEvery = whole(value, 1, 500000);
        if (start.evolveEvery === null) throw new Error(notAllowed(key, value, 'a whole number from 1 to 500000'));
        break;
      }
      default:
        break;
    }
  }

  // The length of the text the module last wrote into its buffer, which a zero ends.
  const writtenLength = () => at(Uint8Array, vm.vm_text(), 4096).indexOf(0);

  // The address of a start, in velmora's option names; knobs only where they differ
  // from the window's game.
  function addressOf(start) {
    const parts = [];
    if (start.seed !== null) parts.push(`seed=${start.seed}`);
    if (start.populationText) parts.push(`population=${start.populationText}`);
    parts.push(`games=${CAPTIONS[LIMITS.indexOf(start.games)]}`);
    parts.push(`memory=${start.memory}`);
    parts.push(`evolve=${start.evolve ? 'on' : 'off'}`);
    parts.push(`render=${start.render ? 'on' : 'off'}`);
    const p = start.payoffs;
    if (p.join(',') !== '5,3,1,0') parts.push(`payoffs=${p.join(',')}`);
    if (start.noise !== 0) parts.push(`noise=${start.noiseText}`);
    if (start.pool !== 63) parts.push(`evolve-from=${poolLetters(start.pool)}`);
    if (start.evolveEvery !== 100) parts.push(`evolve-every=${start.evolveEvery}`);
    return '#' + parts.join('&');
  }
  const poolLetters = (pool) => LETTERS.filter((_, code) => pool >> code & 1).join(',');

  function knobOptions(start) {
    let options = '';
    if (start.payoffs.join(',') !== '5,3,1,0') options += ` --payoffs ${start.payoffs.join(',')}`;
    if (start.noise !== 0) options += ` --noise ${start.noiseText}`;
    if (start.pool !== 63) options += ` --evolve-from ${poolLetters(start.pool)}`;
    if (start.evolveEvery !== 100) options += ` --evolve-every ${start.evolveEvery}`;
    return options;
  }

  // --- The page's state ------------------------------------------------------------

  let current = structuredClone(DEFAULTS); // the start the controls show
  let slots = []; // strategy codes of the slots filled since the last reset, in order
  let points = []; // the run's points since the last reset: {games, counts, sums, coop}
  let runEnd = null; // {games, coop} where the last run's loop ended
  let running = false;
  let stopRequested = false;
  let stepRequested = false;
  let refused = false; // a bad address: nothing plays
  // Counts the starts and resets: a run whose start was replaced ends without its
  // closing steps, which would otherwise play a game of the new start.
  let generation = 0;

  const controls = {
    games: $('games'), evolve: $('evolve'), render: $('render'), pace: $('pace'), seed: $('seed'),
    memoryLocal: $('memory-local'), memoryGlobal: $('memory-global'), noise: $('noise'),
    evolveEvery: $('evolve-every'), payoffs: ['t', 'r', 'p', 's'].map((k) => $('payoff-' + k)),
  };
  const poolBoxes = [];

  function buildControls() {
    const create = $('create-buttons');
    const pool = $('pool');
    LETTERS.forEach((letter, code) => {
      const button = document.createElement('button');
      button.type = 'button';
      button.id = 'create-' + letter;
      button.dataset.code = String(code);
      const swatch = document.createElement('span');
      swatch.className = 'swatch';
      swatch.style.color = RINGS[code];
      swatch.setAttribute('aria-hidden', 'true');
      button.append(swatch, `${letter} ${NAMES[code]}`);
      button.setAttribute('aria-label', `Create an agent playing ${NAMES[code]} (${letter})`);
      button.addEventListener('click', () => createAgent(code));
      create.append(button);

      const label = document.createElement('label');
      const box = document.createElement('input');
      box.type = 'checkbox';
      box.id = 'pool-' + letter;
      box.checked = true;
      box.setAttribute('aria-label', `Evolve may draw ${NAMES[code]} (${letter})`);
      box.addEventListener('change', controlsChanged);
      label.append(box, ' ' + letter);
      pool.append(label);
      poolBoxes.push(box);

      const row = document.createElement('tr');
      const name = document.createElement('th');
      name.scope = 'row';
      const key = document.createElement('span');
      key.className = 'swatch';
      key.style.color = RINGS[code];
      key.setAttribute('aria-hidden', 'true');
      name.append(key, `${letter} ${NAMES[code]}`);
      const count = document.createElement('td');
      count.className = 'number';
      count.id = 'count-' + letter;
      const mean = document.createElement('td');
      mean.className = 'number';
      mean.id = 'mean-' + letter;
      row.append(name, count, mean);
      $('strategies').tBodies[0].append(row);
    });

    const board = $('board');
    for (let x = 1; x < 10; ++x) {
      board.append(svgNode('line', { x1: x * 50, y1: 0, x2: x * 50, y2: 500, stroke: '#b8b4ac', 'stroke-width': 1 }));
      board.append(svgNode('line', { x1: 0, y1: x * 50, x2: 500, y2: x * 50, stroke: '#b8b4ac', 'stroke-width': 1 }));
    }
    for (let i = 0; i < AGENTS; ++i) {
      const token = svgNode('g', { class: 'token', id: 'token-' + i });
      token.append(svgNode('circle', { cx: 25, cy: 25, r: 20, fill: '#000', stroke: '#000', 'stroke-width': 6 }));
      const letter = svgNode('text', { x: 25, y: 30, 'text-anchor': 'middle', 'font-size': 15,
        'font-family': 'sans-serif', 'font-weight': 'bold', fill: '#fff', stroke: '#000', 'stroke-width': 3,
        'paint-order': 'stroke' });
      token.append(letter);
      token.append(svgNode('title'));
      board.append(token);
    }
    board.append(svgNode('line', { id: 'game-line', x1: 0, y1: 0, x2: 0, y2: 0, stroke: '#000', 'stroke-width': 2,
      visibility: 'hidden' }));

    $('run').addEventListener('click', run);
    $('step').addEventListener('click', step);
    $('stop').addEventListener('click', () => { stopRequested = true; });
    $('reset').addEventListener('click', reset);
    $('arrange-random').addEventListener('click', () => arrange(0));
    $('arrange-index').addEventListener('click', () => arrange(1));
    $('arrange-score').addEventListener('click', () => arrange(2));
    $('start-again').addEventListener('click', startAgainFromField);
    $('new-seed').addEventListener('click', () => {
      current.seed = freshSeed();
      startFrom(current);
    });
    $('save-png').addEventListener('click', savePng);
    $('play-seeds').addEventListener('click', playSeeds);
    $('seed-count').addEventListener('change', seedsChanged);
    $('save-csv').addEventListener('click', saveCsv);
    for (const control of [controls.games, controls.evolve, controls.render, controls.memoryLocal,
      controls.memoryGlobal, controls.noise, controls.evolveEvery, ...controls.payoffs]) {
      control.addEventListener('change', controlsChanged);
    }
    controls.seed.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') startAgainFromField();
    });
    // The window's keys: F9 runs, F10 steps, F8 stops.
    document.addEventListener('keydown', (event) => {
      const action = { F9: run, F10: step, F8: () => { stopRequested = true; } }[event.key];
      if (action) {
        event.preventDefault();
        action();
      }
    });
    window.addEventListener('hashchange', () => applyAddress());
  }

  const freshSeed = () => crypto.getRandomValues(new Uint32Array(1))[0];

  // The controls into the current start; refused values are left as they were.
  function controlsChanged() {
    current.games = Number(controls.games.value);
    current.memory = controls.memoryGlobal.checked ? 'global' : 'local';
    current.evolve = controls.evolve.checked;
    current.render = controls.render.checked;
    const payoffs = controls.payoffs.map((box) => whole(box.value.trim(), 0, 1000));
    if (!payoffs.includes(null)) current.payoffs = payoffs;
    const noise = controls.noise.value.trim();
    if (/^[0-9]+(\.[0-9]+)?$/.test(noise) && Number(noise) <= 0.5) {
      current.noise = Number(noise);
      current.noiseText = textOut(vm.vm_noise_text(current.noise));
    }
    const pool = poolBoxes.reduce((set, box, code) => set | (box.checked ? 1 << code : 0), 0);
    if (pool !== 0) current.pool = pool;
    const every = whole(controls.evolveEvery.value.trim(), 1, 500000);
    if (every !== null) current.evolveEvery = every;
    showControls();
    writeAddress();
  }

  function showControls() {
    controls.games.value = String(current.games);
    controls.memoryGlobal.checked = current.memory === 'global';
    controls.memoryLocal.checked = current.memory !== 'global';
    controls.evolve.checked = current.evolve;
    controls.render.checked = current.render;
    controls.payoffs.forEach((box, k) => { box.value = String(current.payoffs[k]); });
    controls.noise.value = current.noiseText;
    poolBoxes.forEach((box, code) => { box.checked = (current.pool >> code & 1) === 1; });
    controls.evolveEvery.value = String(current.evolveEvery);
    controls.seed.value = current.seed === null ? '' : String(current.seed);
    $('game-name').textContent = 'The game: ' + gameName(current.payoffs) + '.';
  }

  function gameName([t, r, p, s]) {
    if (t > r && r > p && p > s) return "prisoner's dilemma";
    if (t > r && r > s && s > p) return 'snowdrift';
    if (r > t && t > p && p > s) return 'stag hunt';
    return 'other';
  }

  // The population the slots hold, as LETTER=COUNT runs in slot order; null when a
  // strategy comes back after another (no start text says that) or no slot is filled.
  function slotText() {
    const parts = [];
    const seen = new Set();
    for (let i = 0; i < slots.length;) {
      let end = i;
      while (end < slots.length && slots[end] === slots[i]) ++end;
      if (seen.has(slots[i])) return null;
      seen.add(slots[i]);
      parts.push(`${LETTERS[slots[i]]}=${end - i}`);
      i = end;
    }
    return parts.length ? parts.join(',') : null;
  }

  function writeAddress() {
    if (refused) return;
    current.populationText = slots.length === AGENTS ? slotText() || '' : current.populationText;
    history.replaceState(null, '', addressOf(current));
    showCommands();
  }

  function showCommands() {
    const population = slots.length === AGENTS ? slotText() : null;
    const velmora = $('command-velmora');
    const batch = $('command-batch');
    if (current.seed === null || population === null) {
      velmora.textContent = 'none yet: the 25 agents are not all created, or a strategy comes back after another';
      batch.textContent = velmora.textContent;
      return;
    }
    const games = CAPTIONS[LIMITS.indexOf(current.games)];
    const flags = ` --memory ${current.memory}${current.evolve ? ' --evolve' : ''}`;
    velmora.textContent = `velmora --seed ${current.seed} --population ${population} --games ${games}${flags}`
      + `${current.render ? '' : ' --render off'}${knobOptions(current)} --companion`;
    // velmora-batch fills the slots in strategy-code order.
    const counts = [0, 0, 0, 0, 0, 0];
    for (const code of slots) counts[code] += 1;
    const ordered = LETTERS.map((l, code) => (counts[code] ? `${l}=${counts[code]}` : null)).filter(Boolean).join(',');
    batch.textContent = `velmora-batch --population ${ordered} --games ${current.games}${flags}`
      + `${knobOptions(current)} --replicates ${seedCount()} --seed ${current.seed}`;
  }

  // --- Several seeds ---------------------------------------------------------------

  function seedCount() {
    const n = whole($('seed-count').value.trim(), 2, 100);
    return n === null ? 8 : n;
  }

  function seedsChanged() {
    $('play-seeds').textContent = `Play ${seedCount()} seeds`;
    $('command-batch-seeds').textContent = String(seedCount());
    showCommands();
  }

  // The board's start over several seeds, velmora-batch's replicates four at a time
  // in a Web Worker (web/seeds_worker.js) with its own instance of the module, so that
  // the page answers while they play; the companion's figures at the end. The worker
  // stays for the next play; played again meanwhile, the first play's worker is ended
  // and its figures never shown. Where no worker starts, the seeds play here.
  let seedsPlaying = 0;
  let seedsWorker = null;
  let seedsBusy = false;
  let workerUrl = null;
  let workerAnswered = false; // the current worker has answered once: it works
  let noWorker = false; // a worker would not start: the seeds play here
  function playSeeds() {
    if (refused || slots.length !== AGENTS || current.seed === null) {
      $('seeds-status').textContent = 'The seeds need the 25 agents on the board.';
      return;
    }
    const mine = ++seedsPlaying;
    const counts = [0, 0, 0, 0, 0, 0];
    for (const code of slots) counts[code] += 1;
    const job = { module: wasmModule, counts, games: current.games, memoryGlobal: current.memory === 'global' ? 1 : 0,
      evolve: current.evolve ? 1 : 0, payoffs: current.payoffs.slice(), noise: current.noise, pool: current.pool,
      every: current.evolveEvery, seed: current.seed, n: seedCount() };
    $('seeds-most').replaceChildren();
    $('seeds-cooperation').textContent = '';
    $('seeds').dataset.playedIn = '';
    seedsProgress(0, job.n);
    if (seedsBusy && seedsWorker) {
      seedsWorker.terminate();
      seedsWorker = null;
    }
    const worker = noWorker ? null : seedsWorker || startWorker();
    if (!worker) {
      playSeedsHere(job, mine);
      return;
    }
    seedsBusy = true;
    worker.onmessage = (event) => {
      workerAnswered = true;
      if (mine !== seedsPlaying) return;
      const m = event.data;
      if (m.played !== undefined) {
        seedsProgress(m.played, job.n);
        return;
      }
      seedsBusy = false;
      if (m.refusal !== undefined) $('seeds-status').textContent = m.refusal;
      else showSeedFigures(m.figures, 'worker');
    };
    // A worker the browser would not start (its policy, say) reports an error before
    // it ever answers: this play and the next ones are played here.
    worker.onerror = (event) => {
      event.preventDefault();
      worker.terminate();
      if (seedsWorker === worker) seedsWorker = null;
      seedsBusy = false;
      if (mine !== seedsPlaying) return;
      if (!workerAnswered) {
        noWorker = true;
        playSeedsHere(job, mine);
      } else {
        $('seeds-status').textContent = 'The seeds stopped: ' + (event.message || 'the worker failed');
      }
    };
    worker.postMessage(job);
  }

  function startWorker() {
    try {
      if (workerUrl === null) {
        workerUrl = URL.createObjectURL(new Blob([$('seeds-worker').textContent], { type: 'text/javascript' }));
      }
      seedsWorker = new Worker(workerUrl);
    } catch (error) {
      noWorker = true;
      seedsWorker = null;
    }
    workerAnswered = false;
    return seedsWorker;
  }

  function seedsProgress(played, n) {
    $('seeds-status').textContent = played < n ? `Playing: seed ${played + 1} of ${n}` : `Played ${n} seeds`;
  }

  // The seeds on the page's own instance, yielding to the page after every four.
  async function playSeedsHere(job, mine) {
    input().set(job.counts);
    const [t, r, p, s] = job.payoffs;
    vm.vm_condition(job.games, job.memoryGlobal, job.evolve, t, r, p, s, job.noise, job.pool, job.every);
    for (let k = 0; k < job.n; k += 4) {
      const count = Math.min(4, job.n - k);
      if (vm.vm_play_seeds(job.seed, k, count) < 0) {
        $('seeds-status').textContent = textOut(writtenLength());
        return;
      }
      seedsProgress(k + count, job.n);
      await new Promise((resolve) => setTimeout(resolve, 0));
      if (mine !== seedsPlaying) return; // played again meanwhile
    }
    showSeedFigures(Array.from(at(Float64Array, vm.vm_seed_figures(), 11)), 'page');
  }

  function showSeedFigures(f, where) {
    const fraction = (x) => x.toFixed(4);
    $('seeds-status').textContent = `Most numerous at the end, over ${f[0]} seeds:`;
    $('seeds-most').replaceChildren(...LETTERS.map((letter, code) => {
      const item = document.createElement('li');
      item.id = 'seeds-most-' + letter;
      item.textContent = `${letter} ${NAMES[code]}: ${f[1 + code]} of ${f[0]}`;
      return item;
    }));
    $('seeds-cooperation').textContent = f[10] ? `Cooperative share, whole run: ${fraction(f[7])} (95%: ${fraction(f[8])} `
      + `to ${fraction(f[9])})` : `Cooperative share, whole run: ${fraction(f[7])}`;
    $('seeds').dataset.playedIn = where;
  }

  // --- The model's steps -----------------------------------------------------------

  function setKnobs() {
    const [t, r, p, s] = current.payoffs;
    vm.vm_set_knobs(t, r, p, s, current.noise, current.pool, current.evolveEvery);
  }

  // A start, as velmora starts with its options: the random source from the seed, the
  // tokens on random cells, the source from the seed again, then the slots in order.
  function startFrom(start) {
    stopRequested = true;
    generation += 1;
    current = structuredClone(start);
    if (current.seed === null) current.seed = freshSeed();
    vm.vm_clear_global();
    vm.vm_restart_random(current.seed);
    vm.vm_reset();
    vm.vm_arrange(0);
    vm.vm_restart_random(current.seed);
    slots = [];
    points = [];
    runEnd = null;
    $('verdict').textContent = '';
    for (const code of current.population) createAgent(code, true);
    setKnobs();
    showControls();
    writeAddress();
    show(true);
  }

  function startAgainFromField() {
    const seed = whole(controls.seed.value.trim(), 0, 4294967295);
    if (seed === null) {
      showMessage(notAllowed('seed', controls.seed.value, 'a whole number from 0 to 4294967295'));
      return;
    }
    hideMessage();
    current.seed = seed;
    current.population = slots.slice();
    startFrom(current);
  }

  function createAgent(code, quiet) {
    if (refused) return;
    const before = view()[V.next];
    vm.vm_create_agent(code);
    if (view()[V.next] !== before) slots.push(code);
    if (!quiet) {
      writeAddress();
      show(true);
    }
  }

  // Reset ends a run first (without its closing steps), then empties the population.
  function reset() {
    stopRequested = true;
    generation += 1;
    vm.vm_reset();
    slots = [];
    points = [];
    runEnd = null;
    current.populationText = '';
    $('verdict').textContent = '';
    writeAddress();
    show(true);
  }

  function arrange(how) {
    if (refused) return;
    vm.vm_arrange(how);
    show(true);
  }

  function step() {
    if (refused) return;
    if (running) stepRequested = true;
    setKnobs();
    vm.vm_step();
    show(true);
  }

  function countsNow() {
    const v = view();
    const counts = [0, 0, 0, 0, 0, 0];
    const sums = [0, 0, 0, 0, 0, 0];
    for (let i = 0; i < AGENTS; ++i) {
      const code = v[V.agents + 4 * i];
      if (code >= 0 && code < 6) {
        counts[code] += 1;
        sums[code] += v[V.agents + 4 * i + 1];
      }
    }
    return { counts, sums };
  }
  const coopNow = (v) => (v[V.coopLow] >>> 0) + v[V.coopHigh] * 4294967296;

  function takeSamples() {
    const n = vm.vm_sample_count();
    if (n > 0) {
      const s = at(Float64Array, vm.vm_samples(), n * SAMPLE_FIELDS);
      for (let k = 0; k < n; ++k) {
        const o = k * SAMPLE_FIELDS;
        points.push({ games: s[o], counts: [s[o + 1], s[o + 2], s[o + 3], s[o + 4], s[o + 5], s[o + 6]],
          sums: [s[o + 7], s[o + 8], s[o + 9], s[o + 10], s[o + 11], s[o + 12]], coop: s[o + 13] });
      }
      vm.vm_samples_taken();
    }
  }

  // Run: Memory and Games read, the knobs too; the loop plays slices of games until the
  // limit, Stop, Step or Reset; then the closing steps, as the window's Run: the sum of
  // all scores added to Total Score, Render ticked, one closing game.
  async function run() {
    if (refused || running) return;
    running = true;
    const mine = generation;
    stopRequested = false;
    stepRequested = false;
    setKnobs();
    const full = vm.vm_begin_run(current.memory === 'global' ? 1 : 0, current.games) === 1;
    const startView = view();
    if (full && startView[V.games] === 0 && points.length === 0) {
      const { counts, sums } = countsNow();
      points.push({ games: 0, counts, sums, coop: 0 });
    }
    runEnd = null;
    $('verdict').textContent = '';
    show(true);
    if (full) {
      let last = performance.now();
      let owed = 0;
      for (;;) {
        const render = controls.render.checked;
        const pace = Number(controls.pace.value);
        const now = performance.now();
        const evolve = controls.evolve.checked ? 1 : 0;
        let most;
        let played;
        if (render && pace > 0) {
          owed = Math.min(owed + pace * (now - last) / 1000, Math.max(pace, 1));
          most = Math.floor(owed);
          owed -= most;
          played = most > 0 ? vm.vm_run_games(most, evolve) : 0;
        } else {
          // As fast as possible: games in pieces until a frame's time (rendered) or a
          // tenth of a second (not) has passed, then the page shows them and answers.
          const budget = render ? 12 : 100;
          most = 0;
          played = 0;
          do {
            const piece = render ? 500 : 50000;
            most += piece;
            played += vm.vm_run_games(piece, evolve);
          } while (played === most && performance.now() - now < budget);
        }
        last = now;
        takeSamples();
        if (stopRequested || stepRequested) break;
        if (most > 0 && played < most) break; // the limit
        show(render);
        await nextFrame(render);
        if (stopRequested || stepRequested) break;
      }
      if (generation !== mine) {
        running = false;
        show(true);
        return;
      }
      takeSamples();
      const v = view();
      runEnd = { games: v[V.games], coop: coopNow(v) };
    }
    vm.vm_close_run();
    controls.render.checked = true; // as the window's Run ticks Render
    running = false;
    show(true);
    showVerdict();
  }

  // Waits for the next frame when the board is drawn, else only lets the page answer.
  function nextFrame(render) {
    return new Promise((resolve) => {
      if (render && document.visibilityState === 'visible') requestAnimationFrame(() => resolve());
      else setTimeout(resolve, 0);
    });
  }

  function showVerdict() {
    if (!runEnd) return;
    const start = points.length && points[0].games === 0 ? points[0].counts : null;
    if (start) input().set(start);
    const text = textOut(vm.vm_verdict(runEnd.games, runEnd.coop, start ? 1 : 0));
    $('verdict').textContent = text;
    $('verdict').dataset.games = String(runEnd.games);
    $('verdict').dataset.cooperative = String(runEnd.coop);
  }

  // --- What the page shows ---------------------------------------------------------

  function scoreColor(range, value) {
    const v = Math.floor(value * 1792 / range);
    let r = 0;
    let g = 0;
    let b = 0;
    if (v < 256) b = v;
    else if (v < 512) { g = v - 256; b = 255; } else if (v < 768) { g = 255; b = 767 - v; } else if (v < 1024) {
      r = v - 768; g = 255;
    } else if (v < 1280) { r = 255; g = 1279 - v; } else if (v < 1536) { r = 255; b = v - 1280; } else {
      r = 255; g = v - 1536; b = 255;
    }
    return `rgb(${r & 255},${g & 255},${b & 255})`;
  }

  const reducedMotion = window.matchMedia('(prefers-reduced-motion: reduce)');
  let lastBoard = 0;

  // `v` is read before any call that may grow the module's memory (the texts), which
  // would leave it detached.
  function show(board) {
    const v = view();
    const full = v[V.full] === 1;
    $('games-played').textContent = english(v[V.games]);
    $('total-score').textContent = english((v[V.totalLow] >>> 0) + v[V.totalHigh] * 4294967296);
    $('next-agent').textContent = v[V.full] ? 'FULL' : String(v[V.next]);
    const { counts, sums } = countsNow();
    for (let code = 0; code < 6; ++code) {
      $('count-' + LETTERS[code]).textContent = String(counts[code]);
      $('mean-' + LETTERS[code]).textContent = counts[code] ? (sums[code] / counts[code]).toFixed(1) : '\u2014';
    }
    showShares(v);
    // With reduced motion a rendered run redraws the board once a second, not every frame.
    const now = performance.now();
    if (board && (!running || !reducedMotion.matches || now - lastBoard > 1000)) {
      lastBoard = now;
      drawBoard(v);
      showLatest(v);
    }
    drawCharts();
    $('run').disabled = refused || running;
    $('step').disabled = refused || !full;
    for (const code of LETTERS.keys()) $('create-' + LETTERS[code]).disabled = refused || full;
  }

  function drawBoard(v) {
    let low = Infinity;
    let high = -Infinity;
    for (let i = 0; i < AGENTS; ++i) {
      const score = v[V.agents + 4 * i + 1];
      low = Math.min(low, score);
      high = Math.max(high, score);
    }
    const range = high - low + 2;
    const described = [];
    for (let i = 0; i < AGENTS; ++i) {
      const code = v[V.agents + 4 * i];
      const score = v[V.agents + 4 * i + 1];
      const token = $('token-' + i);
      token.setAttribute('transform', `translate(${v[V.agents + 4 * i + 2] - 1},${v[V.agents + 4 * i + 3] - 1})`);
      const [circle, letter, title] = token.children;
      const has = code >= 0 && code < 6;
      circle.setAttribute('stroke', has ? RINGS[code] : '#000');
      circle.setAttribute('fill', scoreColor(range, score - low));
      letter.textContent = has ? LETTERS[code] : '';
      title.textContent = `${i} ${AGENT_NAMES[i]}${has ? ' ' + LETTERS[code] : ''} ${score}`;
      if (has) described.push(`${AGENT_NAMES[i]} ${LETTERS[code]} ${score}`);
    }
    $('board').setAttribute('aria-label', described.length
      ? `The board: ${described.length} agents, ${described.join(', ')}` : 'The board: no agents yet');
    $('fill-key').textContent = high === low ? 'All scores are equal: every token is filled black.'
      : `Fill: black the lowest score, ${english(low)}; white the highest, ${english(high)}.`;
    const line = $('game-line');
    const latest = v[V.latest];
    if (latest > 0 && controls.render.checked) {
      const a = v[V.gamesAt + 1];
      const b = v[V.gamesAt + 2];
      const centre = (k, f) => v[V.agents + 4 * k + f] + 25;
      line.setAttribute('x1', centre(a, 2));
      line.setAttribute('y1', centre(a, 3));
      line.setAttribute('x2', centre(b, 2));
      line.setAttribute('y2', centre(b, 3));
      line.setAttribute('visibility', 'visible');
    } else {
      line.setAttribute('visibility', 'hidden');
    }
  }

  const AGENT_NAMES = ['Andy', 'Barbara', 'Charles', 'Denise', 'Ed', 'Fiona', 'George', 'Helena', 'Ivan', 'Jeanne',
    'Kevin', 'Linda', 'Max', 'Nicole', 'Otto', 'Paula', 'Quentin', 'Rhonda', 'Steven', 'Tanya', 'Uma', 'Vicky',
    'Walter', 'Xeena', 'Ynez'];

  function showLatest(v) {
    const noise = current.noise > 0 ? 1 : 0;
    const kept = v[V.latest];
    $('latest-game').textContent = textOut(vm.vm_game_told(0, noise));
    const list = $('latest-games');
    const items = [];
    for (let k = 0; k < kept; ++k) {
      const item = document.createElement('li');
      item.textContent = textOut(vm.vm_game_told(k, noise));
      items.push(item);
    }
    list.replaceChildren(...items);
  }

  function wholePercent(coop, moves) {
    if (moves <= 0 || coop <= 0) return 0;
    if (coop >= moves) return 100;
    return Math.min(99, Math.max(1, Math.round(100 * coop / moves)));
  }

  // The recent games: from the latest point at least RECENT_GAMES back (or the reset).
  function recentStretch(games, coop) {
    // Points are in game order: the last one at most games - RECENT_GAMES, by bisection.
    let low = 0;
    let high = points.length;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (points[middle].games <= games - RECENT_GAMES) low = middle + 1;
      else high = middle;
    }
    const from = low > 0 ? points[low - 1] : { games: 0, coop: 0 };
    return { games: games - from.games, coop: coop - from.coop };
  }

  function showShares(v) {
    const games = v[V.games];
    const coop = coopNow(v);
    const recent = recentStretch(games, coop);
    $('recent-share').textContent = recent.games <= 0 ? 'Cooperation in recent games: \u2014'
      : `Cooperation in recent games: ${wholePercent(recent.coop, 2 * recent.games)}% of the moves of the last `
        + `${english(recent.games)} game${recent.games === 1 ? '' : 's'} (${english(recent.coop)} of ${english(2 * recent.games)})`;
    const share = $('run-share');
    share.textContent = games <= 0 ? 'Cooperation over the whole run: \u2014'
      : `Cooperation over the whole run: ${wholePercent(coop, 2 * games)}% of all ${english(2 * games)} moves since `
        + `the last reset (${english(coop)} cooperative)`;
    share.dataset.cooperative = String(coop);
    share.dataset.moves = String(2 * games);
  }

  // The points the charts and the CSV show: one every 100 games, the spacing doubled
  // until at most MAX_POINTS remain, as the companion thins a long run.
  function keptPoints() {
    let spacing = 100;
    let kept = points;
    while (kept.length > MAX_POINTS) {
      spacing *= 2;
      kept = points.filter((p) => p.games % spacing === 0);
    }
    return kept;
  }

  const thousands = (games) => (games >= 1000 ? `${english(games / 1000)}k` : String(games));

  // The charts' widths on the screen, for their ticks, kept by a ResizeObserver: reading
  // a box while a rendered run draws would make the browser lay out the page again in
  // every frame (a third of a frame's time, measured).
  const chartWidths = new Map();
  const chartSizes = new ResizeObserver((entries) => {
    for (const entry of entries) {
      if (chartWidths.get(entry.target) !== entry.contentRect.width) {
        chartWidths.set(entry.target, entry.contentRect.width);
        drawnPoints = -1; // the ticks again
      }
    }
    drawCharts();
  });
  function chartWidth(chart) {
    if (!chartWidths.has(chart)) {
      chartWidths.set(chart, chart.getBoundingClientRect().width);
      chartSizes.observe(chart);
    }
    return chartWidths.get(chart);
  }

  function drawAxes(chart, lastGames, topLabel, bottomLabel) {
    const left = 44;
    const right = 590;
    chart.append(svgNode('rect', { x: left, y: 10, width: right - left, height: 210, fill: 'none', stroke: '#777' }));
    const ticks = Math.min(5, Math.max(1, Math.floor(chartWidth(chart) / 120)));
    for (let k = 0; k <= ticks; ++k) {
      const games = Math.round(lastGames * k / ticks);
      const x = left + (right - left) * k / ticks;
      chart.append(svgNode('line', { x1: x, y1: 220, x2: x, y2: 226, stroke: '#aaa' }));
      const label = svgNode('text', { x, y: 244, fill: '#ddd', 'font-size': 14,
        'text-anchor': k === ticks ? 'end' : k === 0 ? 'start' : 'middle',
        'font-family': 'sans-serif' });
      label.textContent = thousands(games);
      chart.append(label);
    }
    for (const [y, text] of [[18, topLabel], [222, bottomLabel]]) {
      const label = svgNode('text', { x: left - 6, y, fill: '#ddd', 'font-size': 14, 'text-anchor': 'end',
        'font-family': 'sans-serif' });
      label.textContent = text;
      chart.append(label);
    }
    return { left, right, top: 10, bottom: 220 };
  }

  function polyline(box, kept, lastGames, value, colour, dash, width) {
    const xs = (g) => box.left + (box.right - box.left) * (lastGames ? g / lastGames : 0);
    const ys = (f) => box.bottom - (box.bottom - box.top) * f;
    const pointsText = kept.map((p) => `${xs(p.games).toFixed(1)},${ys(value(p)).toFixed(1)}`).join(' ');
    const attributes = { points: pointsText, fill: 'none', stroke: colour, 'stroke-width': width || 2.5 };
    if (dash) attributes['stroke-dasharray'] = dash;
    return svgNode('polyline', attributes);
  }

  let drawnPoints = -1;
  function drawCharts() {
    if (drawnPoints === points.length) return;
    drawnPoints = points.length;
    const kept = keptPoints();
    const counts = $('counts-chart');
    const coop = $('coop-chart');
    counts.replaceChildren();
    coop.replaceChildren();
    const lastGames = kept.length ? kept[kept.length - 1].games : 0;
    const a = drawAxes(counts, lastGames, '25', '0');
    const b = drawAxes(coop, lastGames, '100%', '0%');
    if (kept.length < 2) {
      counts.setAttribute('aria-label', 'Agents per strategy: no games yet');
      coop.setAttribute('aria-label', 'Cooperation: no games yet');
      return;
    }
    for (let code = 0; code < 6; ++code) {
      counts.append(polyline(a, kept, lastGames, (p) => p.counts[code] / AGENTS, RINGS[code], DASHES[code]));
    }
    const withShares = kept.filter((p) => p.games > 0);
    coop.append(polyline(b, withShares, lastGames, (p) => p.coop / (2 * p.games), '#ffffff', '', 2.5));
    coop.append(polyline(b, withShares, lastGames, (p) => {
      const r = recentAt(p);
      return r.coop / (2 * r.games);
    }, '#ffd166', '7 5', 2));
    const end = kept[kept.length - 1];
    const order = [0, 1, 2, 3, 4, 5].sort((x, y) => end.counts[y] - end.counts[x] || x - y);
    counts.setAttribute('aria-label', `Agents per strategy after ${english(end.games)} games: `
      + order.map((code) => `${NAMES[code]} ${end.counts[code]}`).join(', ') + '.');
    const r = recentAt(end);
    coop.setAttribute('aria-label', `Cooperation after ${english(end.games)} games: `
      + `${wholePercent(end.coop, 2 * end.games)}% over the whole run, ${wholePercent(r.coop, 2 * r.games)}% in recent games.`);
  }

  // The recent figure at a point, as the companion's recent line shows it.
  function recentAt(point) {
    return recentStretch(point.games, point.coop);
  }

  // --- Save ------------------------------------------------------------------------

  function download(name, blob) {
    const link = document.createElement('a');
    link.href = URL.createObjectURL(blob);
    link.download = name;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 10000);
  }

  // The companion's CSV: a row per point of the charts.
  function saveCsv() {
    const rows = ['games,' + LETTERS.map((l) => 'count_' + l).join(',') + ','
      + LETTERS.map((l) => 'mean_score_' + l).join(',') + ',recent_cooperative_share,cooperative_share'];
    for (const p of keptPoints()) {
      const means = p.counts.map((n, code) => (n ? String(p.sums[code] / n) : ''));
      const r = recentAt(p);
      rows.push([p.games, ...p.counts, ...means, p.games ? String(r.coop / (2 * r.games)) : '',
        p.games ? String(p.coop / (2 * p.games)) : ''].join(','));
    }
    download('velmora-lesson.csv', new Blob([rows.join('\n') + '\n'], { type: 'text/csv' }));
  }

  function svgImage(svg, width, height) {
    const copy = svg.cloneNode(true);
    copy.setAttribute('xmlns', SVG);
    copy.setAttribute('width', width);
    copy.setAttribute('height', height);
    const background = svgNode('rect', { x: 0, y: 0, width: '100%', height: '100%',
      fill: getComputedStyle(svg).backgroundColor });
    copy.insertBefore(background, copy.firstChild);
    const image = new Image();
    const done = new Promise((resolve, reject) => {
      image.onload = () => resolve(image);
      image.onerror = () => reject(new Error('the picture could not be drawn'));
    });
    image.src = 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(new XMLSerializer().serializeToString(copy));
    return done;
  }

  // The board beside the two charts, and below them the answer: the shares and the verdict.
  async function savePng() {
    const canvas = document.createElement('canvas');
    canvas.width = 1140;
    canvas.height = 720;
    const g = canvas.getContext('2d');
    g.fillStyle = '#fff';
    g.fillRect(0, 0, canvas.width, canvas.height);
    g.drawImage(await svgImage($('board'), 500, 500), 10, 10);
    g.drawImage(await svgImage($('counts-chart'), 600, 260), 530, 10);
    g.drawImage(await svgImage($('coop-chart'), 600, 260), 530, 280);
    g.fillStyle = '#111';
    g.font = '16px sans-serif';
    const lines = [$('run-share').textContent, $('recent-share').textContent, $('verdict').textContent,
      'Lines: ' + LETTERS.map((l, code) => `${l} ${NAMES[code]}`).join(', ') + '; cooperation: solid whole run, dashed recent games',
      $('command-velmora').textContent];
    let y = 572;
    for (const line of lines.filter(Boolean)) {
      for (const piece of wrap(g, line, 1110)) {
        g.fillText(piece, 10, y);
        y += 22;
      }
    }
    canvas.toBlob((blob) => download('velmora-lesson.png', blob), 'image/png');
  }

  function wrap(g, text, width) {
    const pieces = [];
    let line = '';
    for (const word of text.split(' ')) {
      const next = line ? line + ' ' + word : word;
      if (g.measureText(next).width > width && line) {
        pieces.push(line);
        line = word;
      } else {
        line = next;
      }
    }
    if (line) pieces.push(line);
    return pieces;
  }

  // --- Messages and the address ----------------------------------------------------

  function showMessage(text) {
    const message = $('message');
    message.textContent = text;
    message.hidden = false;
  }
  function hideMessage() {
    $('message').hidden = true;
    $('message').textContent = '';
  }

  // A bad address shows one message and plays nothing: the board stays empty and Run,
  // Step and Create Agents are off until the address is mended.
  function applyAddress() {
    let start;
    try {
      start = readStart(location.hash);
    } catch (error) {
      refused = true;
      stopRequested = true;
      generation += 1;
      vm.vm_reset();
      slots = [];
      points = [];
      runEnd = null;
      $('verdict').textContent = '';
      showMessage('This address does not make a start: ' + error.message);
      show(true);
      return;
    }
    refused = false;
    hideMessage();
    startFrom(start);
  }

  buildControls();
  applyAddress();
  document.documentElement.dataset.ready = 'true';
})();
