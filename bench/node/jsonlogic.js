// Baseline for bench/jsonlogic: the npm package json-logic-js on the same
// rule and data, the way the pipeline calls the evaluator (texts in, value
// out): parse both texts, apply, write the result and read it back.
// Prints one line: "json-logic-js <ns per call> ns/op (<apply only> ns/op apply only)".
'use strict';
const jsonLogic = require('json-logic-js');

const ruleText = process.argv[2] || '{"+":[{"var":"var.t1"},{"*":[{"var":"var.t2"},2]}]}';
const dataText = process.argv[3] || '{"var":{"t1":1.5,"t2":3},"node":{}}';
const seconds = Number(process.env.BENCH_SECONDS || 2);

function viaTexts() {
  const rule = JSON.parse(ruleText);
  const data = JSON.parse(dataText);
  const text = JSON.stringify(jsonLogic.apply(rule, data)) + '\n';
  return JSON.parse(text);
}

const rule = JSON.parse(ruleText);
const data = JSON.parse(dataText);
function applyOnly() {
  return jsonLogic.apply(rule, data);
}

// Runs fn in batches until `seconds` have passed; returns ns per call.
function measure(fn) {
  let sink = 0;
  for (let i = 0; i < 200000; i++) sink += fn() ? 1 : 0;  // warm-up for the JIT
  const batch = 10000;
  let calls = 0;
  const start = process.hrtime.bigint();
  const deadline = start + BigInt(Math.round(seconds * 1e9));
  let now = start;
  while (now < deadline) {
    for (let i = 0; i < batch; i++) sink += fn() ? 1 : 0;
    calls += batch;
    now = process.hrtime.bigint();
  }
  if (sink < 0) console.log(sink);
  return Number(now - start) / calls;
}

const expected = JSON.stringify(viaTexts());
const texts = measure(viaTexts);
const apply = measure(applyOnly);
console.log(`json-logic-js ${texts.toFixed(1)} ns/op (${apply.toFixed(1)} ns/op apply only) result ${expected}`);
