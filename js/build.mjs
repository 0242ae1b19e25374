// Bundles each library offered to user scripts into one standalone ES2015
// file that defines exactly one global, with its console calls removed.
// Usage: node build.mjs <output folder>
import { existsSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

// In the order in which every interpreter runs them.
const libraries = [
  { file: 'buffer.js', module: 'buffer', global: 'Buffer' },
  { file: 'lodash.js', module: 'lodash', global: 'lodash' },
  { file: 'crypto-js.js', module: 'crypto-js', global: 'cryptoJs' },
  { file: 'moment.js', module: 'moment', global: 'moment' },
  { file: 'xml-js.js', module: 'xml-js', global: 'xmlJs' },
  { file: 'formulajs.js', module: '@formulajs/formulajs', global: 'formulajsformulajs' },
  { file: 'iconv-lite.js', module: 'iconv-lite', global: 'iconvLite' },
];

const out = process.argv[2];
if (!out) {
  console.error('usage: node build.mjs <output folder>');
  process.exit(2);
}
const missing = libraries.map((l) => l.module).concat('esbuild', 'string_decoder')
  .filter((m) => !existsSync(join(here, 'node_modules', m, 'package.json')));
if (missing.length) {
  console.error(`js: missing npm packages (${missing.join(', ')}): run scripts/setup (npm ci in js/)`);
  process.exit(1);
}
const { build } = await import('esbuild');
mkdirSync(out, { recursive: true });

for (const library of libraries) {
  await build({
    stdin: { contents: `module.exports = require(${JSON.stringify(library.module)});`, resolveDir: here },
    bundle: true,
    format: 'iife',
    globalName: library.global,
    platform: 'browser',
    target: 'es2015',
    // Optional Node modules that the libraries probe for at run time; the
    // host require answers them with an exception.
    external: ['crypto', 'stream'],
    drop: ['console'],
    minifyWhitespace: true,
    minifySyntax: true,
    legalComments: 'none',
    logLevel: 'error',
    outfile: join(out, library.file),
  });
}
