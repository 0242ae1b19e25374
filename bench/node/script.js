// Baseline for bench/script: Node.js calling the same handler as the script
// evaluator's cached call, with a fresh argument object each time.
// Prints one line: "node <cpu ns per call> ns/op cpu (<wall> wall)".
const seconds = Number(process.env.BENCH_SECONDS || 2);

// Defined from text, the way the evaluator receives it; sloppy mode for `with`.
const handler = new Function('return function handler(param){with(param){return a*2}}')();

function call() {
  return handler({ a: 2 });
}

// Runs fn in batches until `seconds` have passed; returns [cpu ns, wall ns]
// per call (CPU time of the whole process, V8's helper threads included).
function measure(fn) {
  let sink = 0;
  for (let i = 0; i < 200000; i++) sink += fn();  // warm-up for the JIT
  const batch = 10000;
  let calls = 0;
  const cpu0 = process.cpuUsage();
  const start = process.hrtime.bigint();
  const deadline = start + BigInt(Math.round(seconds * 1e9));
  let now = start;
  while (now < deadline) {
    for (let i = 0; i < batch; i++) sink += fn();
    calls += batch;
    now = process.hrtime.bigint();
  }
  const cpu = process.cpuUsage(cpu0);
  if (sink < 0) console.log(sink);
  return [((cpu.user + cpu.system) * 1000) / calls, Number(now - start) / calls];
}

const [cpu, wall] = measure(call);
console.log(`node ${cpu.toFixed(1)} ns/op cpu (${wall.toFixed(1)} wall)`);
