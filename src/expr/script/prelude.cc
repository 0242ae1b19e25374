/*
 * Holds, as one string, the JavaScript that gives a script its console, require and crypto
 * globals. Called with the host object, it removes the blocking Atomics calls, builds the frozen
 * console and util modules, and leaves closures on globalThis that reach the host: console through
 * write, load through readModule, crypto through getRandomValues. The module cache lives in the
 * same closure, so all requires made in one realm share it.
 */
#include "expr/script/prelude.h"

namespace computed::expr::script {

// inspect keeps `seen` as a stack of the objects being printed and pops each when done, so a cycle
// prints [Circular] but an object merely reached twice does not. load caches a module before
// running its body, so a circular require gets the exports filled so far instead of recursing. The
// newline before the wrapper's closing brace keeps a source that ends in a // comment from
// swallowing it. The indirect eval compiles in global scope, where host and cache are not visible.
// format leaves a verb without a value as it stands: format('%s %d', 'a') gives 'a %d'.
const char kPrelude[] = R"js((function (host) {
  'use strict';

  // A wait would hold the script's thread past the watchdog's interrupt.
  delete Atomics.wait;
  delete Atomics.waitAsync;

  function inspect(value, seen) {
    if (typeof value === 'string') return seen ? JSON.stringify(value) : value;
    if (typeof value === 'function') return '[Function: ' + (value.name || 'anonymous') + ']';
    if (value === null || typeof value !== 'object') return String(value);
    seen = seen || [];
    if (seen.indexOf(value) >= 0) return '[Circular]';
    seen.push(value);
    let text;
    if (Array.isArray(value)) {
      text = value.length ? '[ ' + value.map((item) => inspect(item, seen)).join(', ') + ' ]' : '[]';
    } else if (value instanceof Date || value instanceof RegExp || value instanceof Error) {
      text = value instanceof Error ? value.stack || String(value) : String(value);
    } else {
      const keys = Object.keys(value);
      text = keys.length ? '{ ' + keys.map((key) => key + ': ' + inspect(value[key], seen)).join(', ') + ' }' : '{}';
    }
    seen.pop();
    return text;
  }

  function format(first, ...rest) {
    let text = '';
    if (typeof first === 'string') {
      text = first.replace(/%([sdifjoO%])/g, (match, verb) => {
        if (verb === '%') return '%';
        if (!rest.length) return match;
        const value = rest.shift();
        switch (verb) {
          case 's': return typeof value === 'object' && value !== null ? inspect(value) : String(value);
          case 'd': return String(Number(value));
          case 'i': return String(parseInt(value, 10));
          case 'f': return String(parseFloat(value));
          case 'j': try { return JSON.stringify(value); } catch (e) { return '[Circular]'; }
          default: return inspect(value, []);
        }
      });
    } else if (arguments.length) {
      text = inspect(first);
    }
    for (const value of rest) text += ' ' + inspect(value);
    return text;
  }

  const util = Object.freeze({ format, inspect: (value) => inspect(value) });
  const console = Object.freeze({
    log: (...args) => host.write(format(...args)),
    warn: (...args) => host.write(format(...args)),
    error: (...args) => host.write(format(...args)),
  });
  const builtins = Object.freeze({ 'node:console': console, 'node:util': util, console, util });

  const cache = Object.create(null);
  function load(name, fromFolder) {
    if (Object.prototype.hasOwnProperty.call(builtins, name)) return builtins[name];
    const found = host.readModule(name, fromFolder);
    if (!found) throw new Error("Cannot find module '" + name + "'");
    const [path, folder, source] = found;
    if (cache[path]) return cache[path].exports;
    const module = { id: path, filename: path, exports: {} };
    cache[path] = module;
    if (path.endsWith('.json')) {
      module.exports = JSON.parse(source);
      return module.exports;
    }
    const wrapper = (0, eval)('(function (exports, require, module, __filename, __dirname) {' + source + '\n})');
    const localRequire = (request) => load(String(request), folder);
    wrapper.call(module.exports, module.exports, localRequire, module, path, folder);
    return module.exports;
  }

  globalThis.require = (name) => load(String(name), '');
  globalThis.console = console;
  globalThis.crypto = Object.freeze({ getRandomValues: (array) => host.getRandomValues(array) });
}))js";

}  // namespace computed::expr::script
