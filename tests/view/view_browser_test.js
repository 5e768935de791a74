// The page of taskhist view in a real browser: Debian's chromium, headless,
// driven by puppeteer-core. Each case makes its histories in a folder of
// its own (th_testfile, taskhist demo and import), writes their pages with
// the built taskhist and checks them against what show --json, find and
// check say of the same files.
//
//   node view_browser_test.js --taskhist T --testfile H --work DIR
//        --chromium BROWSER --puppeteer DIR --fixtures DIR CASE
//
// Cases: tree, search, chart, hostile, banner, large. Every page must
// load nothing but itself, log no console error, throw nothing and open
// no dialog. Exit status 0 when every check passed, 1 when one failed,
// 77 (ctest's skip) when chromium or puppeteer-core cannot be had.
'use strict';

const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { pathToFileURL } = require('url');

const SKIP = 77;

function options() {
  const o = {};
  const args = process.argv.slice(2);
  for (let i = 0; i < args.length; i++) {
    if (args[i].startsWith('--')) o[args[i].slice(2)] = args[++i];
    else o.case = args[i];
  }
  return o;
}
const opt = options();

function skip(why) {
  console.log('SKIP: ' + why);
  process.exit(SKIP);
}

let puppeteer;
if (!opt.chromium || !fs.existsSync(opt.chromium)) {
  skip('no chromium (' + (opt.chromium || 'not found') + '): bash scripts/setup.sh linux installs it');
}
try {
  puppeteer = require(opt.puppeteer);
} catch (e) {
  skip('no puppeteer-core in ' + opt.puppeteer + ': bash scripts/setup.sh linux installs it');
}

// ---- checks

let checks = 0;
const failures = [];
function check(ok, what) {
  checks++;
  if (!ok) failures.push(what);
}
function same(got, want, what) {
  const g = JSON.stringify(got), w = JSON.stringify(want);
  check(g === w, what + ':\n    got  ' + g + '\n    want ' + w);
}

// ---- the programs of the build

fs.rmSync(opt.work, { recursive: true, force: true });
fs.mkdirSync(opt.work, { recursive: true });

function run(program, args, codes) {
  const r = spawnSync(program, args, { cwd: opt.work, encoding: 'utf8', maxBuffer: 1 << 30 });
  if (r.error || !codes.includes(r.status)) {
    throw new Error(path.basename(program) + ' ' + args.join(' ') + ': exit status ' + r.status +
                    ', expected ' + codes.join(' or ') + '\n' + r.stdout + r.stderr);
  }
  return r;
}
const taskhist = (args, codes = [0]) => run(opt.taskhist, args, codes);
const testfile = (args) => run(opt.testfile, args, [0]);
const inWork = (name) => path.join(opt.work, name);

// Flips the lowest bit of the byte `delta` into the node line of a block.
function pokeBlock(file, block, delta) {
  const at = Number(testfile(['offset', file, String(block)]).stdout.trim()) + delta;
  testfile(['poke', file, String(at)]);
}

// The nodes of show --json in pre-order, each with its parent, its keys
// from below the root and, for a category, the items and sizes below it.
function shownNodes(file, codes = [0]) {
  const doc = JSON.parse(taskhist(['show', '--json', file], codes).stdout);
  const nodes = [];
  const stack = [{ node: doc.root, parent: -1, keys: [] }];
  while (stack.length) {
    const { node, parent, keys } = stack.pop();
    const k = nodes.length;
    nodes.push(Object.assign({ parent, keys, index: k, below: 0, size: 0, own: 0, ownSize: 0 }, node));
    if (node.kind === 'category') {
      const childKeys = parent < 0 ? [] : keys.concat([node.key]);
      for (let c = node.children.length - 1; c >= 0; c--) {
        stack.push({ node: node.children[c], parent: k, keys: childKeys });
      }
    }
  }
  for (let k = nodes.length - 1; k >= 0; k--) {
    const n = nodes[k];
    if (n.kind === 'item') { n.below = 1; n.size = n.value1; }
    if (n.parent < 0) continue;
    const p = nodes[n.parent];
    p.below += n.below;
    p.size += n.size;
    if (n.kind === 'item') { p.own++; p.ownSize += n.value1; }
  }
  return nodes;
}

// ---- what the page should show, in its words

const grouped = (n) => String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
const plural = (n, one, many) => n + ' ' + (n === 1 ? one : many);
function sizeText(bytes) {
  if (bytes < 1024) return bytes + ' B';
  const units = ['KiB', 'MiB', 'GiB', 'TiB', 'PiB'];
  let v = bytes, u = -1;
  do { v /= 1024; u++; } while (v >= 1024 && u < units.length - 1);
  return v.toFixed(1) + ' ' + units[u];
}
const keyPath = (keys) => '/' + keys.map((k) => k.split('/').join('\\x2f')).join('/');
function pathOf(nodes, n) {
  return n.kind === 'category' && n.parent < 0 ? '/' : keyPath(n.kind === 'category' ? n.keys.concat([n.key]) : n.keys);
}

function expectedRow(n) {
  if (n.kind === 'category') {
    return { label: n.name + ' [' + n.key + ']',
             meta: grouped(n.below) + (n.below === 1 ? ' item' : ' items') + ' \u00b7 ' + sizeText(n.size) };
  }
  return { label: n.text2 || n.text1 || 'item ' + n.uid, meta: n.value1 ? sizeText(n.value1) : null };
}

// The fields as show gives them: for an item every non-empty text but uid
// in the record's order, value1 and block1 when not 0.
function expectedDetails(nodes, n) {
  if (n.kind === 'category') {
    const subs = n.children.filter((c) => c.kind === 'category').length;
    return { title: 'category ' + n.name, path: pathOf(nodes, n), fields: [
      ['name', n.name], ['key', n.key], ['path', n.path], ['flag', String(n.flag)],
      ['children', plural(subs, 'category', 'categories') + ', ' +
                   plural(n.children.length - subs, 'item', 'items')],
      ['uid', n.uid], ['below it', plural(n.below, 'item', 'items') + ', ' + grouped(n.size) + ' bytes']] };
  }
  const fields = [];
  for (const [name, value] of Object.entries(n)) {
    if (['kind', 'uid', 'parent', 'keys'].includes(name) || typeof value !== 'string' || !value) continue;
    fields.push([name, value]);
  }
  if (n.value1) fields.push(['value1', String(n.value1)]);
  if (n.block1.some((w) => w !== 0)) fields.push(['block1', n.block1.join(' ')]);
  return { title: 'item ' + n.uid, path: keyPath(n.keys), fields };
}

// ---- the page

let browser;
async function launch() {
  const args = ['--disable-dev-shm-usage', '--disable-gpu'];
  // As root (CI) chromium runs only without its sandbox.
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  browser = await puppeteer.launch({ executablePath: opt.chromium, headless: true, args,
                                     userDataDir: inWork('profile') });
}

// Writes the page of `file` and opens it; `problems` collects whatever
// the page must never do.
async function openPage(file, hash = '', codes = [0]) {
  const out = file + '.html';
  taskhist(['view', file, '-o', out], codes);
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 900 });
  const url = pathToFileURL(inWork(out)).href;
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error') problems.push('console error: ' + m.text()); });
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  page.on('dialog', async (d) => { problems.push('dialog: ' + d.message()); await d.dismiss(); });
  page.on('request', (r) => { if (r.url() !== url && r.url() !== url + hash) problems.push('request: ' + r.url()); });
  await page.goto(url + hash, { waitUntil: 'load' });
  return { page, problems, file };
}
function noProblems(p) {
  same(p.problems, [], p.file + ': what the page did besides showing itself');
}

const rowsInView = (page) => page.$$eval('#tree-rows .row', (rows) => rows.map((r) => ({
  node: Number(r.dataset.node),
  label: r.querySelector('.label').textContent,
  meta: r.querySelector('.meta') ? r.querySelector('.meta').textContent : null,
  expanded: r.getAttribute('aria-expanded'),
  current: r.classList.contains('current'),
})));
const details = (page) => page.evaluate(() => ({
  title: document.getElementById('details-title').textContent,
  path: document.getElementById('details-path').textContent,
  fields: [...document.querySelectorAll('#details-fields tr')].map((tr) =>
    [tr.querySelector('th').textContent, tr.querySelector('td').textContent]),
}));
const text = (page, selector) => page.$eval(selector, (e) => e.textContent);
// Waits for the page to draw a frame, by which the scroll events of what
// the test changed have been handled.
const frame = (page) => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => done())));

// Opens every category by clicking its row, in file order, checking that
// its children appear right below it; then every node is a row.
async function expandAll(page, nodes, file) {
  const closed = nodes.filter((n) => n.kind === 'category' && n.parent >= 0 && n.children.length);
  for (const n of closed) {
    let rows = await rowsInView(page);
    const before = rows.find((r) => r.node === n.index);
    same(before && before.expanded, 'false', file + ': category ' + n.index + ' before its click');
    await page.click('.row[data-node="' + n.index + '"]');
    rows = await rowsInView(page);
    const at = rows.findIndex((r) => r.node === n.index);
    same(rows[at].expanded, 'true', file + ': category ' + n.index + ' after its click');
    const children = nodes.filter((c) => c.parent === n.index).map((c) => c.index);
    same(rows.slice(at + 1, at + 1 + children.length).map((r) => r.node), children,
         file + ': the rows below category ' + n.index + ' once open');
  }
}

async function search(page, needle) {
  await page.$eval('#search', (e, v) => { e.value = v; e.dispatchEvent(new Event('input')); }, needle);
  await page.focus('#search');
  await page.keyboard.press('Enter');
}

// find's answer: the uids of the items it lists, in its order.
function found(file, needle) {
  const r = taskhist(['find', file, needle], [0, 1]);
  const lines = r.stdout.split('\n');
  const uids = lines.filter((l) => l && !l.startsWith(' ') && l.includes(': item '))
                    .map((l) => l.slice(l.lastIndexOf(': item ') + 7));
  const count = Number(/(\d+) items? match/.exec(r.stdout)[1]);
  same(uids.length, count, file + ': find ' + needle + ' lists as many items as it counts');
  return uids;
}

// ---- the cases

const fixtures = {
  demo: () => { taskhist(['demo', 'h.dat']); return 'h.dat'; },
  sample: () => { testfile(['sample', 's.dat']); return 's.dat'; },
  hostile: () => {
    const file = 'x<img src=y onerror=alert(9)>"\'&.dat';
    taskhist(['import', path.join(opt.fixtures, 'hostile.json'), file]);
    return file;
  },
};

const cases = {
  // Expanding, the rows' texts and every node's fields, against show.
  async tree() {
    for (const make of [fixtures.demo, fixtures.sample]) {
      const file = make();
      const nodes = shownNodes(file);
      const p = await openPage(file);
      const rootChildren = nodes.filter((n) => n.parent === 0).map((n) => n.index);
      same((await rowsInView(p.page)).map((r) => r.node), [0].concat(rootChildren),
           file + ': the rows at first (the root open)');
      await expandAll(p.page, nodes, file);
      const rows = await rowsInView(p.page);
      same(rows.map((r) => r.node), nodes.map((n) => n.index), file + ': every node a row, in file order');
      for (const r of rows) {
        same({ label: r.label, meta: r.meta }, expectedRow(nodes[r.node]), file + ': row ' + r.node);
      }
      for (const n of nodes) {
        // A click on an open category closes it: click it twice.
        await p.page.click('.row[data-node="' + n.index + '"]');
        same(await details(p.page), expectedDetails(nodes, n), file + ': the fields of node ' + n.index);
        if (n.kind === 'category' && n.children.length) {
          const below = nodes.filter((m) => m.index > n.index && m.index < n.index + 1 + countBelow(nodes, n.index));
          const shown = (await rowsInView(p.page)).map((r) => r.node);
          check(below.every((m) => !shown.includes(m.index)), file + ': category ' + n.index + ' closed hides its nodes');
          await p.page.click('.row[data-node="' + n.index + '"]');
        }
      }
      same((await rowsInView(p.page)).map((r) => r.node), nodes.map((n) => n.index),
           file + ': every category open again');
      // The keyboard: Home, down through every row, left to the parent
      // and closing it, right opening it and going to its first child.
      await p.page.focus('#tree');
      const titles = [];
      await p.page.keyboard.press('Home');
      titles.push((await details(p.page)).title);
      for (let i = 1; i < nodes.length; i++) {
        await p.page.keyboard.press('ArrowDown');
        titles.push((await details(p.page)).title);
      }
      same(titles, nodes.map((n) => expectedDetails(nodes, n).title), file + ': down through the rows');
      const last = nodes[nodes.length - 1];
      const up = nodes[last.parent];
      await p.page.keyboard.press('ArrowLeft');
      same((await details(p.page)).title, expectedDetails(nodes, up).title, file + ': left to the parent');
      await p.page.keyboard.press('ArrowLeft');
      check(!(await rowsInView(p.page)).some((r) => r.node === last.index), file + ': left closes the parent');
      await p.page.keyboard.press('ArrowRight');
      check((await rowsInView(p.page)).some((r) => r.node === last.index), file + ': right opens it');
      await p.page.keyboard.press('ArrowRight');
      same((await details(p.page)).title, expectedDetails(nodes, nodes[up.index + 1]).title,
           file + ': right again to the first child');
      same(await text(p.page, '#summary'), 'format 02.05 \u00b7 ' +
           plural(nodes.filter((n) => n.kind === 'category').length, 'category', 'categories') + ', ' +
           plural(nodes.filter((n) => n.kind === 'item').length, 'item', 'items') + ' \u00b7 ' +
           sizeText(nodes[0].size) + ' (' + grouped(nodes[0].size) + ' bytes)', file + ': the summary');
      same(await p.page.$eval('#banner', (e) => e.hidden), true, file + ': no banner for a sound history');
      noProblems(p);
    }
  },

  // The count and the stepping against find, needle by needle.
  async search() {
    const table = [
      { make: fixtures.demo, needles: ['example', '.zip', 'setup', '\\', 'QBDownload\\Music', 'EXAMPLE', 'nothing'] },
      // GBK text (音乐), escaped bytes and control characters, a backslash before an x.
      { make: fixtures.sample, needles: ['example', '\u97f3\u4e50', 'tab', '0tab', 'x80', '\\x', 'b', '.bin', 'x'] },
      { make: fixtures.hostile, needles: ['<script>', '\\x41', '\\x', '\\', 'line1\\', '"\'`', 'x0a', 'line2', '\u2028', 'window'] },
    ];
    for (const { make, needles } of table) {
      const file = make();
      const nodes = shownNodes(file);
      const p = await openPage(file);
      for (const needle of needles) {
        const want = found(file, needle);
        await search(p.page, needle);
        const what = file + ': search ' + JSON.stringify(needle);
        if (!want.length) {
          same(await text(p.page, '#search-count'), 'no item matches', what);
          continue;
        }
        const stepped = [];
        for (let i = 0; i < want.length; i++) {
          if (i > 0) await p.page.keyboard.press('Enter');
          same(await text(p.page, '#search-count'), (i + 1) + ' of ' + plural(want.length, 'item', 'items'), what + ', step ' + (i + 1));
          const d = await details(p.page);
          stepped.push(d.title.slice('item '.length));
          const current = (await rowsInView(p.page)).filter((r) => r.current);
          same(current.length, 1, what + ': the current match is a row in view');
          if (current.length) same(nodes[current[0].node].uid, stepped[i], what + ': the current row is the item shown');
          check(await p.page.$$eval('#details-fields mark', (m) => m.length) > 0, what + ': the match marked');
        }
        same(stepped, want, what + ': the items stepped through, against find');
        await p.page.keyboard.press('Enter');
        same(await text(p.page, '#search-count'), '1 of ' + plural(want.length, 'item', 'items'), what + ': past the last');
        await p.page.click('#search-prev');
        same(await text(p.page, '#search-count'), want.length + ' of ' + plural(want.length, 'item', 'items'), what + ': back to the last');
        same((await details(p.page)).title, 'item ' + want[want.length - 1], what + ': the last match shown');
      }
      await search(p.page, '');
      same(await text(p.page, '#search-count'), '', file + ': an empty search counts nothing');
      noProblems(p);
    }
  },

  // The chart's bars and numbers against the items below each category.
  async chart() {
    for (const make of [fixtures.demo, fixtures.sample]) {
      const file = make();
      const nodes = shownNodes(file);
      const p = await openPage(file);
      const withItems = nodes.filter((n) => n.kind === 'category' && n.own > 0);
      const bars = (id) => p.page.$$eval('#' + id + ' .bar-label', (labels) => labels.map((l) => {
        const track = l.nextElementSibling, value = track.nextElementSibling;
        return { node: Number(l.dataset.node), label: l.textContent, width: parseFloat(track.firstChild.style.width),
                 value: value.textContent, exact: value.title };
      }));
      for (const [id, measure, show, exact] of [
        ['chart-count', 'own', (v) => grouped(v) + (v === 1 ? ' item' : ' items'), (v) => grouped(v) + ' items'],
        ['chart-size', 'ownSize', sizeText, (v) => grouped(v) + ' bytes']]) {
        const want = withItems.slice().sort((a, b) => b[measure] - a[measure] || a.index - b.index).slice(0, 12);
        const top = want[0][measure] || 1;
        const got = await bars(id);
        same(got.map((b) => ({ node: b.node, label: b.label, value: b.value, exact: b.exact })),
             want.map((n) => ({ node: n.index, label: pathOf(nodes, n), value: show(n[measure]), exact: exact(n[measure]) })),
             file + ': the bars of ' + id);
        // The style keeps about six digits of a length.
        got.forEach((b, i) => check(Math.abs(b.width - (100 * want[i][measure]) / top) < 1e-3,
                                    file + ': the length of bar ' + i + ' of ' + id + ': ' + b.width));
      }
      // A bar's label opens its category.
      const last = withItems[withItems.length - 1];
      await p.page.click('#chart-count .bar-label[data-node="' + last.index + '"]');
      same((await details(p.page)).title, 'category ' + last.name, file + ': a click on a bar');
      check((await rowsInView(p.page)).some((r) => r.node === last.index), file + ': the bar\'s category in view');
      noProblems(p);
    }
  },

  // Texts that try to end the data's element, add markup or run script
  // are shown as text, and nothing runs.
  async hostile() {
    const file = fixtures.hostile();
    const nodes = shownNodes(file);
    const p = await openPage(file);
    await expandAll(p.page, nodes, file);
    const rows = await rowsInView(p.page);
    for (const r of rows) same({ label: r.label, meta: r.meta }, expectedRow(nodes[r.node]), file + ': row ' + r.node);
    for (const n of nodes) {
      await p.page.click('.row[data-node="' + n.index + '"]');
      same(await details(p.page), expectedDetails(nodes, n), file + ': the fields of node ' + n.index);
      if (n.kind === 'category' && n.children.length) await p.page.click('.row[data-node="' + n.index + '"]');
    }
    await search(p.page, '<script>');
    await p.page.keyboard.press('Enter');
    const after = await p.page.evaluate(() => ({
      globals: Object.keys(window).filter((k) => /hostile/i.test(k)),
      scripts: document.querySelectorAll('script').length,
      markup: [...document.querySelectorAll('img, svg, iframe, object, embed, a, b, link, textarea, form')].map((e) => e.tagName),
      title: document.title,
      file: document.getElementById('file-name').textContent,
      chart: [...document.querySelectorAll('#chart-count .bar-label')].map((e) => e.textContent),
    }));
    same(after.globals, [], file + ': the globals the texts try to set');
    same(after.scripts, 1, file + ': script elements (the page\'s own; the data\'s is gone once read)');
    same(after.markup, [], file + ': elements made from the texts');
    same(after.title, 'taskhist view: ' + file, file + ': the title');
    same(after.file, file, file + ': the file name');
    same(after.chart.sort(), nodes.filter((n) => n.kind === 'category' && n.own).map((n) => pathOf(nodes, n)).sort(),
         file + ': the chart\'s labels');
    noProblems(p);
  },

  // The banner of a history that loads only in part, or whose copy is used.
  async banner() {
    const checkLines = (file, names) => {
      const r = taskhist(['check', file], [0, 1]);
      const lines = [];
      for (const name of names) {
        for (const l of r.stdout.split('\n')) {
          if (l.startsWith(name + ': problem: ')) lines.push(name + ': ' + l.slice(name.length + ': problem: '.length));
        }
      }
      return lines;
    };
    const banner = (page) => page.evaluate(() => ({
      hidden: document.getElementById('banner').hidden,
      title: document.getElementById('banner-title').textContent,
      lines: [...document.querySelectorAll('#banner-lines li')].map((li) => li.textContent),
    }));
    // The kind digit of "downloading" flipped in both files: both load
    // only in part, without that category and what is below it.
    testfile(['sample', 'part.dat']);
    pokeBlock('part.dat', 1, 23);
    pokeBlock('part.dat.bak', 1, 23);
    let nodes = shownNodes('part.dat', [1]);
    let p = await openPage('part.dat', '', [1]);
    let b = await banner(p.page);
    same(b.hidden, false, 'part.dat: the banner shows');
    check(/^this history loads only in part: \d+ blocks? of part\.dat (is|are) not in the tree shown$/.test(b.title),
          'part.dat: the banner\'s title: ' + b.title);
    const lines = checkLines('part.dat', ['part.dat', 'part.dat.bak']);
    check(lines.length >= 2, 'part.dat: check finds a problem in each file');
    same(b.lines, lines, 'part.dat: the banner\'s lines, against check');
    check(b.lines.some((l) => /^part\.dat: block \d+ \(offset \d+\)/.test(l)), 'part.dat: a missing block named with its offset');
    await expandAll(p.page, nodes, 'part.dat');
    same((await rowsInView(p.page)).map((r) => r.node), nodes.map((n) => n.index), 'part.dat: the part that loads, as show gives it');
    noProblems(p);
    // The main file damaged, the copy sound: the copy's tree.
    testfile(['sample', 'main.dat']);
    pokeBlock('main.dat', 5, 5);
    nodes = shownNodes('main.dat', [1]);
    p = await openPage('main.dat', '', [1]);
    b = await banner(p.page);
    same(b.title, 'main.dat: loads only in part (a save would not write every block); using its copy main.dat.bak',
         'main.dat: the banner\'s title');
    same(b.lines, checkLines('main.dat', ['main.dat', 'main.dat.bak']), 'main.dat: the banner\'s lines, against check');
    check(b.lines.length > 0, 'main.dat: the damage is listed');
    same(await text(p.page, '#file-name'), 'main.dat.bak', 'main.dat: the file shown');
    await expandAll(p.page, nodes, 'main.dat');
    same((await rowsInView(p.page)).length, nodes.length, 'main.dat: the copy\'s whole tree');
    noProblems(p);
  },

  // A long list: only the rows in view are in the document, at the top,
  // the middle and the end, with the scroll bar as it is and mapped onto
  // the rows ("#space=" smaller than the list).
  async large() {
    const count = 20000;
    testfile(['export-doc', 'big.json', String(count)]);
    taskhist(['import', 'big.json', 'big.dat']);
    const nodes = shownNodes('big.dat');
    const category = nodes.find((n) => n.kind === 'category' && n.children.length === count);
    check(category !== undefined, 'big.dat: one category holds every item');
    const needle = '9.zip'; // one item in ten, the last among them
    const want = found('big.dat', needle);
    for (const hash of ['', '#space=100000']) {
      const p = await openPage('big.dat', hash);
      const what = 'big.dat' + hash;
      await p.page.click('.row[data-node="' + category.index + '"]');
      const geometry = await p.page.evaluate(() => {
        const tree = document.getElementById('tree');
        return { view: tree.clientHeight, space: document.getElementById('tree-space').offsetHeight,
                 rows: document.querySelectorAll('#tree-rows .row').length };
      });
      const visible = category.index + 1 + count + (nodes.length - 1 - category.index - count);
      same(geometry.space, hash ? 100000 : visible * 22, what + ': the height of the list');
      check(geometry.rows <= Math.ceil(geometry.view / 22) + 1, what + ': rows in the document: ' + geometry.rows);
      for (const share of [0.5, 1]) {
        await p.page.$eval('#tree', (t, s) => { t.scrollTop = s * (t.scrollHeight - t.clientHeight); }, share);
        await frame(p.page);
        const rows = await rowsInView(p.page);
        const nodesShown = rows.map((r) => r.node);
        check(rows.length <= Math.ceil(geometry.view / 22) + 1, what + ': rows at ' + share + ': ' + rows.length);
        check(nodesShown.every((k, i) => i === 0 || k === nodesShown[i - 1] + 1), what + ': consecutive rows at ' + share);
        const lastIn = Math.ceil(geometry.view / 22) - 1;
        if (share === 1) same(nodesShown[Math.min(lastIn, rows.length - 1)], visible - 1, what + ': the last row at the end');
        if (share === 0.5) {
          const middle = nodesShown[0] / visible;
          check(middle > 0.45 && middle < 0.55, what + ': the rows half way: from ' + nodesShown[0]);
        }
        for (const r of rows) same({ label: r.label, meta: r.meta }, expectedRow(nodes[r.node]), what + ': row ' + r.node);
      }
      // A search that steps back from the first match to the last brings
      // it into view.
      await search(p.page, needle);
      same(await text(p.page, '#search-count'), '1 of ' + plural(want.length, 'item', 'items'), what + ': the count, against find');
      await p.page.keyboard.down('Shift');
      await p.page.keyboard.press('Enter');
      await p.page.keyboard.up('Shift');
      await frame(p.page);
      const current = (await rowsInView(p.page)).filter((r) => r.current).map((r) => nodes[r.node].uid);
      same(current, [want[want.length - 1]], what + ': the last match in view');
      noProblems(p);
    }
  },
};

function countBelow(nodes, k) {
  let n = 0;
  for (let i = k + 1; i < nodes.length; i++) {
    let a = nodes[i].parent;
    while (a > k) a = nodes[a].parent;
    if (a !== k) break;
    n++;
  }
  return n;
}

(async () => {
  if (!cases[opt.case]) throw new Error('no case ' + opt.case + ' (cases: ' + Object.keys(cases).join(' ') + ')');
  await launch();
  try {
    await cases[opt.case]();
  } finally {
    await browser.close();
  }
  for (const f of failures) console.log('FAILED: ' + f);
  console.log(opt.case + ': ' + (checks - failures.length) + ' passed, ' + failures.length + ' failed');
  process.exit(failures.length ? 1 : 0);
})().catch((e) => {
  console.log('FAILED: ' + (e && e.stack ? e.stack : e));
  if (browser) browser.close().catch(() => {});
  process.exit(1);
});
