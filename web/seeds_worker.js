// SPDX-License-Identifier: MIT
// The lesson page's seeds, played away from the page: a Web Worker with its own
// instance of the page's module (web/LessonModule.cpp), so that the board, the charts
// and every click keep answering while velmora-batch's replicates play. The page
// starts it from a Blob URL of this script, which it embeds (a page opened from
// file:// may not load a worker from a file), and hands it the module it compiled.
//
// The page sends one play at a time, and ends the worker to stop one.
// Messages in: {module, counts (six per strategy), games, memoryGlobal, evolve,
// payoffs [T, R, P, S], noise, pool, every, seed, n}. Out: {played} as seeds end,
// then {figures} (vm_seed_figures' eleven numbers) or {refusal} (the module's text).
'use strict';

// One instance for the worker's life: the engine keeps the tables it made for a
// condition's game and memory, so a second play of the same start is quicker.
let vm = null;

self.onmessage = (event) => {
  const job = event.data;
  if (vm === null) {
    vm = new WebAssembly.Instance(job.module, {}).exports;
    vm._initialize();
  }
  // Each pointer is taken before its view is made: a call into the module may grow its
  // memory (the first one does), which detaches a buffer taken before it.
  const input = vm.vm_input();
  new Int32Array(vm.memory.buffer, input, 6).set(job.counts);
  const [t, r, p, s] = job.payoffs;
  vm.vm_condition(job.games, job.memoryGlobal, job.evolve, t, r, p, s, job.noise, job.pool, job.every);
  // Four at a time, one per lane of the engine, the page told after each four.
  for (let k = 0; k < job.n; k += 4) {
    const count = Math.min(4, job.n - k);
    if (vm.vm_play_seeds(job.seed, k, count) < 0) {
      const at = vm.vm_text();
      const text = new Uint8Array(vm.memory.buffer, at, 4096);
      self.postMessage({ refusal: new TextDecoder().decode(text.subarray(0, text.indexOf(0))) });
      return;
    }
    self.postMessage({ played: k + count });
  }
  // A copy: the module's memory stays the worker's.
  const figures = vm.vm_seed_figures();
  self.postMessage({ figures: Array.from(new Float64Array(vm.memory.buffer, figures, 11)) });
};
