// Measures a page of taskhist view in headless chromium (not a test: the
// figures of doc/tool.md come from it). Prints the page's size, the
// browser's paint timings, when the page's script had shown the tree
// (the mark taskhist-view-ready), the script's heap, and the time that
// opening the largest category, a search and a step through its matches
// take in the page.
//
//   node tests/view/measure_page.js --chromium /usr/bin/chromium
//        --puppeteer ~/.cache/taskhistory-node/node_modules/puppeteer-core PAGE [TEXT]
'use strict';

const fs = require('fs');
const { pathToFileURL } = require('url');

const o = { rest: [] };
const args = process.argv.slice(2);
for (let i = 0; i < args.length; i++) {
  if (args[i].startsWith('--')) o[args[i].slice(2)] = args[++i];
  else o.rest.push(args[i]);
}
const [file, needle = 'zip'] = o.rest;
const puppeteer = require(o.puppeteer);

(async () => {
  const argv = ['--disable-dev-shm-usage', '--disable-gpu'];
  if (process.getuid && process.getuid() === 0) argv.push('--no-sandbox');
  const browser = await puppeteer.launch({ executablePath: o.chromium, headless: true, args: argv,
                                           protocolTimeout: 600000 });
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 900 });
  const errors = [];
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  page.on('pageerror', (e) => errors.push(e.message));
  const started = Date.now();
  await page.goto(pathToFileURL(file).href, { waitUntil: 'load', timeout: 600000 });
  const loaded = Date.now() - started;
  const t = await page.evaluate(() => {
    const paint = {};
    for (const e of performance.getEntriesByType('paint')) paint[e.name] = e.startTime;
    const ready = performance.getEntriesByName('taskhist-view-ready')[0];
    const nav = performance.getEntriesByType('navigation')[0];
    return { paint, ready: ready ? ready.startTime : null, load: nav ? nav.loadEventEnd : null,
             heap: performance.memory ? performance.memory.usedJSHeapSize : null };
  });
  const work = await page.evaluate((text) => {
    const ms = (f) => { const t0 = performance.now(); f(); return performance.now() - t0; };
    const rows = () => document.querySelectorAll('#tree-rows .row');
    // The category with the most items below it, opened by a click.
    let best = null, most = -1;
    for (const r of rows()) {
      if (!r.classList.contains('category') || r.getAttribute('aria-expanded') !== 'false') continue;
      const count = Number(r.querySelector('.meta').textContent.split(' ')[0].replace(/,/g, ''));
      if (count > most) { most = count; best = r; }
    }
    const open = best ? ms(() => best.click()) : 0;
    const search = document.getElementById('search');
    const enter = () => search.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    search.value = text;
    const find = ms(enter);
    const step = ms(enter);
    return { open, opened: most, find, step, count: document.getElementById('search-count').textContent,
             rows: rows().length };
  }, needle);
  console.log('page: ' + fs.statSync(file).size + ' bytes');
  console.log('load (navigation to load event, measured by the driver): ' + loaded + ' ms');
  console.log('first paint: ' + t.paint['first-paint'] + ' ms, first contentful paint: ' +
              t.paint['first-contentful-paint'] + ' ms, tree shown (taskhist-view-ready): ' + t.ready +
              ' ms, load event end: ' + t.load + ' ms');
  console.log('script heap: ' + t.heap + ' bytes');
  console.log('open the largest category (' + work.opened + ' items): ' + work.open.toFixed(1) + ' ms; rows in the document: ' + work.rows);
  console.log('search ' + JSON.stringify(needle) + ': ' + work.find.toFixed(1) + ' ms (' + work.count + '), step: ' + work.step.toFixed(1) + ' ms');
  if (errors.length) console.log('errors: ' + errors.join('; '));
  await browser.close();
})().catch((e) => { console.error(e); process.exit(1); });
