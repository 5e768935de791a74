#!/usr/bin/env python3
"""Checks that every relative link in README.md and doc/*.md names a file
that exists and, with a #fragment, a heading of that file (GitHub's anchor
rules: lower case, punctuation dropped, spaces to hyphens)."""
import re, sys, os, glob
root = sys.argv[1] if len(sys.argv) > 1 else '.'
files = [os.path.join(root, 'README.md')] + sorted(glob.glob(os.path.join(root, 'doc', '*.md')))
def anchors(path):
    out, seen = set(), {}
    fence = False
    for line in open(path, encoding='utf-8'):
        if line.startswith('```'):
            fence = not fence
        if fence: continue
        m = re.match(r'^(#{1,6})\s+(.*?)\s*$', line)
        if not m: continue
        a = m.group(2).strip().lower()
        a = re.sub(r'[^\w\- ]', '', a)
        a = a.replace(' ', '-')
        n = seen.get(a, 0); seen[a] = n + 1
        out.add(a if n == 0 else f'{a}-{n}')
    return out
bad = 0; count = 0
for f in files:
    text = open(f, encoding='utf-8').read()
    text = re.sub(r'```.*?```', '', text, flags=re.S)
    for m in re.finditer(r'\]\(([^)\s]+)\)', text):
        target = m.group(1)
        if re.match(r'[a-z]+:', target): continue
        path, _, frag = target.partition('#')
        dest = os.path.normpath(os.path.join(os.path.dirname(f), path)) if path else f
        count += 1
        if not os.path.exists(dest):
            print(f'{f}: {target}: no such file'); bad += 1; continue
        if frag and dest.endswith('.md') and frag not in anchors(dest):
            print(f'{f}: {target}: no such heading'); bad += 1
print(f'{count} links, {bad} broken')
sys.exit(1 if bad else 0)
