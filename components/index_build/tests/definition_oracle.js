// Reference extraction with the tree-sitter node binding, for comparison with
// the native extraction. Reads a JSON list of {grammar, query, file} from the
// file named by argv[2] and prints, per item, the captures as
// {name, kind, start_line, start_column, end_line, end_column}, keeping the
// first capture of each position range, as the native code does.
'use strict';
const fs = require('fs');
const Parser = require('tree-sitter');

const grammars = {
  c: () => require('tree-sitter-c'),
  cpp: () => require('tree-sitter-cpp'),
  c_sharp: () => require('tree-sitter-c-sharp'),
  go: () => require('tree-sitter-go'),
  java: () => require('tree-sitter-java'),
  javascript: () => require('tree-sitter-javascript'),
  php: () => require('tree-sitter-php').php,
  python: () => require('tree-sitter-python'),
  ruby: () => require('tree-sitter-ruby'),
  rust: () => require('tree-sitter-rust'),
  typescript: () => require('tree-sitter-typescript').typescript,
  tsx: () => require('tree-sitter-typescript').tsx,
};

const items = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const results = items.map(({ grammar, query, file }) => {
  const language = grammars[grammar]();
  const parser = new Parser();
  parser.setLanguage(language);
  const text = fs.readFileSync(file, 'utf8');
  const tree = parser.parse(text);
  const seen = new Set();
  const out = [];
  for (const { name, node } of new Parser.Query(language, query).captures(tree.rootNode)) {
    const s = node.startPosition;
    const e = node.endPosition;
    const key = `${s.row}:${s.column}:${e.row}:${e.column}`;
    if (seen.has(key)) continue;
    seen.add(key);
    out.push({ name: node.text, kind: name, start_line: s.row, start_column: s.column,
               end_line: e.row, end_column: e.column });
  }
  return out;
});
process.stdout.write(JSON.stringify(results));
