// Prints rootNode.toString() of each given file, parsed by the npm binding:
//   node print_trees.js <grammar>:<path> ...
const Parser = require('tree-sitter');
const grammars = {
  typescript: () => require('tree-sitter-typescript').typescript,
  tsx: () => require('tree-sitter-typescript').tsx,
  javascript: () => require('tree-sitter-javascript'),
  python: () => require('tree-sitter-python'),
  rust: () => require('tree-sitter-rust'),
  c: () => require('tree-sitter-c'),
  cpp: () => require('tree-sitter-cpp'),
  java: () => require('tree-sitter-java'),
  go: () => require('tree-sitter-go'),
};
const fs = require('fs');
const out = {};
for (const arg of process.argv.slice(2)) {
  const i = arg.indexOf(':');
  const parser = new Parser();
  parser.setLanguage(grammars[arg.slice(0, i)]());
  const text = fs.readFileSync(arg.slice(i + 1), 'utf8');
  out[arg] = parser.parse(text).rootNode.toString();
}
process.stdout.write(JSON.stringify(out));
