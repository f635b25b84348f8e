'use strict';
// Bundles the emulator script and its two npm libraries into one CommonJS
// file: every module becomes a function in a table, and a tiny require shim
// serves the table before Node's own modules. The output depends only on the
// inputs, so its digest names the build.
//
//   node build.cjs OUT
const fs = require('fs');
const path = require('path');

const here = __dirname;
const modules = [
  ['@xterm/headless', 'node_modules/@xterm/headless/lib-headless/xterm-headless.js'],
  ['@xterm/addon-unicode11', 'node_modules/@xterm/addon-unicode11/lib/addon-unicode11.js'],
  ['./xv', 'src/xv.js'],
];

function source(rel) {
  const text = fs.readFileSync(path.join(here, rel), 'utf8');
  // Source maps point at files that are not shipped.
  return text.replace(/^\/\/# sourceMappingURL=.*$/gm, '').replace(/\s+$/, '');
}

const out = process.argv[2];
if (!out) {
  process.stderr.write('dùng: node build.cjs OUT\n');
  process.exit(2);
}

let js = '// xv.cjs: terminal emulator of the gom screen flow (generated; do not edit)\n';
js += 'const __xvMods = {\n';
for (const [name, rel] of modules) {
  js += JSON.stringify(name) + ': function (module, exports, require) {\n' + source(rel) + '\n},\n';
}
js += '};\n';
js += 'const __xvCache = {};\n';
js += 'function __xvRequire(name) {\n';
js += '  if (Object.prototype.hasOwnProperty.call(__xvCache, name)) return __xvCache[name].exports;\n';
js += '  const f = __xvMods[name];\n';
js += '  if (!f) return require(name);\n';
js += '  const m = { exports: {} };\n';
js += '  __xvCache[name] = m;\n';
js += '  f.call(m.exports, m, m.exports, __xvRequire);\n';
js += '  return m.exports;\n';
js += '}\n';
js += "__xvRequire('./xv');\n";

const tmp = out + '.tmp';
fs.writeFileSync(tmp, js);
fs.renameSync(tmp, out);
