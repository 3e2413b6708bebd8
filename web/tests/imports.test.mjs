// The static imports of the web files form no cycle: a module that imports one
// that (through others) imports it back sees half-initialised bindings.
// Reads the files only; needs no browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const SKIP = new Set(['tests', 'node_modules']);

function scripts(dir, out = []) {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) { if (!SKIP.has(entry.name)) scripts(full, out); }
    else if (/\.m?js$/.test(entry.name)) out.push(full);
  }
  return out;
}

// `import x, { a } from '...'`, `import * as x from '...'`, `export { a } from '...'`,
// `export * from '...'` and `import '...'`, each at the start of a line.
const FROM = /^[ \t]*(?:import|export)\s+[\w\s{},*$]*?\bfrom\s*(['"])([^'"\n]+)\1/gm;
const BARE = /^[ \t]*import\s*(['"])([^'"\n]+)\1/gm;

function importsOf(file) {
  const text = fs.readFileSync(file, 'utf8');
  const specs = [...text.matchAll(FROM), ...text.matchAll(BARE)].map((m) => m[2]);
  return specs.filter((s) => s.startsWith('./') || s.startsWith('../'))
    .map((s) => ({ spec: s, target: path.resolve(path.dirname(file), s) }));
}

// Returns the import graph's cycles (one per back edge found) and the imports that name no file.
export function importFaults(root) {
  const files = scripts(root).sort();
  const graph = new Map(files.map((f) => [f, importsOf(f)]));
  const missing = [];
  for (const [file, edges] of graph) {
    for (const e of edges) if (!fs.existsSync(e.target)) missing.push(`${path.relative(root, file)}: ${e.spec}`);
  }
  const cycles = [];
  const state = new Map(); // 1: on the current path, 2: done
  const stack = [];
  const visit = (file) => {
    state.set(file, 1);
    stack.push(file);
    for (const { target } of graph.get(file) ?? []) {
      if (!graph.has(target)) continue;
      if (state.get(target) === 1) {
        cycles.push([...stack.slice(stack.indexOf(target)), target].map((f) => path.relative(root, f)).join(' -> '));
      } else if (!state.has(target)) visit(target);
    }
    stack.pop();
    state.set(file, 2);
  };
  for (const f of [...graph.keys()].sort()) if (!state.has(f)) visit(f);
  return { cycles, missing };
}

test('the web files import no module that imports them back', () => {
  const { cycles, missing } = importFaults(webDir);
  assert.deepEqual(missing, [], 'imports that name no file');
  assert.deepEqual(cycles, [], 'import cycles');
});

test('a cycle through re-exports, multi-line and bare imports is found', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'imports-'));
  try {
    const write = (name, text) => {
      fs.mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
      fs.writeFileSync(path.join(dir, name), text);
    };
    write('a.js', "import {\n  b1,\n  b2 as x,\n} from './sub/b.js';\n// import './none.js' in a comment is no import\n");
    write('sub/b.js', "export { c } from '../c.js';\nexport function fromPreset(from, to) { return 'from'; }\n");
    write('c.js', "import '../web/a.js';\nimport './a.js';\nconst s = \"import x from './d.js'\";\n");
    write('tests/t.js', "import '../a.js';\n");
    write('lone.js', "import { none } from './gone.js';\n");
    const { cycles, missing } = importFaults(dir);
    assert.deepEqual(cycles, ['a.js -> sub/b.js -> c.js -> a.js']);
    assert.deepEqual(missing, ['c.js: ../web/a.js', 'lone.js: ./gone.js']);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
