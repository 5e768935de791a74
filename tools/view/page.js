// The script of the page of taskhist view. It reads the history's data
// (the JSON of the element #history-data, written by tools/view/page.cpp)
// and shows it. Every text of the history goes into the document as a
// text node (textContent, createTextNode), never as markup.
(function () {
  'use strict';

  var ROW = 22; // px, the height of a row of the tree (page.css)
  // A list taller than this maps its scroll bar onto the rows, since
  // browsers cap the height of an element ("#space=PX" after the page's
  // address sets another, as the tests do).
  var MAX_SPACE = Number((/[#&]space=(\d+)/.exec(location.hash) || [])[1]) || 8000000;
  var CHART_BARS = 12;
  var MAX_INDENT = 64; // levels; deeper rows carry their depth as text

  function byId(id) { return document.getElementById(id); }
  function make(tag, className, text) {
    var e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function grouped(n) { return String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ','); }
  function plural(n, one, many) { return n + ' ' + (n === 1 ? one : many); }
  function sizeText(bytes) {
    if (bytes < 1024) return bytes + ' B';
    var units = ['KiB', 'MiB', 'GiB', 'TiB', 'PiB'];
    var v = bytes, u = -1;
    do { v /= 1024; u++; } while (v >= 1024 && u < units.length - 1);
    return v.toFixed(1) + ' ' + units[u];
  }

  // One field of every category or every item: the texts joined by line
  // feeds, cut out when asked for.
  function Column(text, count) {
    this.text = text;
    this.count = count;
    this.starts = null;
  }
  Column.prototype.index = function () {
    if (this.starts === null) {
      var s = new Int32Array(this.count + 1), at = 0;
      for (var i = 1; i < this.count; i++) {
        at = this.text.indexOf('\n', at) + 1;
        s[i] = at;
      }
      s[this.count] = this.text.length + 1;
      this.starts = s;
    }
    return this.starts;
  };
  Column.prototype.get = function (i) {
    var s = this.index();
    return this.text.substring(s[i], s[i + 1] - 1);
  };
  // The row whose text holds the place `at` of the joined text.
  Column.prototype.rowAt = function (at) {
    var s = this.index(), lo = 0, hi = this.count - 1;
    while (lo < hi) {
      var mid = (lo + hi + 1) >> 1;
      if (s[mid] <= at) lo = mid; else hi = mid - 1;
    }
    return lo;
  };

  var source = byId('history-data');
  var data = JSON.parse(source.textContent);
  source.remove(); // its text is held once, in `data`

  // The tree: nodes in file order (pre-order), from the shape.
  var shape = data.shape;
  var n = 0, i, c;
  for (i = 0; i < shape.length; i++) if (shape.charCodeAt(i) !== 41) n++;
  var isCategory = new Uint8Array(n);
  var parent = new Int32Array(n);
  var end = new Int32Array(n); // the node after the last one below it
  var depth = new Int32Array(n);
  var index = new Int32Array(n); // in the columns of its kind
  var categoryCount = 0, itemCount = 0;
  var open = [], node = 0;
  for (i = 0; i < shape.length; i++) {
    c = shape.charCodeAt(i);
    if (c === 41) { end[open.pop()] = node; continue; } // ')'
    parent[node] = open.length ? open[open.length - 1] : -1;
    depth[node] = open.length;
    if (c === 99) { // 'c'
      isCategory[node] = 1;
      index[node] = categoryCount++;
      open.push(node);
    } else {
      index[node] = itemCount++;
      end[node] = node + 1;
    }
    node++;
  }
  while (open.length) end[open.pop()] = n;

  function columns(group, names, count) {
    var cols = {};
    names.forEach(function (name) { cols[name] = new Column(group[name], count); });
    return cols;
  }
  var cat = columns(data.categories, data.categoryFields, categoryCount);
  var item = columns(data.items, ['uid'].concat(data.itemTexts, data.itemWords.filter(function (name) {
    return !Array.isArray(data.items[name]);
  })), itemCount);
  var value1 = data.items.value1;
  var flags = data.categories.flag;
  var itemNode = new Int32Array(itemCount);
  for (i = 0; i < n; i++) if (!isCategory[i]) itemNode[index[i]] = i;

  // Below each category: its items and their sizes, in the whole subtree
  // and of its own; its children of each kind.
  var belowCount = new Float64Array(n), belowSize = new Float64Array(n);
  var ownCount = new Float64Array(n), ownSize = new Float64Array(n);
  var subCategories = new Int32Array(n), childItems = new Int32Array(n);
  for (i = n - 1; i >= 0; i--) {
    var p = parent[i];
    if (!isCategory[i]) {
      belowCount[i] = 1;
      belowSize[i] = value1[index[i]];
    }
    if (p < 0) continue;
    belowCount[p] += belowCount[i];
    belowSize[p] += belowSize[i];
    if (isCategory[i]) {
      subCategories[p]++;
    } else {
      childItems[p]++;
      ownCount[p]++;
      ownSize[p] += value1[index[i]];
    }
  }

  // "/download/software": the keys from below the root, as find shows them.
  function keyPath(category) {
    var keys = [];
    for (var k = category; parent[k] >= 0; k = parent[k]) {
      keys.push(cat.key.get(index[k]).split('/').join('\\x2f'));
    }
    return keys.length ? '/' + keys.reverse().join('/') : '/';
  }

  // The header and the banner.
  document.title = 'taskhist view: ' + data.file;
  byId('file-name').textContent = data.loaded;
  var total = n ? belowSize[0] : 0;
  byId('summary').textContent = 'format ' + data.format +
      (data.olderFormat ? ' (older format, converted on loading)' : '') + ' \u00b7 ' +
      plural(categoryCount, 'category', 'categories') + ', ' + plural(itemCount, 'item', 'items') +
      ' \u00b7 ' + sizeText(total) + ' (' + grouped(total) + ' bytes)';
  if (data.banner) {
    byId('banner').hidden = false;
    byId('banner-title').textContent = data.banner.title;
    var lines = byId('banner-lines');
    data.banner.lines.forEach(function (line) { lines.appendChild(make('li', '', line)); });
    if (data.banner.more) {
      var more = byId('banner-more');
      more.hidden = false;
      more.textContent = 'and ' + grouped(data.banner.more) +
          ' more (taskhist check lists every problem)';
    }
  }

  // The tree as a list of the rows in view: the open categories' nodes.
  var treeEl = byId('tree'), spaceEl = byId('tree-space'), rowsEl = byId('tree-rows');
  var isOpen = new Uint8Array(n);
  if (n) isOpen[0] = 1;
  var rows = new Int32Array(n), rowCount = 0;
  var selected = -1;
  var matched = new Uint8Array(itemCount); // items that match the search
  var matches = [], current = -1;

  function layout() {
    rowCount = 0;
    for (var k = 0; k < n;) {
      rows[rowCount++] = k;
      k = isCategory[k] && !isOpen[k] ? end[k] : k + 1;
    }
    spaceEl.style.height = Math.min(rowCount * ROW, MAX_SPACE) + 'px';
    render();
  }
  function scaled() { return rowCount * ROW > MAX_SPACE; }
  function rowsInView() { return Math.max(1, Math.ceil(treeEl.clientHeight / ROW)); }
  function firstRow() {
    if (!scaled()) return Math.min(Math.floor(treeEl.scrollTop / ROW), Math.max(0, rowCount - 1));
    var room = MAX_SPACE - treeEl.clientHeight;
    var share = room > 0 ? Math.min(1, treeEl.scrollTop / room) : 0;
    return Math.round(share * Math.max(0, rowCount - rowsInView()));
  }
  function itemLabel(k) {
    var j = index[k];
    return item.text2.get(j) || item.text1.get(j) || 'item ' + item.uid.get(j);
  }
  function rowElement(k) {
    var e = make('div', isCategory[k] ? 'row category' : 'row item');
    e.setAttribute('role', 'treeitem');
    e.dataset.node = k;
    var d = depth[k];
    e.style.paddingLeft = (4 + 16 * Math.min(d, MAX_INDENT)) + 'px';
    if (d > MAX_INDENT) e.appendChild(make('span', 'depth', '(depth ' + d + ')'));
    if (k === selected) e.classList.add('selected');
    if (isCategory[k]) {
      var leaf = end[k] === k + 1;
      if (!leaf) e.setAttribute('aria-expanded', isOpen[k] ? 'true' : 'false');
      e.appendChild(make('span', 'twisty', leaf ? '' : isOpen[k] ? '\u25be' : '\u25b8'));
      var j = index[k];
      e.appendChild(make('span', 'label', cat.name.get(j) + ' [' + cat.key.get(j) + ']'));
      e.appendChild(make('span', 'meta', grouped(belowCount[k]) + (belowCount[k] === 1 ? ' item' : ' items') +
          ' \u00b7 ' + sizeText(belowSize[k])));
    } else {
      e.appendChild(make('span', 'twisty', ''));
      e.appendChild(make('span', 'label', itemLabel(k)));
      var v = value1[index[k]];
      if (v) e.appendChild(make('span', 'meta', sizeText(v)));
      if (matched[index[k]]) e.classList.add(matches[current] === k ? 'current' : 'match');
    }
    return e;
  }
  function render() {
    var first = firstRow(), last = Math.min(rowCount, first + rowsInView() + 1);
    rowsEl.style.top = (scaled() ? treeEl.scrollTop : first * ROW) + 'px';
    var frag = document.createDocumentFragment();
    for (var r = first; r < last; r++) frag.appendChild(rowElement(rows[r]));
    rowsEl.replaceChildren(frag);
  }
  // The place of node k among the rows (they are in node order), or -1.
  function rowOf(k) {
    var lo = 0, hi = rowCount - 1;
    while (lo <= hi) {
      var mid = (lo + hi) >> 1;
      if (rows[mid] === k) return mid;
      if (rows[mid] < k) lo = mid + 1; else hi = mid - 1;
    }
    return -1;
  }
  function scrollToRow(r) {
    var view = treeEl.clientHeight;
    if (!scaled()) {
      if (r * ROW < treeEl.scrollTop || (r + 1) * ROW > treeEl.scrollTop + view) {
        treeEl.scrollTop = Math.max(0, r * ROW - Math.floor(view / 2));
      }
    } else {
      var span = Math.max(1, rowCount - rowsInView());
      treeEl.scrollTop = Math.min(1, Math.max(0, r - Math.floor(rowsInView() / 2)) / span) *
          (MAX_SPACE - view);
    }
    render();
  }
  function toggle(k) {
    isOpen[k] = isOpen[k] ? 0 : 1;
    layout();
  }
  // Opens every category above node k and brings it into view.
  function reveal(k) {
    for (var a = parent[k]; a >= 0; a = parent[a]) isOpen[a] = 1;
    layout();
    scrollToRow(rowOf(k));
  }

  // The details: the fields of one node as show gives them.
  function fieldRow(table, name, value, needle) {
    var tr = make('tr');
    tr.appendChild(make('th', '', name));
    var td = make('td');
    var at = needle ? value.indexOf(needle) : -1;
    if (at < 0) {
      td.textContent = value;
    } else {
      // The matches of the search, marked.
      var from = 0;
      while (at >= 0) {
        td.appendChild(document.createTextNode(value.substring(from, at)));
        td.appendChild(make('mark', '', value.substr(at, needle.length)));
        from = at + needle.length;
        at = value.indexOf(needle, from);
      }
      td.appendChild(document.createTextNode(value.substring(from)));
    }
    tr.appendChild(td);
    table.appendChild(tr);
  }
  function select(k) {
    selected = k;
    var table = byId('details-fields');
    table.replaceChildren();
    byId('details-hint').hidden = true;
    var j = index[k];
    if (isCategory[k]) {
      byId('details-title').textContent = 'category ' + cat.name.get(j);
      byId('details-path').textContent = keyPath(k);
      fieldRow(table, 'name', cat.name.get(j));
      fieldRow(table, 'key', cat.key.get(j));
      fieldRow(table, 'path', cat.path.get(j));
      fieldRow(table, 'flag', String(flags[j]));
      fieldRow(table, 'children', plural(subCategories[k], 'category', 'categories') + ', ' +
          plural(childItems[k], 'item', 'items'));
      fieldRow(table, 'uid', cat.uid.get(j));
      fieldRow(table, 'below it', plural(belowCount[k], 'item', 'items') + ', ' +
          grouped(belowSize[k]) + ' bytes');
    } else {
      byId('details-title').textContent = 'item ' + item.uid.get(j);
      byId('details-path').textContent = keyPath(parent[k]);
      var needle = matched[j] ? searchedNeedle : '';
      data.itemTexts.forEach(function (name) {
        var v = item[name].get(j);
        if (v) fieldRow(table, name, v, needle);
      });
      // The numbers, when not 0.
      data.itemWords.forEach(function (name) {
        var words = Array.isArray(data.items[name]) ? data.items[name][j] || '' : item[name].get(j);
        if (words) fieldRow(table, name, String(words));
      });
    }
    render();
  }

  treeEl.addEventListener('scroll', render);
  window.addEventListener('resize', render);
  rowsEl.addEventListener('click', function (ev) {
    var row = ev.target.closest('.row');
    if (!row) return;
    var k = Number(row.dataset.node);
    if (isCategory[k] && end[k] !== k + 1) toggle(k);
    select(k);
  });

  // The keyboard, in the tree: up and down move the selection by a row,
  // right opens a category (or goes to its first child), left closes it
  // (or goes to the parent), Enter and space open or close it.
  treeEl.addEventListener('keydown', function (ev) {
    if (!rowCount) return;
    var r = selected < 0 ? -1 : rowOf(selected);
    var k = r < 0 ? rows[0] : selected;
    var to = -1;
    switch (ev.key) {
      case 'ArrowDown': to = r < 0 ? rows[0] : rows[Math.min(rowCount - 1, r + 1)]; break;
      case 'ArrowUp': to = r < 0 ? rows[0] : rows[Math.max(0, r - 1)]; break;
      case 'Home': to = rows[0]; break;
      case 'End': to = rows[rowCount - 1]; break;
      case 'ArrowRight':
        if (isCategory[k] && end[k] !== k + 1) {
          if (!isOpen[k]) toggle(k); else to = k + 1;
        }
        break;
      case 'ArrowLeft':
        if (isCategory[k] && isOpen[k] && end[k] !== k + 1) toggle(k);
        else if (parent[k] >= 0) to = parent[k];
        break;
      case 'Enter':
      case ' ':
        if (isCategory[k] && end[k] !== k + 1) toggle(k);
        break;
      default: return;
    }
    ev.preventDefault();
    if (to < 0) to = k;
    scrollToRow(rowOf(to));
    select(to);
  });

  // The search: the items with a text field other than uid that holds the
  // text, as taskhist find matches them: case for case, in the texts as
  // shown. An escape \xNN stands for one byte that no typed text holds,
  // and a backslash before an "x" is shown as \x5c.
  var searchEl = byId('search'), countEl = byId('search-count');
  var searched = '', searchedNeedle = '', pending = 0;
  function startsEscape(s, at) {
    return at >= 0 && s.charCodeAt(at) === 92 && s.charCodeAt(at + 1) === 120;
  }
  // True when place `at` of s lies inside an escape (after its start).
  function insideEscape(s, at) {
    return startsEscape(s, at - 1) || startsEscape(s, at - 2) || startsEscape(s, at - 3);
  }
  // True when a match may end at `at`: not inside an escape, unless the
  // text's last character, a backslash, met the backslash of \x5c.
  function mayEnd(s, at) {
    if (startsEscape(s, at - 1)) return s.substr(at - 1, 4) === '\\x5c';
    return !startsEscape(s, at - 2) && !startsEscape(s, at - 3);
  }
  function runSearch(text) {
    searched = text;
    matched.fill(0);
    matches = [];
    current = -1;
    // A backslash before an "x" is shown as \x5c.
    var needle = searchedNeedle = text.split('\\x').join('\\x5cx');
    if (text) {
      data.itemTexts.forEach(function (name) {
        var col = item[name], s = col.text, starts = col.index();
        var at = s.indexOf(needle);
        while (at >= 0) {
          var row = col.rowAt(at);
          if (!insideEscape(s, at) && mayEnd(s, at + needle.length)) {
            matched[row] = 1;
            at = s.indexOf(needle, starts[row + 1]); // one match per item is enough
          } else {
            at = s.indexOf(needle, at + 1);
          }
        }
      });
      for (var j = 0; j < itemCount; j++) if (matched[j]) matches.push(itemNode[j]);
      matches.sort(function (a, b) { return a - b; });
    }
    showCount();
    render();
  }
  function showCount() {
    if (!searched) {
      countEl.textContent = '';
    } else if (!matches.length) {
      countEl.textContent = 'no item matches';
    } else if (current < 0) {
      countEl.textContent = plural(matches.length, 'item matches', 'items match');
    } else {
      countEl.textContent = (current + 1) + ' of ' + plural(matches.length, 'item', 'items');
    }
  }
  function searchNow() {
    clearTimeout(pending);
    pending = 0;
    if (searchEl.value !== searched) runSearch(searchEl.value);
  }
  function step(by) {
    searchNow();
    if (!matches.length) return;
    current = current < 0 ? (by > 0 ? 0 : matches.length - 1)
                          : (current + by + matches.length) % matches.length;
    showCount();
    reveal(matches[current]);
    select(matches[current]);
  }
  searchEl.addEventListener('input', function () {
    clearTimeout(pending);
    pending = setTimeout(searchNow, 250);
  });
  searchEl.addEventListener('keydown', function (ev) {
    if (ev.key !== 'Enter') return;
    ev.preventDefault();
    step(ev.shiftKey ? -1 : 1);
  });
  byId('search-next').addEventListener('click', function () { step(1); });
  byId('search-prev').addEventListener('click', function () { step(-1); });

  // The chart: the categories that hold items of their own, the largest
  // by count and by size.
  function chart(el, measure, label) {
    var cats = [];
    for (var k = 0; k < n; k++) if (isCategory[k] && ownCount[k] > 0) cats.push(k);
    cats.sort(function (a, b) { return measure[b] - measure[a] || a - b; });
    var top = measure[cats[0]] || 1;
    cats.slice(0, CHART_BARS).forEach(function (k) {
      var name = make('span', 'bar-label', keyPath(k));
      name.title = cat.name.get(index[k]);
      name.dataset.node = k;
      name.addEventListener('click', function () { reveal(k); select(k); });
      var track = make('div', 'bar-track');
      var bar = make('div', 'bar');
      bar.style.width = (100 * measure[k] / top) + '%';
      track.appendChild(bar);
      var value = make('span', 'bar-value', label(measure[k]));
      value.title = grouped(measure[k]) + (measure === ownSize ? ' bytes' : ' items');
      el.appendChild(name);
      el.appendChild(track);
      el.appendChild(value);
    });
    return cats.length;
  }
  var charted = chart(byId('chart-count'), ownCount, function (v) {
    return grouped(v) + (v === 1 ? ' item' : ' items');
  });
  chart(byId('chart-size'), ownSize, sizeText);
  if (charted > CHART_BARS) {
    byId('chart-more').textContent = 'and ' + grouped(charted - CHART_BARS) +
        ' more categories with items of their own';
  } else if (!charted) {
    byId('chart-more').textContent = 'No category holds an item.';
  }

  layout();
  performance.mark('taskhist-view-ready');
})();
