// SPDX-License-Identifier: MIT
'use strict';

// The atlas page: reads the columns velmora-batch wrote into the page, and draws the
// slice, the faces and the distribution panels for the chosen value and settings, the
// cards of the cells (hover or touch, pinned by a click), the view in the address and
// the slice's exports. Conditions are population-major: condition = population x
// settings + setting.

const SVG = 'http://www.w3.org/2000/svg';
const MISSING = 65535; // a mean not played, or a half width without an interval
/*window{*/const/*}window*//*research{*/let/*}research*/ FIGURES = 8; // cooperative share over all games, over the final window, six final shares/*research{*/
// The research model's page: the final shares of every strategy of the experiment, by its
// strategy index; K of them (set as the page loads).
let K = 6;
// A list of names split at the commas outside parentheses: a memory-one strategy's name holds commas.
const NAMES = /,(?![^(]*\))/;/*}research*/

const state = {
  meta: null,
  blocks: [], // base 64: the populations, then one block per setting
  counts: [], // per strategy code, a Uint8Array of counts per population
  // Per setting, once inflated: {columns: 2 * FIGURES Uint16Arrays over the populations
  // (mean, half width, in thousandths), most: Uint8Array, replicates: Uint8Array}.
  settingData: [],
  loading: [], // per setting, the promise of its data
  index: new Map(), // population key -> population number
  value: 'coop',
  setting: 0,
  corners: [],
  fixed: {}, // strategy code -> count, for the strategies that are not corners
  pinned: null, // the population whose card is pinned, or null
  view: 'values', // or 'verdict': wins, loses or within the noise against one half
  arrows: true, // the slice's direction of change
  slice: null, // the slice's cells and layout, as drawTriangle returns them
  ready: false, // drawn: from then on the address follows the view
};

function element(tag, attributes, parent) {
  const e = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attributes)) e.setAttribute(k, v);
  if (parent) parent.appendChild(e);
  return e;
}

async function inflate(base64) {
  let bytes;
  if (Uint8Array.fromBase64) {
    bytes = Uint8Array.fromBase64(base64);
  } else {
    const text = atob(base64);
    bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; ++i) bytes[i] = text.charCodeAt(i);
  }
  performance.mark('atlas-base64');
  const stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream('deflate'));
  return new Uint8Array(await new Response(stream).arrayBuffer());
}

function keyOf(counts) {
/*window{*/  let key = 0;
  for (let k = 5; k >= 0; --k) key = key * 26 + counts[k];
  return key;
/*}window*//*research{*/  return counts.join(',');
/*}research*/}

// Inflates the block of setting s, once; later calls get the same promise.
function ensureSetting(s) {
  if (!state.loading[s]) {
    state.loading[s] = inflate(state.blocks[1 + s]).then((raw) => {
      const P = state.meta.populations;
      if (raw.length !== P * (/*window{*/4 * FIGURES + 8/*}window*//*research{*/5 * FIGURES/*}research*/)) throw new Error('setting ' + s + ' has ' + raw.length + ' bytes of data');
      const columns = [];
      for (let c = 0; c < 2 * FIGURES; ++c) {
        const low = raw.subarray(2 * c * P, (2 * c + 1) * P);
        const high = raw.subarray((2 * c + 1) * P, (2 * c + 2) * P);
        const column = new Uint16Array(P);
        for (let p = 0; p < P; ++p) column[p] = low[p] | (high[p] << 8);
        columns.push(column);
      }
      const at = 4 * FIGURES * P;
      // Per strategy, the replicates it ended most numerous in (ties count for each).
      const mostCounts = [];
      for (let k = 0; k < /*window{*/6/*}window*//*research{*/K/*}research*/; ++k) mostCounts.push(raw.subarray(at + (2 + k) * P, at + (3 + k) * P));
      state.settingData[s] = { columns, most: raw.subarray(at, at + P), replicates: raw.subarray(at + P, at + 2 * P), mostCounts };
    });
  }
  return state.loading[s];
}

async function load() {
  performance.mark('atlas-start');
  const meta = JSON.parse(document.getElementById('atlas-data').textContent);
  state.meta = meta;/*research{*/
  K = meta.letters.length;
  FIGURES = 2 + K;/*}research*/
  state.blocks = document.getElementById('atlas-bytes').textContent.trim().split('\n');
  if (state.blocks.length !== 1 + meta.settingsList.length) throw new Error('the atlas has ' + state.blocks.length + ' blocks of data');
  const raw = await inflate(state.blocks[0]);
  const P = meta.populations;
  /*window{*/for (let k = 0; k < 6; ++k) state.counts.push(raw.subarray(k * P, (k + 1) * P));/*}window*//*research{*/for (let k = 0; k < K; ++k) {
    if (!meta.wideCounts) {
      state.counts.push(raw.subarray(k * P, (k + 1) * P));
      continue;
    }
    // More than 255 agents: each strategy's counts as low bytes, then high bytes.
    const low = raw.subarray(2 * k * P, (2 * k + 1) * P);
    const high = raw.subarray((2 * k + 1) * P, (2 * k + 2) * P);
    const counts = new Uint16Array(P);
    for (let p = 0; p < P; ++p) counts[p] = low[p] | (high[p] << 8);
    state.counts.push(counts);
  }/*}research*/
  await ensureSetting(0);
  performance.mark('atlas-inflated');
  const counts = /*window{*/[0, 0, 0, 0, 0, 0]/*}window*//*research{*/new Array(K).fill(0)/*}research*/;
  for (let p = 0; p < P; ++p) {
    for (let k = 0; k < /*window{*/6/*}window*//*research{*/K/*}research*/; ++k) counts[k] = state.counts[k][p];
    state.index.set(keyOf(counts), p);
  }
}

// --- Values -------------------------------------------------------------------------

function settingsCount() {
  return state.meta.settingsList.length;
}

function figureOfValue(value) {
  if (value === 'coop') return 0;
  if (value === 'window') return 1;
  if (value === 'most') return -1;
  return 2 + Number(value);
}

// The data of a condition's setting, and its population's place in them.
function dataOf(condition) {
  const F = settingsCount();
  const s = condition % F;
  return { data: state.settingData[s], p: (condition - s) / F };
}

// The figure's mean and interval of a condition, or null when it was not played.
function figure(condition, f) {
  const { data, p } = dataOf(condition);
  const mean = data.columns[2 * f][p];
  if (mean === MISSING) return null;
  const half = data.columns[2 * f + 1][p];
  return {
    mean: mean / 1000,
    low: half === MISSING ? null : (mean - half) / 1000,
    high: half === MISSING ? null : (mean + half) / 1000,
  };
}

const RAMP = [[68, 1, 84], [59, 82, 139], [33, 145, 140], [94, 201, 98], [253, 231, 37]];

function rampColour(v) {
  const x = Math.min(1, Math.max(0, v)) * (RAMP.length - 1);
  const i = Math.min(Math.floor(x), RAMP.length - 2);
  const t = x - i;
  const c = RAMP[i].map((a, j) => Math.round(a + (RAMP[i + 1][j] - a) * t));
  return 'rgb(' + c.join(',') + ')';
}

// A share's verdict against one half: 'wins' when its 95% interval lies above 0.5,
// 'loses' when below, 'noise' when it holds 0.5 (or there is no interval), null when
// not played.
function verdict(condition) {
  const v = figure(condition, figureOfValue(state.value));
  if (!v) return null;
  if (v.low === null) return 'noise';
  if (clip(v.low) > 0.5) return 'wins';
  if (clip(v.high) < 0.5) return 'loses';
  return 'noise';
}

const VERDICT_COLOURS = { wins: rampColour(1), loses: rampColour(0), noise: '#bdbdbd' };

// Whether the cells show the wins / loses / within the noise view: only a share has it.
function showingVerdict() {
  return state.view === 'verdict' && state.value !== 'most';
}

function clip(x) {
  return Math.min(1, Math.max(0, x));
}

function colourOf(condition) {
  if (showingVerdict()) {
    const v = verdict(condition);
    return v ? VERDICT_COLOURS[v] : '#dddddd';
  }
  if (state.value === 'most') {
    const { data, p } = dataOf(condition);
    const k = data.most[p];
    return k === 255 ? '#dddddd' : state.meta.colours[k];
  }
  const v = figure(condition, figureOfValue(state.value));
  return v ? rampColour(v.mean) : '#dddddd';
}

function valueName(value, setting) {
  const meta = state.meta;
  if (value === 'coop') return 'share of cooperative moves over all games';
  if (value === 'window') return 'share of cooperative moves in the last ' + setting.window + ' games';
  if (value === 'most') return 'strategy most often most numerous at the end';
  return 'final share of ' + meta.letters[value] + ' (' + meta.names[value] + ')';
}

// --- The populations of a triangle -------------------------------------------------------

// Every population whose corners share `rest` agents, with `fixed` counts for the
// others: [{population, a, b, c}] by lattice place (b along the bottom, c up).
function triangleCells(corners, fixed, rest) {
  const meta = state.meta;
  const step = meta.step;
  const base = /*window{*/[0, 0, 0, 0, 0, 0]/*}window*//*research{*/new Array(K).fill(0)/*}research*/;
  // Strategies outside the grid keep the count they have everywhere.
  for (let k = 0; k < /*window{*/6/*}window*//*research{*/K/*}research*/; ++k) base[k] = state.counts[k][0];
  for (const k of meta.strategies) base[k] = fixed[k] || 0;
  const cells = [];
  const n = Math.floor(rest / step);
  for (let i = 0; i <= n; ++i) {
    for (let j = 0; i + j <= n; ++j) {
      const counts = base.slice();
      counts[corners[1]] = j * step;
      counts[corners[2]] = i * step;
      counts[corners[0]] = rest - (i + j) * step;
      const p = state.index.get(keyOf(counts));
      if (p !== undefined) cells.push({ population: p, col: j, row: i });
    }
  }
  return { cells, n };
}

function populationText(p) {
  const parts = [];
  for (/*window{*/let k = 0; k < 6; ++k/*}window*//*research{*/const k of state.meta.order/*}research*/) {
    const count = state.counts[k][p];
    if (count > 0) parts.push(state.meta.letters[k] + '=' + count);
  }
  return parts.join(',');
}

// The lattice of a triangle in the SVG's own units: cells w wide and h high, the
// triangle's box at (left, top), triW x triH.
function triangleLayout(n, width, labels) {
  const w = Math.max(4, Math.floor(width / (n + 1) / 2) * 2);
  const h = Math.max(3, Math.round(w * 0.866));
  // Room for the corner labels ("TTT=25") and the counts along the edges.
  const left = labels ? (width >= 300 ? 64 : 44) : 4;
  const top = labels ? 24 : 4;
  return { n, w, h, left, top, triW: w * (n + 1), triH: h * (n + 1) };
}

// The top-left corner of the cell in lattice column `col` and row `row` (row 0 at the bottom).
function cellAt(layout, col, row) {
  return { x: layout.left + col * layout.w + (row * layout.w) / 2, y: layout.top + (layout.n - row) * layout.h };
}

function svgText(svg, x, y, s, attributes) {
  const t = element('text', Object.assign({ x, y, 'text-anchor': 'middle' }, attributes || {}), svg);
  t.textContent = s;
  return t;
}

// Draws a triangle of cells into `svg`, which scales with its box (viewBox); each cell
// a rect with its condition. `width` is the triangle's width in the SVG's units.
// Returns the cells ({population, col, row, condition}) and the layout.
function drawTriangle(svg, corners, fixed, rest, width, labels, slice) {
  const { cells, n } = triangleCells(corners, fixed, rest);
  const layout = triangleLayout(n, width, labels);
  const { w, h, left, top, triW, triH } = layout;
  const big = width >= 300;
  const viewW = triW + 2 * left;
  const viewH = triH + top + (labels ? (big ? 48 : 34) : 8);
  svg.setAttribute('viewBox', '0 0 ' + viewW + ' ' + viewH);
  svg.setAttribute('preserveAspectRatio', 'xMidYMin meet');
  // One string of markup for all cells: far faster than an element call per cell.
  const F = settingsCount();
  let cellsMarkup = '';
  for (const cell of cells) {
    cell.condition = cell.population * F + state.setting;
    const at = cellAt(layout, cell.col, cell.row);
    // The slice's cells are reachable from the keyboard (one at a time, a roving tabindex).
    const reachable = slice ? ' tabindex="-1" role="button" aria-label="' + cellLabel(cell) + '"' : '';
    cellsMarkup += '<rect class="cell" x="' + at.x + '" y="' + at.y + '" width="' + w + '" height="' + h + '" fill="' +
      colourOf(cell.condition) + '" data-condition="' + cell.condition + '" data-col="' + cell.col + '" data-row="' + cell.row + '"' +
      reachable + '/>';
  }
  const group = element('g', { class: 'triangle', 'data-corners': corners.map((k) => state.meta.letters[k]).join(',') }, svg);
  group.innerHTML = cellsMarkup;
  if (state.value !== 'most') drawContour(svg, cells, layout, big ? 2 : 1.2);
  if (slice && state.arrows) drawArrows(svg, corners, cells, layout);
  if (labels) {
    const letters = corners.map((k) => state.meta.letters[k]);
    const bold = { 'font-weight': 'bold', class: 'corner' };
    svgText(svg, left - 4, top + triH + 14, letters[0] + '=' + rest, Object.assign({ 'text-anchor': 'end' }, bold));
    svgText(svg, left + triW + 4, top + triH + 14, letters[1] + '=' + rest, Object.assign({ 'text-anchor': 'start' }, bold));
    svgText(svg, left + triW / 2, top - 8, letters[2] + '=' + rest, bold);
    // Counts along the bottom (the second corner's) and the left side (the third's),
    // every 5 agents, as the SVG charts have them.
    const step = state.meta.step;
    const tick = Math.max(1, Math.floor(5 / step)) * step;
    const small = { class: 'tick', fill: '#555555' };
    for (let v = 0; v <= rest; v += tick) {
      const i = v / step;
      svgText(svg, left + i * w + w / 2, top + triH + 12, String(v), small);
      svgText(svg, left + (i * w) / 2 - 3, top + (n - i) * h + h / 2 + 3, String(v), Object.assign({ 'text-anchor': 'end' }, small));
    }
    if (big) {
      svgText(svg, left + triW / 2, top + triH + 32, 'agents ' + letters[1] + ' (bottom), ' + letters[2] + ' (left); ' + letters[0] +
        ' the rest', { class: 'axis' });
    }
  }
  return { cells, layout };
}

// What a screen reader says of a cell: its population and the value shown.
function cellLabel(cell) {
  const p = cell.population;
  if (state.value === 'most') {
    const k = state.settingData[state.setting].most[p];
    return populationText(p) + ': most numerous ' + (k === 255 ? 'not played' : state.meta.letters[k]);
  }
  const v = figure(cell.condition, figureOfValue(state.value));
  return populationText(p) + ': ' + (v ? v.mean.toFixed(3) : 'not played') + (showingVerdict() && v ? ', ' + verdictText(verdict(cell.condition)) : '');
}

function verdictText(v) {
  return v === 'wins' ? 'wins' : v === 'loses' ? 'loses' : 'within the noise';
}

// The slice's text alternative: what it shows and the range of its values.
function describeSlice(svg) {
  const meta = state.meta;
  const setting = meta.settingsList[state.setting];
  const fixed = meta.strategies.filter((k) => !state.corners.includes(k)).map((k) => meta.letters[k] + ' fixed at ' + (state.fixed[k] || 0));
  let text = 'Slice of ' + state.slice.cells.length + ' populations, corners ' + state.corners.map((k) => meta.letters[k]).join(', ') +
    (fixed.length ? ', ' + fixed.join(', ') : '') + ': ' + valueName(state.value, setting);
  if (state.value !== 'most') {
    const values = state.slice.cells.map((c) => figure(c.condition, figureOfValue(state.value))).filter((v) => v).map((v) => v.mean);
    if (values.length) {
      text += ' from ' + Math.min(...values).toFixed(3) + ' to ' + Math.max(...values).toFixed(3) + ', ' +
        values.filter((v) => v >= 0.5).length + ' of them at one half or more';
    }
  }
  svg.setAttribute('aria-label', text + '. Arrow keys move between the cells, Enter pins a cell\'s card.');
}

// The 50% contour of a share: the edges between neighbouring cells of which one has a
// mean of at least one half and the other less, drawn as the cells' own steps.
function drawContour(svg, cells, layout, width) {
  const f = figureOfValue(state.value);
  const above = new Map();
  for (const cell of cells) {
    const v = figure(cell.condition, f);
    if (v) above.set(cell.col + ',' + cell.row, v.mean >= 0.5);
  }
  const { w, h } = layout;
  let d = '';
  for (const cell of cells) {
    const here = above.get(cell.col + ',' + cell.row);
    if (here === undefined) continue;
    const { x, y } = cellAt(layout, cell.col, cell.row);
    const differs = (col, row) => {
      const there = above.get(col + ',' + row);
      return there !== undefined && there !== here;
    };
    if (differs(cell.col + 1, cell.row)) d += 'M' + (x + w) + ' ' + y + 'v' + h;
    if (differs(cell.col, cell.row + 1)) d += 'M' + (x + w / 2) + ' ' + y + 'h' + w / 2;
    if (differs(cell.col - 1, cell.row + 1)) d += 'M' + x + ' ' + y + 'h' + w / 2;
  }
  if (!d) return;
  element('path', { class: 'contour-halo', d, fill: 'none', stroke: '#ffffff', 'stroke-width': width * 2.2, 'stroke-linecap': 'round' }, svg);
  element('path', { class: 'contour', d, fill: 'none', stroke: '#000000', 'stroke-width': width, 'stroke-linecap': 'round' }, svg);
}

// The point of the triangle where the corners b and c hold the fractions fb and fc of
// the agents the three corners share (a cell's centre for its starting population).
function trianglePoint(layout, fb, fc) {
  const { n, w, h, left, top } = layout;
  return { x: left + w / 2 + n * w * fb + (n * w * fc) / 2, y: top + h / 2 + n * h * (1 - fc) };
}

// The direction of change, from a sample of the cells (about 8 along a side): an arrow
// from the starting composition to the mean final composition of the three corner
// strategies, their final shares renormalised to the agents the three hold at the end.
// Its length is the distance moved; its opacity the share of the agents the three hold
// at the end (faint when the other strategies took most of them).
function drawArrows(svg, corners, cells, layout) {
  const n = layout.n;
  if (n === 0) return;
  const every = Math.max(1, Math.ceil((n + 1) / 8));
  const group = element('g', { class: 'arrows' }, svg);
  const head = Math.max(4, layout.w / 4);
  for (const cell of cells) {
    if (cell.col % every !== 0 || cell.row % every !== 0) continue;
    const shares = corners.map((k) => figure(cell.condition, 2 + k));
    if (shares.some((x) => !x)) continue;
    const held = shares[0].mean + shares[1].mean + shares[2].mean;
    if (held <= 0) continue;
    const from = trianglePoint(layout, cell.col / n, cell.row / n);
    const to = trianglePoint(layout, shares[1].mean / held, shares[2].mean / held);
    const opacity = Math.max(0.15, Math.min(1, held)).toFixed(3);
    const length = Math.hypot(to.x - from.x, to.y - from.y);
    const arrow = element('g', { class: 'arrow', 'data-condition': cell.condition, 'data-held': held.toFixed(4), opacity }, group);
    if (length < 1) {
      element('circle', { cx: from.x, cy: from.y, r: 2, fill: '#000' }, arrow);
      continue;
    }
    // A white halo under a black shaft, and a head at the end.
    const ux = (to.x - from.x) / length, uy = (to.y - from.y) / length;
    const back = { x: to.x - ux * Math.min(head, length), y: to.y - uy * Math.min(head, length) };
    for (const [stroke, width] of [['#ffffff', 3.4], ['#000000', 1.6]]) {
      element('line', { x1: from.x, y1: from.y, x2: back.x, y2: back.y, stroke, 'stroke-width': width }, arrow);
    }
    const side = Math.min(head, length) / 2;
    element('polygon', { points: [to.x + ',' + to.y, (back.x - uy * side) + ',' + (back.y + ux * side),
      (back.x + uy * side) + ',' + (back.y - ux * side)].join(' '), fill: '#000', stroke: '#fff', 'stroke-width': 0.6 }, arrow);
  }
}

// --- Controls --------------------------------------------------------------------------

function option(select, value, text) {
  const o = document.createElement('option');
  o.value = value;
  o.textContent = text;
  select.appendChild(o);
}

function settingIndex(memory, evolve, games/*knobs{*/, game/*}knobs*/) {
  return state.meta.settingsList.findIndex((s) => s.memory === memory && s.evolve === evolve && String(s.games) === games/*knobs{*/ &&
    s.knobLabel === game/*}knobs*/);
}/*knobs{*/

// The knobs of a setting as its Game control names them.
function gameText(label) {
  return label === '' ? "the window's game" : label.replace(/^, /, '');
}/*}knobs*/

function buildControls() {
  const meta = state.meta;
  document.getElementById('settings').textContent = meta.settings + ', ' + meta.version + ', experiment ' + meta.experiment +
    ', made by ' + meta.madeBy;
  const madeBy = document.getElementById('made-by');
  madeBy.appendChild(document.createTextNode('Made by (add --html FILE, --summary FILE or --csv FILE for the files):'));
  copyLine(madeBy, 'made', meta.command, 'the command that made this atlas');
  const value = document.getElementById('value');
  option(value, 'coop', 'cooperative moves, all games');
  option(value, 'window', 'cooperative moves, final window');
  for (const k of meta.strategies) option(value, String(k), 'final share of ' + meta.letters[k]);
  option(value, 'most', 'most numerous at the end');
  // The value velmora-batch's --chart-value chose, when the page offers it.
  if ([...value.options].some((o) => o.value === meta.value)) state.value = meta.value;
  value.value = state.value;
  const view = document.getElementById('view');
  value.addEventListener('change', () => {
    state.value = value.value;
    view.disabled = state.value === 'most';
    redraw();
  });
  view.disabled = state.value === 'most';
  view.addEventListener('change', () => {
    state.view = view.value;
    redraw();
  });
  const arrows = document.getElementById('arrows');
  arrows.addEventListener('change', () => {
    state.arrows = arrows.checked;
    drawSlice();
    drawLegend();
  });
  const lists = { memory: [], evolve: [], games: []/*knobs{*/, knobLabel: []/*}knobs*/ };
  for (const s of meta.settingsList) {
    for (const key of Object.keys(lists)) {
      if (!lists[key].includes(String(s[key]))) lists[key].push(String(s[key]));
    }
  }
  for (const key of Object.keys(lists)) {
    const select = document.getElementById(key);
    for (const v of lists[key]) option(select, v, key === 'games' ? Number(v).toLocaleString('en') : /*knobs{*/key === 'knobLabel' ? gameText(v) : /*}knobs*/v);
    select.addEventListener('change', async () => {
      const s = settingIndex(document.getElementById('memory').value, document.getElementById('evolve').value,
        document.getElementById('games').value/*knobs{*/, document.getElementById('knobLabel').value/*}knobs*/);
      if (s < 0) return;
      await ensureSetting(s);
      state.setting = s;
      redraw();
    });
  }
  const first = meta.settingsList[0];
  document.getElementById('memory').value = first.memory;
  document.getElementById('evolve').value = first.evolve;
  document.getElementById('games').value = String(first.games);/*knobs{*/
  document.getElementById('knobLabel').value = first.knobLabel;/*}knobs*/

  state.corners = meta.strategies.slice(0, 3);
  const corners = document.getElementById('corners');
  for (let i = 0; i < 3; ++i) {
    const label = document.createElement('label');
    label.textContent = ['Left corner ', 'Right corner ', 'Top corner '][i];
    const select = document.createElement('select');
    select.id = 'corner' + i;
    for (const k of meta.strategies) option(select, String(k), meta.letters[k]);
    select.value = String(state.corners[i]);
    select.addEventListener('change', () => {
      const k = Number(select.value);
      const other = state.corners.indexOf(k);
      if (other >= 0 && other !== i) state.corners[other] = state.corners[i];
      state.corners[i] = k;
      for (let j = 0; j < 3; ++j) document.getElementById('corner' + j).value = String(state.corners[j]);
      buildSliders();
      redraw();
    });
    label.appendChild(select);
    corners.appendChild(label);
  }
  buildSliders();
}

function fixedSum() {
  let sum = 0;
  for (const k of state.meta.strategies) {
    if (!state.corners.includes(k)) sum += state.fixed[k] || 0;
  }
  return sum;
}

function buildSliders() {
  const meta = state.meta;
  const box = document.getElementById('sliders');
  box.textContent = '';
  for (const k of meta.strategies) {
    if (state.corners.includes(k)) {
      state.fixed[k] = 0;
      continue;
    }
    const label = document.createElement('label');
    label.textContent = meta.letters[k] + ' fixed at';
    const slider = document.createElement('input');
    slider.type = 'range';
    slider.id = 'fixed-' + meta.letters[k];
    slider.min = 0;
    slider.max = meta.total;
    slider.step = meta.step;
    slider.value = state.fixed[k] || 0;
    const shown = document.createElement('output');
    shown.textContent = slider.value;
    slider.addEventListener('input', () => {
      // The fixed counts cannot take more agents than there are.
      state.fixed[k] = 0;
      const room = meta.total - fixedSum();
      state.fixed[k] = Math.min(Number(slider.value), room);
      slider.value = state.fixed[k];
      shown.textContent = slider.value;
      drawSlice();
      drawLegend();
    });
    label.appendChild(slider);
    label.appendChild(shown);
    box.appendChild(label);
  }
}

// --- Drawing -----------------------------------------------------------------------------

function drawSlice() {
  const svg = document.getElementById('slice-map');
  svg.textContent = '';
  state.slice = drawTriangle(svg, state.corners, state.fixed, state.meta.total - fixedSum(), 420, true, true);
  describeSlice(svg);
  rove(null);
  writeView();
}

function drawFaces() {
  const box = document.getElementById('face-maps');
  box.textContent = '';
  const s = state.meta.strategies;
  for (let i = 0; i < s.length; ++i) {
    for (let j = i + 1; j < s.length; ++j) {
      for (let k = j + 1; k < s.length; ++k) {
        const corners = [s[i], s[j], s[k]];
        const svg = element('svg', { class: 'face', role: 'img', 'aria-label': corners.map((c) => state.meta.letters[c]).join(', ') }, box);
        drawTriangle(svg, corners, {}, state.meta.total, 190, true);
        svg.addEventListener('click', () => {
          state.corners = corners;
          state.fixed = {};
          for (let c = 0; c < 3; ++c) document.getElementById('corner' + c).value = String(corners[c]);
          buildSliders();
          drawSlice();
          document.getElementById('slice').scrollIntoView({ block: 'start' });
        });
      }
    }
  }
}

// The 95% Wilson interval of a proportion of x in n.
function wilson(x, n) {
  const z = 1.959964;
  const p = x / n;
  const centre = (p + (z * z) / (2 * n)) / (1 + (z * z) / n);
  const half = (z * Math.sqrt((p * (1 - p)) / n + (z * z) / (4 * n * n))) / (1 + (z * z) / n);
  return [Math.max(0, centre - half), Math.min(1, centre + half)];
}

// For the most numerous: per starting count of strategy k, the populations where k is
// the strategy most often most numerous and the replicates k ended most numerous in
// (ties count for each), each as {count, share, low, high}.
function mostProportions(k) {
  const meta = state.meta;
  const data = state.settingData[state.setting];
  const counts = state.counts[k];
  const popN = new Int32Array(meta.total + 1), popX = new Int32Array(meta.total + 1);
  const repN = new Int32Array(meta.total + 1), repX = new Int32Array(meta.total + 1);
  for (let p = 0; p < meta.populations; ++p) {
    if (data.most[p] === 255) continue;
    const c = counts[p];
    popN[c] += 1;
    if (data.most[p] === k) popX[c] += 1;
    repN[c] += data.replicates[p];
    repX[c] += data.mostCounts[k][p];
  }
  const of = (x, n) => {
    const points = [];
    for (let c = 0; c <= meta.total; ++c) {
      if (n[c] === 0) continue;
      const [low, high] = wilson(x[c], n[c]);
      points.push({ count: c, share: x[c] / n[c], low, high });
    }
    return points;
  };
  return { populations: of(popX, popN), replicates: of(repX, repN) };
}

// For a value: per starting count of strategy k, the median and the 10 and 90% quantiles
// over the populations, each as {count, share, low, high}.
function valueQuantiles(k, f) {
  const meta = state.meta;
  // Values by starting count of k, as histograms of thousandths: the quantiles come
  // from cumulative counts, with no sorting.
  const bins = new Int32Array((meta.total + 1) * 1001);
  const seen = new Int32Array(meta.total + 1);
  const column = state.settingData[state.setting].columns[2 * f];
  const counts = state.counts[k];
  for (let p = 0; p < meta.populations; ++p) {
    const v = column[p];
    if (v === MISSING) continue;
    bins[counts[p] * 1001 + Math.min(v, 1000)] += 1;
    seen[counts[p]] += 1;
  }
  // The value below which a share q of the populations at this count lie.
  const quantile = (count, q) => {
    const want = Math.floor(q * (seen[count] - 1) + 0.5);
    let below = 0;
    for (let v = 0; v <= 1000; ++v) {
      below += bins[count * 1001 + v];
      if (below > want) return v / 1000;
    }
    return 1;
  };
  const points = [];
  for (let count = 0; count <= meta.total; ++count) {
    if (seen[count] > 0) points.push({ count, share: quantile(count, 0.5), low: quantile(count, 0.1), high: quantile(count, 0.9) });
  }
  return points;
}

function drawPanels() {
  const meta = state.meta;
  const box = document.getElementById('panel-maps');
  box.textContent = '';
  const f = figureOfValue(state.value);
  document.getElementById('panels-note').textContent = f < 0
    ? 'For each strategy, against its starting count: the proportion of the populations where it is the strategy most ' +
      'often most numerous at the end (line, with its 95% interval shaded) and the proportion of all their replicates ' +
      'that it ended most numerous in (dashed, ties counting for each; its 95% intervals as whiskers).'
    : 'For each strategy, the value of every population against that strategy\'s starting count: the median (line) and ' +
      'the 10 to 90% band of the populations.';
  const W = 240, H = 150, L = 40, T = 22;
  for (const k of meta.strategies) {
    const svg = element('svg', { class: 'panel', viewBox: '0 0 ' + (W + L + 10) + ' ' + (H + T + 40), 'data-strategy': meta.letters[k],
      role: 'img' }, box);
    element('rect', { x: L, y: T, width: W, height: H, fill: '#f7f7f7', stroke: '#000', 'stroke-width': 0.5 }, svg);
    const xAt = (count) => L + (W * count) / meta.total;
    const yAt = (v) => T + H * (1 - v);
    const line = (points, what, attributes) => {
      const shown = element('polyline', Object.assign({ class: what, points: points.map((q) => xAt(q.count) + ',' + yAt(q.share)).join(' '),
        fill: 'none', stroke: '#000', 'stroke-width': 1.5 }, attributes), svg);
      // The figures drawn, for whoever reads the page's markup: count:share pairs.
      shown.setAttribute('data-values', points.map((q) => q.count + ':' + q.share.toFixed(4)).join(' '));
    };
    const band = (points, what, opacity) => {
      const upper = points.map((q) => xAt(q.count) + ',' + yAt(q.high));
      const lower = points.map((q) => xAt(q.count) + ',' + yAt(q.low)).reverse();
      element('polygon', { class: what, points: upper.concat(lower).join(' '), fill: meta.colours[k], 'fill-opacity': opacity, stroke: 'none' }, svg);
    };
    let label;
    if (f < 0) {
      const { populations, replicates } = mostProportions(k);
      band(populations, 'band', 0.35);
      line(populations, 'median populations', {});
      line(replicates, 'replicates', { 'stroke-dasharray': '4 3', 'stroke-width': 1.2 });
      // The replicates' 95% intervals as whiskers, beside the populations' band.
      let whiskers = '';
      for (const q of replicates) whiskers += 'M' + (xAt(q.count) + 1.5) + ' ' + yAt(q.high) + 'V' + yAt(q.low);
      element('path', { class: 'replicate-intervals', d: whiskers, fill: 'none', stroke: '#000', 'stroke-width': 0.8 }, svg);
      label = 'where ' + meta.letters[k] + ' is most numerous';
    } else {
      const points = valueQuantiles(k, f);
      band(points, 'band', 0.3);
      line(points, 'median', {});
      label = '';
    }
    svg.setAttribute('aria-label', meta.letters[k] + ' (' + meta.names[k] + ') at the start' + (label ? ': proportion ' + label : ''));
    for (let q = 0; q <= 4; ++q) svgText(svg, L - 4, yAt(q / 4) + 4, q * 25 + '%', { 'text-anchor': 'end' });
    for (let c = 0; c <= meta.total; c += /*window{*/5/*}window*//*research{*/meta.tick/*}research*/) svgText(svg, xAt(c), T + H + 14, String(c));
    svgText(svg, L + W / 2, T + H + 32, meta.letters[k] + ' (' + meta.names[k] + ') at the start');
    if (label) svgText(svg, L, 14, 'proportion ' + label, { 'text-anchor': 'start' });
  }
}

function swatchRow(box, colour, text) {
  const row = document.createElement('div');
  const swatch = document.createElement('span');
  swatch.className = 'swatch';
  swatch.style.background = colour;
  row.appendChild(swatch);
  row.appendChild(document.createTextNode(text));
  box.appendChild(row);
}

function drawLegend() {
  const box = document.getElementById('legend');
  box.textContent = '';
  const setting = state.meta.settingsList[state.setting];
  const head = document.createElement('p');
  box.appendChild(head);
  if (state.value === 'most') {
    head.textContent = valueName(state.value, setting) + ' of the ' + state.meta.replicates + ' replicates (the first on a tie); ' +
      'the panels below: the proportion of populations and of replicates where each is most numerous, with 95% intervals';
    for (const k of state.meta.strategies) swatchRow(box, state.meta.colours[k], state.meta.letters[k] + ' ' + state.meta.names[k]);
    return;
  }
  if (showingVerdict()) {
    head.textContent = valueName(state.value, setting) + ' against one half, by its 95% interval over the replicates';
    const counts = { wins: 0, loses: 0, noise: 0 };
    for (const cell of state.slice.cells) {
      const v = verdict(cell.condition);
      if (v) counts[v] += 1;
    }
    swatchRow(box, VERDICT_COLOURS.wins, 'wins: above 0.5 (' + counts.wins + ' in the slice)');
    swatchRow(box, VERDICT_COLOURS.loses, 'loses: below 0.5 (' + counts.loses + ')');
    swatchRow(box, VERDICT_COLOURS.noise, 'within the noise: holds 0.5, or one replicate (' + counts.noise + ')');
  } else {
    head.textContent = valueName(state.value, setting) + ', mean over the replicates';
    for (let q = 4; q >= 0; --q) swatchRow(box, rampColour(q / 4), q * 25 + '%');
  }
  const notes = document.createElement('p');
  notes.className = 'note';
  notes.textContent = 'Black line: the 50% contour of the means.' + (state.arrows ? ' Arrows: from a sample of the cells toward ' +
    'the mean final composition of the three corner strategies, fainter the more agents the others hold at the end.' : '');
  box.appendChild(notes);
}

function redraw() {
  drawSlice();
  performance.mark('atlas-slice');
  drawFaces();
  performance.mark('atlas-faces');
  drawPanels();
  performance.mark('atlas-panels');
  drawLegend();
  if (state.pinned !== null) fillCard(state.pinned);
  writeView();
}

// --- The tooltip ---------------------------------------------------------------------------

// A share's mean and its 95% interval as the card shows them, the interval clipped to
// the possible range [0, 1].
function interval(x) {
  if (!x) return ['not played', ''];
  return [x.mean.toFixed(3), x.low === null ? 'no interval (one replicate)' : '95% interval ' + clip(x.low).toFixed(3) + ' to ' +
    clip(x.high).toFixed(3) + (x.low < 0 || x.high > 1 ? ' *' : '')];
}

// The seed of replicate r of a condition, as velmora-batch makes it: the low 32 bits of
// splitmix64(splitmix64(seed * 2^32 + r) xor fnv1a64(condition text)).
const MASK64 = (1n << 64n) - 1n;
function splitmix64(x) {
  x = (x + 0x9e3779b97f4a7c15n) & MASK64;
  x = ((x ^ (x >> 30n)) * 0xbf58476d1ce4e5b9n) & MASK64;
  x = ((x ^ (x >> 27n)) * 0x94d049bb133111ebn) & MASK64;
  return x ^ (x >> 31n);
}
function fnv1a64(text) {
  let h = 0xcbf29ce484222325n;
  for (let i = 0; i < text.length; ++i) h = ((h ^ BigInt(text.charCodeAt(i))) * 0x100000001b3n) & MASK64;
  return h;
}
function replicateSeed(p, setting, r) {
  const text = populationText(p) + ' memory=' + setting.memory + ' evolve=' + setting.evolve + ' games=' + setting.games/*window{*//*knobs{*/ +
    setting.knobText/*}knobs*//*}window*//*research{*/ + setting.tail/*}research*/;
  const input = (BigInt(state.meta.seed) << 32n) | BigInt(r);
  return Number(splitmix64(splitmix64(input) ^ fnv1a64(text)) & 0xffffffffn);
}

// The game limits the window's --games takes.
const WINDOW_GAMES = [1000, 2000, 5000, 10000, 20000, 50000, 100000, 200000, 500000];

// The window playing replicate 0 of the condition: the same seed and population in
// the same slot order give the same games. Only for a limit the window offers.
function windowCommand(p, setting) {
  /*research{*/return null; // the window plays its own model alone
  /*}research*/if (!WINDOW_GAMES.includes(setting.games)) return null;
  return 'velmora --seed ' + replicateSeed(p, setting, 0) + ' --population ' + populationText(p) + ' --games ' +
    setting.games + ' --memory ' + setting.memory + (setting.evolve === 'on' ? ' --evolve' : '') +/*knobs{*/
    setting.knobOptions +/*}knobs*/
    ' --render off --companion';
}

function replayCommand(p, setting) {
  const meta = state.meta;
  /*window{*/let command = 'velmora-batch --population ' + populationText(p) + ' --games ' + setting.games + ' --memory ' +
    setting.memory + ' --evolve ' + setting.evolve +/*knobs{*/ setting.knobOptions +/*}knobs*/ ' --seed ' + meta.seed + ' --replicates ' + meta.replicates +
    ' --every ' + meta.every;/*}window*//*research{*/// A memory-one strategy's name holds ';' and parentheses: the population is quoted.
  let command = 'velmora-batch --population "' + populationText(p) + '"' + setting.options + ' --seed ' + meta.seed +
    ' --replicates ' + meta.replicates + ' --every ' + meta.every;/*}research*/
  if (meta.window > 0) command += ' --window ' + meta.window;
  return command;
}

// A pinned card's "Play this replicate": a relative link to the lesson page,
// velmora.html, lying beside this page, opened in a new tab at replicate 0's start in
// the lesson page's address (its seed= is the window's --seed, so it takes the
// replicate's own seed, as the window's command does). Run there ends on that
// replicate's final counts and share, beside this card's figures over all replicates.
// Only where the lesson page can play the condition: a limit the window offers, and
// the window's six strategies in the population and in Evolve's pool.
function addLessonLink(card, p, setting) {
  const population = populationText(p);
  const options = (setting.knobOptions || '').trim(); // none where the atlas has no knobs
  const knobs = options === '' ? [] : options.split(/\s+/);
  const six = /^(C|D|A|R|TT|TTT)$/;
  const parts = ['seed=' + replicateSeed(p, setting, 0), 'population=' + population, 'games=' + setting.games,
    'memory=' + setting.memory, 'evolve=' + setting.evolve, 'render=off'];
  for (let k = 0; k + 1 < knobs.length; k += 2) {
    parts.push(knobs[k].replace(/^--/, '') + '=' + knobs[k + 1].replace(/[^A-Za-z0-9.,_-]/g, encodeURIComponent));
  }
  const playable = WINDOW_GAMES.includes(setting.games) && knobs.length % 2 === 0 &&
    population.split(',').every((part) => six.test(part.split('=')[0])) &&
    knobs.every((word, k) => k % 2 === 0 || knobs[k - 1] !== '--evolve-from' || word.split(',').every((l) => six.test(l)));
  if (!playable) return;
  const row = document.createElement('div');
  row.className = 'command';
  const link = document.createElement('a');
  link.className = 'lesson';
  link.href = 'velmora.html#' + parts.join('&');
  link.target = '_blank';
  link.rel = 'noopener';
  link.textContent = 'Play this replicate';
  link.title = 'Replicate 0 in the lesson page (velmora.html beside this page), in a new tab';
  link.addEventListener('click', (event) => event.stopPropagation());
  row.appendChild(link);
  card.appendChild(row);
}

// Puts `text` on the clipboard: the Clipboard API where the page may use it, else a
// selected text area and the copy command (a page opened from a file in some browsers).
async function copyText(text) {
  try {
    if (navigator.clipboard && window.isSecureContext) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch (error) {
    // fall through to the copy command
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.appendChild(area);
  area.select();
  let done = false;
  try {
    done = document.execCommand('copy');
  } catch (error) {
    done = false;
  }
  area.remove();
  return done;
}

// A line of code with a button that copies it.
function copyLine(card, className, text, what) {
  const row = document.createElement('div');
  row.className = 'command';
  const code = document.createElement('code');
  code.className = className;
  code.textContent = text;
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'copy';
  button.textContent = 'Copy';
  button.setAttribute('aria-label', 'Copy ' + what);
  button.addEventListener('click', async (event) => {
    event.stopPropagation();
    button.textContent = (await copyText(text)) ? 'Copied' : 'Select and copy';
  });
  row.appendChild(code);
  row.appendChild(button);
  card.appendChild(row);
}

// Fills the card with the figures of population p under the shown setting.
function fillCard(p) {
  const meta = state.meta;
  const F = settingsCount();
  const condition = p * F + state.setting;
  const setting = meta.settingsList[state.setting];
  const tip = document.getElementById('tip');
  tip.textContent = '';
  const head = document.createElement('div');
  head.className = 'population';
  head.textContent = populationText(p) + ', ' + setting.games + ' games, ' + setting.memory + ' memory, evolve ' +
    setting.evolve +/*knobs{*/ setting.knobLabel +/*}knobs*/ ', ' + dataOf(condition).data.replicates[p] + ' replicates';
  tip.appendChild(head);
  const table = document.createElement('table');
  const rows = [['cooperative moves, all games', figure(condition, 0)],
    ['cooperative moves, last ' + setting.window + ' games', figure(condition, 1)]];
  for (const k of meta.strategies) rows.push(['final share of ' + meta.letters[k], figure(condition, 2 + k)]);
  for (const [name, x] of rows) {
    const tr = document.createElement('tr');
    tr.dataset.figure = name;
    for (const text of [name].concat(interval(x))) {
      const td = document.createElement('td');
      td.textContent = text;
      tr.appendChild(td);
    }
    table.appendChild(tr);
  }
  tip.appendChild(table);
  if (rows.some(([, x]) => x && x.low !== null && (x.low < 0 || x.high > 1))) {
    const clipped = document.createElement('div');
    clipped.className = 'clipped';
    clipped.textContent = '* clipped to the possible range; the summary keeps the t interval';
    tip.appendChild(clipped);
  }
  const most = document.createElement('div');
  const k = dataOf(condition).data.most[p];
  most.textContent = 'most numerous at the end: ' + (k === 255 ? '-' : meta.letters[k] + ' (' + meta.names[k] + ')');
  tip.appendChild(most);
  copyLine(tip, 'replay', replayCommand(p, setting), 'the command that replays this condition');
  const inWindow = windowCommand(p, setting);
  if (inWindow) {
    const note = document.createElement('div');
    note.textContent = 'replicate 0 in the window:';
    tip.appendChild(note);
    copyLine(tip, 'window', inWindow, 'the command that plays replicate 0 in the window');
  }
  if (state.pinned === p) addLessonLink(tip, p, setting);
  const foot = document.createElement('div');
  foot.className = 'pin-note';
  if (state.pinned === p) {
    foot.textContent = 'Pinned: Escape or a second click unpins it. ';
    const close = document.createElement('button');
    close.type = 'button';
    close.className = 'unpin';
    close.textContent = 'Unpin';
    close.addEventListener('click', (event) => {
      event.stopPropagation();
      unpin();
    });
    foot.appendChild(close);
  } else {
    foot.textContent = 'Click or tap the cell to pin this card.';
  }
  tip.appendChild(foot);
  tip.classList.toggle('pinned', state.pinned === p);
}

// Shows the card of population p beside the point (x, y) of the window, inside it; on
// a narrow screen it sits along the bottom instead (the style decides).
function showCard(p, x, y) {
  const tip = document.getElementById('tip');
  fillCard(p);
  tip.hidden = false;
  if (x === undefined) return;
  const left = Math.min(x + 14, window.innerWidth - tip.offsetWidth - 8);
  const top = Math.min(y + 14, window.innerHeight - tip.offsetHeight - 8);
  tip.style.left = Math.max(0, left) + 'px';
  tip.style.top = Math.max(0, top) + 'px';
}

function pin(p, x, y) {
  state.pinned = p;
  showCard(p, x, y);
  writeView();
}

function unpin() {
  state.pinned = null;
  const tip = document.getElementById('tip');
  tip.classList.remove('pinned');
  tip.hidden = true;
  writeView();
}

function populationOfCell(cell) {
  return Math.floor(Number(cell.getAttribute('data-condition')) / settingsCount());
}

function hookCard() {
  // One listener for every cell, present and future. Pointer events: a mouse's hover
  // and a finger's touch show the card alike; a click or tap pins it.
  const cellOf = (event) => event.target.closest && event.target.closest('.cell');
  document.addEventListener('pointerover', (event) => {
    const cell = cellOf(event);
    if (cell && state.pinned === null) showCard(populationOfCell(cell), event.clientX, event.clientY);
  });
  document.addEventListener('pointerout', (event) => {
    if (cellOf(event) && state.pinned === null) document.getElementById('tip').hidden = true;
  });
  document.addEventListener('click', (event) => {
    const cell = cellOf(event);
    if (!cell) return;
    const p = populationOfCell(cell);
    if (state.pinned === p) {
      unpin();
    } else if (cell.closest('#face-maps')) {
      // The face has opened as the slice and the page has scrolled to it: the card
      // goes beside the cell there.
      state.pinned = p;
      showPinned();
      writeView();
    } else {
      pin(p, event.clientX, event.clientY);
    }
  });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && state.pinned !== null) unpin();
  });
}

// --- Keyboard ------------------------------------------------------------------------------

// Gives the slice's cell at (col, row), or else the pinned or first one, the one
// tabindex of 0; focuses it when asked.
function rove(place, focus) {
  const svg = document.getElementById('slice-map');
  const cells = [...svg.querySelectorAll('rect.cell')];
  if (cells.length === 0) return;
  let target = place && svg.querySelector('rect.cell[data-col="' + place.col + '"][data-row="' + place.row + '"]');
  if (!target && state.pinned !== null) target = svg.querySelector('rect.cell[data-condition="' + (state.pinned * settingsCount() + state.setting) + '"]');
  if (!target) target = svg.querySelector('rect.cell[tabindex="0"]') || cells[0];
  for (const cell of cells) cell.setAttribute('tabindex', cell === target ? '0' : '-1');
  if (focus) target.focus();
}

function hookKeyboard() {
  const svg = document.getElementById('slice-map');
  svg.addEventListener('keydown', (event) => {
    const cell = event.target.closest && event.target.closest('rect.cell');
    if (!cell) return;
    const col = Number(cell.getAttribute('data-col'));
    const row = Number(cell.getAttribute('data-row'));
    const has = (c, r) => svg.querySelector('rect.cell[data-col="' + c + '"][data-row="' + r + '"]');
    // Up and down go to the row above or below, to the nearer of the two cells that touch.
    const moves = {
      ArrowRight: [[col + 1, row]],
      ArrowLeft: [[col - 1, row]],
      ArrowUp: [[col, row + 1], [col - 1, row + 1]],
      ArrowDown: [[col, row - 1], [col + 1, row - 1]],
    };
    if (moves[event.key]) {
      event.preventDefault();
      const to = moves[event.key].find(([c, r]) => has(c, r));
      if (to) rove({ col: to[0], row: to[1] }, true);
    } else if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      const p = populationOfCell(cell);
      const box = cell.getBoundingClientRect();
      if (state.pinned === p) unpin();
      else pin(p, box.right, box.bottom);
    }
  });
  svg.addEventListener('focusin', (event) => {
    const cell = event.target.closest && event.target.closest('rect.cell');
    if (!cell || state.pinned !== null) return;
    const box = cell.getBoundingClientRect();
    showCard(populationOfCell(cell), box.right, box.bottom);
  });
  svg.addEventListener('focusout', () => {
    if (state.pinned === null) document.getElementById('tip').hidden = true;
  });
}

// --- The view in the address ---------------------------------------------------------------

// The view as the fragment of the page's address: value, what the cells show, the
// setting, the corners, the fixed counts, the arrows and the pinned population.
function viewFragment() {
  const meta = state.meta;
  const setting = meta.settingsList[state.setting];
  const value = ['coop', 'window', 'most'].includes(state.value) ? state.value : meta.letters[state.value];
  const parts = [['value', value], ['show', state.view], ['memory', setting.memory], ['evolve', setting.evolve],
    ['games', setting.games]/*knobs{*/, ['game', setting.knobLabel.replace(/^, /, '')]/*}knobs*/,
    ['corners', state.corners.map((k) => meta.letters[k]).join(',')]];
  const fixed = meta.strategies.filter((k) => !state.corners.includes(k) && state.fixed[k]).map((k) => meta.letters[k] + ':' + state.fixed[k]);
  if (fixed.length) parts.push(['fixed', fixed.join(',')]);
  if (!state.arrows) parts.push(['arrows', 'off']);
  if (state.pinned !== null) parts.push(['pin', populationText(state.pinned)]);
  const keep = (text) => encodeURIComponent(String(text)).replace(/%2C/g, ',').replace(/%3A/g, ':').replace(/%3D/g, '=');
  return parts.map(([k, v]) => k + '=' + keep(v)).join('&');
}

function writeView() {
  if (!state.ready) return;
  const fragment = '#' + viewFragment();
  if (location.hash !== fragment) history.replaceState(null, '', fragment);
}

// Applies the view a fragment names; what it does not name, or names wrongly, stays.
async function readView(fragment) {
  const meta = state.meta;
  const q = new URLSearchParams(fragment.replace(/^#/, ''));
  const code = (letter) => {
    const k = meta.letters.indexOf(letter);
    return meta.strategies.includes(k) ? k : -1;
  };
  const value = q.get('value');
  if (['coop', 'window', 'most'].includes(value)) state.value = value;
  else if (value && code(value) >= 0) state.value = String(code(value));
  if (q.get('show') === 'values' || q.get('show') === 'verdict') state.view = q.get('show');
  state.arrows = q.get('arrows') !== 'off';
  const setting = meta.settingsList[state.setting];
  const s = settingIndex(q.get('memory') || setting.memory, q.get('evolve') || setting.evolve, q.get('games') || String(setting.games)/*knobs{*/,
    q.has('game') ? (q.get('game') ? ', ' + q.get('game') : '') : setting.knobLabel/*}knobs*/);
  if (s >= 0) {
    await ensureSetting(s);
    state.setting = s;
  }
  const corners = (q.get('corners') || '').split(/*window{*/','/*}window*//*research{*/NAMES/*}research*/).map(code);
  if (corners.length === 3 && corners.every((k) => k >= 0) && new Set(corners).size === 3) state.corners = corners;
  state.fixed = {};
  let room = meta.total;
  for (const pair of (q.get('fixed') || '').split(/*window{*/','/*}window*//*research{*/NAMES/*}research*/)) {
    const [letter, count] = pair.split(':');
    const k = code(letter);
    const n = Number(count);
    if (k >= 0 && !state.corners.includes(k) && Number.isInteger(n) && n > 0 && n % meta.step === 0 && n <= room) {
      state.fixed[k] = n;
      room -= n;
    }
  }
  state.pinned = null;
  if (q.get('pin')) {
    const counts = /*window{*/[0, 0, 0, 0, 0, 0]/*}window*//*research{*/new Array(K).fill(0)/*}research*/;
    for (let k = 0; k < /*window{*/6/*}window*//*research{*/K/*}research*/; ++k) counts[k] = state.counts[k][0];
    for (const k of meta.strategies) counts[k] = 0;
    for (const pair of q.get('pin').split(/*window{*/','/*}window*//*research{*/NAMES/*}research*/)) {
      const [letter, count] = pair.split('=');
      if (meta.letters.includes(letter)) counts[meta.letters.indexOf(letter)] = Number(count);
    }
    const p = state.index.get(keyOf(counts));
    if (p !== undefined) state.pinned = p;
  }
  showControls();
}

// Sets the controls to the state.
function showControls() {
  const meta = state.meta;
  const setting = meta.settingsList[state.setting];
  document.getElementById('value').value = state.value;
  document.getElementById('view').value = state.view;
  document.getElementById('view').disabled = state.value === 'most';
  document.getElementById('arrows').checked = state.arrows;
  document.getElementById('memory').value = setting.memory;
  document.getElementById('evolve').value = setting.evolve;
  document.getElementById('games').value = String(setting.games);/*knobs{*/
  document.getElementById('knobLabel').value = setting.knobLabel;/*}knobs*/
  for (let c = 0; c < 3; ++c) document.getElementById('corner' + c).value = String(state.corners[c]);
  buildSliders();
}

// Shows the pinned card beside its cell in the slice, or at the top right.
function showPinned() {
  if (state.pinned === null) return;
  const cell = document.querySelector('#slice-map rect.cell[data-condition="' + (state.pinned * settingsCount() + state.setting) + '"]');
  const box = cell ? cell.getBoundingClientRect() : { right: window.innerWidth - 400, bottom: 8 };
  showCard(state.pinned, box.right, box.bottom);
}

// --- Export ---------------------------------------------------------------------------------

function download(blob, name) {
  const link = document.createElement('a');
  link.href = URL.createObjectURL(blob);
  link.download = name;
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 10000);
}

function sliceName() {
  const meta = state.meta;
  const fixed = meta.strategies.filter((k) => !state.corners.includes(k)).map((k) => meta.letters[k] + (state.fixed[k] || 0));
  const setting = meta.settingsList[state.setting];
  return 'atlas-slice-' + state.corners.map((k) => meta.letters[k]).join('-') + (fixed.length ? '-' + fixed.join('-') : '') + '-' +
    setting.memory + '-evolve-' + setting.evolve + '-' + setting.games;
}

// The slice as a standalone SVG: its own size and fonts, a white ground.
function sliceSvg() {
  const svg = document.getElementById('slice-map').cloneNode(true);
  const [, , w, h] = svg.getAttribute('viewBox').split(' ').map(Number);
  svg.setAttribute('xmlns', SVG);
  svg.setAttribute('width', w);
  svg.setAttribute('height', h);
  for (const cell of svg.querySelectorAll('rect.cell')) {
    for (const a of ['tabindex', 'role', 'aria-label']) cell.removeAttribute(a);
  }
  const style = document.createElementNS(SVG, 'style');
  style.textContent = 'text{font-family:sans-serif;font-size:13px}text.tick{font-size:9px}';
  svg.insertBefore(style, svg.firstChild);
  const ground = document.createElementNS(SVG, 'rect');
  for (const [k, v] of [['width', w], ['height', h], ['fill', '#ffffff']]) ground.setAttribute(k, v);
  svg.insertBefore(ground, style.nextSibling);
  return { text: new XMLSerializer().serializeToString(svg), w, h };
}

function exportSvg() {
  download(new Blob([sliceSvg().text], { type: 'image/svg+xml' }), sliceName() + '.svg');
}

function exportPng() {
  const { text, w, h } = sliceSvg();
  const image = new Image();
  const address = URL.createObjectURL(new Blob([text], { type: 'image/svg+xml' }));
  image.onload = () => {
    const canvas = document.createElement('canvas');
    canvas.width = 2 * w;
    canvas.height = 2 * h;
    const context = canvas.getContext('2d');
    context.scale(2, 2);
    context.drawImage(image, 0, 0, w, h);
    URL.revokeObjectURL(address);
    canvas.toBlob((blob) => download(blob, sliceName() + '.png'), 'image/png');
  };
  image.setAttribute('src', address);
}

// The slice's cells as CSV, one row per cell: its condition, population and setting,
// and each figure's mean and 95% interval (the page's thousandths) under the summary's
// column names.
function sliceCsv() {
  const meta = state.meta;
  const setting = meta.settingsList[state.setting];
  const head = ['condition', 'population', 'memory', 'evolve', 'game_limit'/*knobs{*/, 'game'/*}knobs*/, 'replicates'];
  const figures = [['cooperative_share', 0], ['window_share', 1]];
  for (const k of meta.strategies) figures.push(['share', 2 + k, meta.letters[k]]);
  for (const [name, , letter] of figures) {
    for (const what of ['mean', 'ci_low', 'ci_high']) head.push(letter ? name + '_' + what + '_' + letter : name + '_' + what);
  }
  for (const k of meta.strategies) head.push('most_numerous_' + meta.letters[k]);
  const lines = [head/*window{*//*}window*//*research{*/.map((name) => (name.includes(',') ? '"' + name + '"' : name))/*}research*/.join(',')];
  const number = (x) => (x === null || x === undefined ? '' : String(Number(x.toFixed(3))));
  for (const cell of state.slice.cells) {
    const p = cell.population;
    const data = state.settingData[state.setting];
    const row = [cell.condition, '"' + populationText(p) + '"', setting.memory, setting.evolve, setting.games/*knobs{*/,
      '"' + setting.knobLabel.replace(/^, /, '') + '"'/*}knobs*/, data.replicates[p]];
    for (const [, f] of figures) {
      const v = figure(cell.condition, f);
      row.push(v ? number(v.mean) : '', v ? number(v.low) : '', v ? number(v.high) : '');
    }
    for (const k of meta.strategies) row.push(data.mostCounts[k][p]);
    lines.push(row.join(','));
  }
  return lines.join('\n') + '\n';
}

function exportCsv() {
  download(new Blob([sliceCsv()], { type: 'text/csv' }), sliceName() + '.csv');
}

function hookExport() {
  document.getElementById('export-svg').addEventListener('click', exportSvg);
  document.getElementById('export-png').addEventListener('click', exportPng);
  document.getElementById('export-csv').addEventListener('click', exportCsv);
  const link = document.getElementById('link');
  link.addEventListener('click', async () => {
    writeView();
    link.textContent = (await copyText(location.href)) ? 'Link copied' : 'Copy the address bar';
  });
}

load().then(async () => {
  performance.mark('atlas-decoded');
  buildControls();
  hookCard();
  hookKeyboard();
  hookExport();
  if (location.hash.length > 1) await readView(location.hash);
  state.ready = true;
  redraw();
  showPinned();
  window.addEventListener('hashchange', async () => {
    await readView(location.hash);
    redraw();
    showPinned();
  });
  performance.mark('atlas-drawn');
  document.getElementById('status').textContent = state.meta.conditions.toLocaleString('en') + ' conditions, ' +
    state.meta.populations.toLocaleString('en') + ' populations.';
  document.body.dataset.ready = 'true';
  // The other settings' data, one after the other, while the reader looks.
  let chain = Promise.resolve();
  for (let s = 1; s < settingsCount(); ++s) chain = chain.then(() => ensureSetting(s));
  return chain;
}).catch((error) => {
  document.getElementById('status').textContent = 'The atlas cannot be shown: ' + error.message;
  console.error(error);
});
