// The formula benchmark's baselines: the computation pipeline's typical work
// for one computed tag (bind two tag values given as text, then evaluate
// "{{a}} + {{b}} * 2" with the braces removed, as a number) done with
// expr-eval, parsing every time, and with mathjs configured for exact
// fractions. With --cpp <file>, the Google Benchmark JSON output of
// bench/formula, it prints how the C++ evaluator compares in the same run:
// the pipeline's way (statements) against every baseline, and the compiled
// formula with values bound to its slots against expr-eval with values
// bound as numbers.
//
//   node bench/node/formula.js [--cpp results.json] [--seconds 0.5] [--rounds 5]

'use strict';

const fs = require('fs');
const { Parser } = require('expr-eval');
const { create, all } = require('mathjs');

const kFormula = '{{a}} + {{b}} * 2';
// The same tag values as bench/formula/formula_bench.cc.
const kValues = [
  ['21.5', '3.25'],
  ['100', '0.1'],
  ['-7.125', '42'],
  ['0.333', '0.001'],
];

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}
const seconds = Number(option('--seconds', '0.5'));
const rounds = Number(option('--rounds', '5'));
const cppFile = option('--cpp', null);

const exprParser = new Parser();
const math = create(all, { number: 'Fraction' });

const baselines = [
  {
    name: 'expr-eval, values bound as numbers',
    run(a, b) {
      return exprParser.evaluate(kFormula.replace(/[{}]/g, ''), { a: Number(a), b: Number(b) });
    },
  },
  {
    name: 'expr-eval, values bound by statements',
    run(a, b) {
      const variables = {};
      exprParser.evaluate('a = ' + a, variables);
      exprParser.evaluate('b = ' + b, variables);
      return exprParser.evaluate(kFormula.replace(/[{}]/g, ''), variables);
    },
  },
  {
    name: 'mathjs fractions, values bound by statements',
    run(a, b) {
      const scope = new Map();
      math.evaluate('a = ' + a, scope);
      math.evaluate('b = ' + b, scope);
      return math.number(math.evaluate(kFormula.replace(/[{}]/g, ''), scope));
    },
  },
];

// Every baseline must compute the same numbers.
for (const baseline of baselines) {
  for (const [a, b] of kValues) {
    const want = Number(a) + Number(b) * 2;
    const got = baseline.run(a, b);
    if (Math.abs(got - want) > 1e-12 * Math.abs(want)) {
      throw new Error(`${baseline.name}: ${a}, ${b} gave ${got}, want ${want}`);
    }
  }
}

// Runs `iterations` evaluations; returns [cpu ns, wall ns] per evaluation.
// The ratios use CPU time, which a busy shared machine disturbs less than
// wall time; for Node.js it is the whole process's, V8's helper threads
// included, as that work is part of the cost.
function measure(run, iterations) {
  let sink = 0;
  const cpu0 = process.cpuUsage();
  const wall0 = process.hrtime.bigint();
  for (let i = 0; i < iterations; i++) {
    const [a, b] = kValues[i % kValues.length];
    sink += run(a, b);
  }
  const wall = Number(process.hrtime.bigint() - wall0);
  const cpu = process.cpuUsage(cpu0);
  if (Number.isNaN(sink)) throw new Error('NaN');
  return [((cpu.user + cpu.system) * 1000) / iterations, wall / iterations];
}

function median(values) {
  const sorted = [...values].sort((x, y) => x - y);
  return sorted[Math.floor(sorted.length / 2)];
}

function bench(run) {
  // Warm up, and size a round to about `seconds` of work.
  let iterations = 100;
  for (;;) {
    const [, wall] = measure(run, iterations);
    if (wall * iterations >= seconds * 1e8) {
      iterations = Math.max(1, Math.round((seconds * 1e9) / wall));
      break;
    }
    iterations *= 4;
  }
  const cpu = [];
  const wall = [];
  for (let r = 0; r < rounds; r++) {
    const [c, w] = measure(run, iterations);
    cpu.push(c);
    wall.push(w);
  }
  return { cpu: median(cpu), wall: median(wall) };
}

// The median figures of benchmark `name`, or null when it did not run.
function cppFigures(file, name) {
  const results = JSON.parse(fs.readFileSync(file, 'utf8')).benchmarks;
  const scale = { ns: 1, us: 1e3, ms: 1e6, s: 1e9 };
  const row =
    results.find((r) => r.name === name + '_median') || results.find((r) => r.name.startsWith(name));
  if (!row) return null;
  return { cpu: row.cpu_time * scale[row.time_unit], wall: row.real_time * scale[row.time_unit] };
}

const rows = baselines.map((baseline) => ({ name: baseline.name, ...bench(baseline.run) }));
const pad = (text, width) => String(text).padEnd(width);
const ns = (value) => value.toFixed(0).padStart(8);

console.log(`Per evaluation of "${kFormula}" with two bound values (median of ${rounds} rounds)`);
console.log(pad('', 48) + '  cpu ns   wall ns' + (cppFile ? '   computed is faster by (cpu)' : ''));
let cpp = null;
if (cppFile) {
  cpp = cppFigures(cppFile, 'BM_PipelineFormula');
  console.log(pad('computed (C++, exact rationals)', 48) + ns(cpp.cpu) + '  ' + ns(cpp.wall));
}
for (const row of rows) {
  const ratio = cpp ? `   ${(row.cpu / cpp.cpu).toFixed(2)}x` : '';
  console.log(pad(row.name, 48) + ns(row.cpu) + '  ' + ns(row.wall) + ratio);
}

// The compiled formula, bound as numbers, against expr-eval bound as numbers.
const compiled = cppFile ? cppFigures(cppFile, 'BM_CompiledFormula') : null;
if (compiled) {
  const numbers = rows.find((row) => row.name === 'expr-eval, values bound as numbers');
  console.log();
  console.log(pad('', 48) + '  cpu ns   wall ns   compiled is faster by (cpu)');
  console.log(pad('computed, compiled, values bound to slots', 48) + ns(compiled.cpu) + '  ' + ns(compiled.wall));
  const ratio = `   ${(numbers.cpu / compiled.cpu).toFixed(2)}x`;
  console.log(pad(numbers.name, 48) + ns(numbers.cpu) + '  ' + ns(numbers.wall) + ratio);
}
