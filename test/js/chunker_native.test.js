'use strict';
// chunker_native loaded by node: its classes, routing, records, edits and renderings.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const buildDir = process.env.DORVIL_BUILD_DIR ?? path.join(__dirname, '..', '..', 'build');
const native = require(path.join(buildDir, 'chunker_native.node'));
const { ChunkerRouter, FileTree, Chunk, PartialFileContext, CompressedFileOutline } = native;

const router = new ChunkerRouter({ maxSize: 2 });
const TS = 'export function foo(a) {\n  return a + 1;\n}\n\nclass A {\n  m() { return 1; }\n}\n';
const PY = 'def f(x):\n    é = 1\n    return x\n\n\nclass A:\n    def m(self):\n        pass\n';
// Takes tree-sitter well over its one-second limit while staying under 1 MB.
const SLOW = 'a<'.repeat(495000);

function thrown(fn) {
  try {
    fn();
  } catch (e) {
    return e;
  }
  assert.fail('expected a throw');
}

async function rejected(promise) {
  try {
    await promise;
  } catch (e) {
    return e;
  }
  assert.fail('expected a rejection');
}

const bounds = (index, length) =>
  `Utf16 code-unit index out of bounds: utf16 index ${index}, Rope/RopeSlice utf16 length ${length}`;

test('exports exactly the five classes with their property tables', () => {
  assert.deepEqual(Object.keys(native).sort(),
    ['Chunk', 'ChunkerRouter', 'CompressedFileOutline', 'FileTree', 'PartialFileContext']);
  const tables = [
    [ChunkerRouter, { parseFile: 'method', supportsFileType: 'method' }],
    [FileTree, {
      applyingChanges: 'method', chunk: 'method', compress: 'method', contents: 'getter',
      contextualize: 'method', fileType: 'getter', getUtf16CuToByteRange: 'method', init: 'method', path: 'getter',
    }],
    [Chunk, { content: 'getter', prefixes: 'getter', render: 'method', renderWithLimit: 'method', suffixes: 'getter' }],
    [PartialFileContext, { elements: 'getter', render: 'method' }],
    [CompressedFileOutline, { elements: 'getter', render: 'method' }],
  ];
  for (const [cls, members] of tables) {
    const own = Object.getOwnPropertyNames(cls.prototype).filter((n) => n !== 'constructor');
    assert.deepEqual(own, Object.keys(members), cls.name);
    for (const [name, kind] of Object.entries(members)) {
      const d = Object.getOwnPropertyDescriptor(cls.prototype, name);
      assert.equal(d.enumerable, true, name);
      assert.equal(d.configurable, true, name);
      if (kind === 'method') {
        assert.equal(typeof d.value, 'function', name);
        assert.equal(d.writable, true, name);
      } else {
        assert.equal(typeof d.get, 'function', name);
        assert.equal(d.set, undefined, name);
      }
    }
    // Nothing static.
    assert.deepEqual(Object.getOwnPropertyNames(cls).filter((n) => !['length', 'name', 'prototype', 'arguments', 'caller'].includes(n)), []);
  }
});

test('only ChunkerRouter can be constructed from JavaScript', () => {
  for (const cls of [FileTree, Chunk, PartialFileContext, CompressedFileOutline]) {
    const e = thrown(() => new cls());
    assert.equal(e.message, 'Class contains no `constructor`, can not new it!');
  }
  assert.ok(new ChunkerRouter({ maxSize: 1 }) instanceof ChunkerRouter);
  const cases = [
    [{}, 'Missing field `maxSize`', 'InvalidArg'],
    [undefined, null, null],  // the engine's TypeError reaches the caller
    [5, 'Missing field `maxSize`', 'InvalidArg'],
    [{ maxSize: '2' }, /^Expected a number, received String on NapiPoolConfig\.maxSize$/, 'NumberExpected'],
    [{ maxSize: 0 }, /./, 'GenericFailure'],
  ];
  for (const [config, message, code] of cases) {
    const e = thrown(() => new ChunkerRouter(config));
    if (message === null) {
      assert.ok(e instanceof TypeError, String(config));
      continue;
    }
    if (typeof message === 'string') assert.equal(e.message, message);
    else assert.match(e.message, message);
    assert.equal(e.code, code);
  }
});

test('supportsFileType answers by the text after the last dot, case-sensitively', () => {
  const table = {
    ts: true, 'a.d.ts': true, 'x.tsx': true, mts: true, cts: true, js: true, mjs: true, cjs: true, py: true,
    rs: true, cpp: true, hpp: true, hxx: true, c: true, h: true, java: true, go: true, 'dir.v2/a.go': true,
    TS: false, Makefile: false, 'a.': false, '': false, jsx: false, cc: false, cxx: false, pyi: false,
    md: false, 'src.v2/Makefile': false,
  };
  for (const [fileType, expected] of Object.entries(table)) {
    assert.equal(router.supportsFileType(fileType), expected, fileType);
  }
  assert.equal(thrown(() => router.supportsFileType(1)).code, 'StringExpected');
});

test('parseFile routes by extension and keeps file type and path verbatim', async () => {
  const bare = await router.parseFile('ts', 'a.ts', TS);
  const nested = await router.parseFile('dir/a.ts', 'a.ts', TS);
  assert.deepEqual([bare.fileType, bare.path, nested.fileType, nested.path], ['ts', 'a.ts', 'dir/a.ts', 'a.ts']);
  assert.equal(nested.contents, TS);
  const renders = (tree) => tree.chunk(10, 40).map((c) => c.render());
  assert.deepEqual(renders(nested), renders(bare));
  // Unknown types all go to the indentation grammar, which chunks by other rules.
  const fallback = renders(await router.parseFile('md', 'x', TS));
  assert.notDeepEqual(fallback, renders(bare));
  for (const fileType of ['TS', 'Makefile', 'a.', 'src.v2/Makefile', 'jsx']) {
    const tree = await router.parseFile(fileType, 'x', TS);
    assert.equal(tree.fileType, fileType);
    assert.deepEqual(renders(tree), fallback, fileType);
  }
});

test('parseFile checks its arguments synchronously', () => {
  const cases = [
    [() => router.parseFile(1, 'a', ''), 'StringExpected', /^Expected a string, received Number 1 $/],
    [() => router.parseFile('ts', 'a'), 'StringExpected', /received Undefined/],
    [() => router.parseFile('ts', 'a', null), 'StringExpected', /received Null$/],
    [() => router.parseFile('ts', 'a', true), 'StringExpected', /received Boolean true $/],
    [() => ChunkerRouter.prototype.parseFile.call({}, 'ts', 'a', ''), 'InvalidArg',
      /^Failed to unwrap exclusive reference of `ChunkerRouter` type from napi value$/],
  ];
  for (const [call, code, message] of cases) {
    const e = thrown(call);
    assert.equal(e.code, code);
    assert.match(e.message, message);
  }
});

test('a parse past the time limit rejects, and the pool serves the next parse', async () => {
  const single = new ChunkerRouter({ maxSize: 1 });
  const e = await rejected(single.parseFile('ts', 'slow.ts', SLOW));
  assert.equal(e.message, 'Failed to parse code');
  assert.equal(e.code, 'GenericFailure');
  const tree = await single.parseFile('ts', 'ok.ts', TS);
  assert.equal(tree.contents, TS);
  // A NUL character turns a timed-out parse into a tree without chunks.
  const zero = await single.parseFile('ts', 'nul.ts', SLOW + '\0');
  assert.deepEqual(zero.chunk(1, 100), []);
  assert.deepEqual(zero.compress([{ start: 0, end: 10 }], 3).elements, []);
  assert.deepEqual(zero.contextualize([{ start: 0, end: 10 }]).elements, []);
  assert.equal(zero.compress([], 3).render(), '');
});

test('getUtf16CuToByteRange maps UTF-16 offsets to UTF-8 byte offsets', async () => {
  const tree = await router.parseFile('md', 'u.md', 'aé😀b');
  const bytes = [0, 1, 3, 3, 7, 8];
  for (let u = 0; u <= 5; u++) {
    assert.deepEqual(tree.getUtf16CuToByteRange(u, u), { start: bytes[u], end: bytes[u] }, `offset ${u}`);
  }
  assert.deepEqual(tree.getUtf16CuToByteRange(4, 2), { start: 7, end: 3 });
  assert.equal(thrown(() => tree.getUtf16CuToByteRange(6, 0)).message,
    `Failed to convert start to utf16 char: ${bounds(6, 5)}`);
  // -1 reads as 4294967295.
  assert.equal(thrown(() => tree.getUtf16CuToByteRange(0, -1)).message,
    `Failed to convert end to utf16 char: ${bounds(4294967295, 5)}`);
  const empty = await router.parseFile('md', 'e.md', '');
  assert.deepEqual(empty.getUtf16CuToByteRange(0, 0), { start: 0, end: 0 });
  const e = thrown(() => empty.getUtf16CuToByteRange(0, 1));
  assert.equal(e.message, `Failed to convert end to utf16 char: ${bounds(1, 0)}`);
  assert.equal(e.code, 'GenericFailure');
});

test('applyingChanges applies UTF-16 edits in order to a copy', async () => {
  const cases = [
    ['ab', [], 'ab'],
    ['ab', [{ text: 'x', rangeOffset: 0, rangeLength: 0 }, { text: 'y', rangeOffset: 0, rangeLength: 1 }], 'yab'],
    ['ab', [{ text: '!', rangeOffset: 2, rangeLength: 0 }], 'ab!'],
    ['ab', [{ text: '', rangeOffset: 0, rangeLength: 1 }], 'b'],
    ['😀', [{ text: 'x', rangeOffset: 1, rangeLength: 1 }], 'x'],
    ['aé😀b', [{ text: 'Z', rangeOffset: 2, rangeLength: 2 }], 'aéZb'],
  ];
  for (const [before, changes, after] of cases) {
    const tree = await router.parseFile('md', 'c.md', before);
    const edited = await tree.applyingChanges(changes, router);
    assert.ok(edited instanceof FileTree);
    assert.notEqual(edited, tree);
    assert.equal(edited.contents, after, JSON.stringify(changes));
    assert.equal(tree.contents, before);
    assert.deepEqual([edited.fileType, edited.path], ['md', 'c.md']);
  }
  // The edited text is parsed again with its language's rules.
  const ts = await router.parseFile('ts', 'a.ts', TS);
  const edited = await ts.applyingChanges([{ text: 'function bar() {}\n', rangeOffset: 0, rangeLength: 0 }], router);
  assert.deepEqual(edited.chunk(10, 40).map((c) => c.render())[0], 'function bar() {}');
});

// The edits applied in JavaScript: an offset inside a surrogate pair stands
// for the start of its character, as it does in the module.
function applyInJs(text, changes) {
  for (const { text: insert, rangeOffset, rangeLength } of changes) {
    const snap = (u) => (u > 0 && u < text.length && /[\uD800-\uDBFF]/.test(text[u - 1]) &&
      /[\uDC00-\uDFFF]/.test(text[u]) ? u - 1 : u);
    const start = snap(rangeOffset);
    const end = Math.max(start, snap(rangeOffset + rangeLength));
    text = text.slice(0, start) + insert + text.slice(end);
  }
  return text;
}

test('a long random edit sequence gives the text JavaScript gives', async () => {
  const pieces = ['a', 'é', '😀', '\n', 'b c', '€', ''];
  let seed = 7;
  const next = (bound) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return Math.floor((seed / 2147483648) * bound);
  };
  let base = '';
  while (base.length < 30000) base += pieces[next(pieces.length)];
  const changes = [];
  let expected = base;
  for (let i = 0; i < 20000; i++) {
    const rangeOffset = next(expected.length + 1);
    const rangeLength = Math.min(expected.length - rangeOffset, next(i % 4 === 0 ? 40 : 3));
    const text = Array.from({ length: next(3) }, () => pieces[next(pieces.length)]).join('');
    changes.push({ text, rangeOffset, rangeLength });
    expected = applyInJs(expected, [changes[i]]);
  }
  const tree = await router.parseFile('md', 'r.md', base);
  const edited = await tree.applyingChanges(changes, router);
  assert.equal(edited.contents, expected);
  assert.equal(tree.contents, base);
  const units = expected.length;
  assert.deepEqual(edited.getUtf16CuToByteRange(units, units),
    { start: Buffer.byteLength(expected), end: Buffer.byteLength(expected) });
});

test('applyingChanges rejections leave the receiver unchanged', async () => {
  const tree = await router.parseFile('md', 'c.md', 'abc');
  const cases = [
    [[{ text: 'x', rangeOffset: 4, rangeLength: 0 }],
      `Failed to convert range offset to char: ${bounds(4, 3)}`],
    [[{ text: 'x', rangeOffset: 1, rangeLength: 4294967295 }],
      `Failed to convert range length to char: ${bounds(4294967296, 3)}`],
    // The second change sees the text left by the first (length 1).
    [[{ text: '', rangeOffset: 0, rangeLength: 2 }, { text: 'x', rangeOffset: 2, rangeLength: 0 }],
      `Failed to convert range offset to char: ${bounds(2, 1)}`],
    [[{ text: SLOW, rangeOffset: 0, rangeLength: 3 }],
      'Failed to parse file\n\nCaused by:\n    GenericFailure, Failed to parse code', 'ts'],
  ];
  for (const [changes, message, fileType] of cases) {
    const receiver = fileType ? await router.parseFile(fileType, 'c', 'abc') : tree;
    const e = await rejected(receiver.applyingChanges(changes, router));
    assert.equal(e.message, message);
    assert.equal(e.code, 'GenericFailure');
    assert.equal(receiver.contents, 'abc');
  }
  const sync = [
    [() => tree.applyingChanges([], {}), 'Failed to recover `ChunkerRouter` type from napi value', 'InvalidArg'],
    [() => tree.applyingChanges([], tree), 'Failed to recover `ChunkerRouter` type from napi value', 'InvalidArg'],
    [() => tree.applyingChanges({ length: 0 }, router), 'Given napi value is not an array', 'InvalidArg'],
    [() => tree.applyingChanges([{ text: 5, rangeOffset: 0, rangeLength: 0 }], router),
      'Expected a string, received Number 5  on NapiFileChange.text', 'StringExpected'],
    [() => tree.applyingChanges([{ text: 'x', rangeLength: 0 }], router), 'Missing field `rangeOffset`', 'InvalidArg'],
    [() => FileTree.prototype.applyingChanges.call(router, [], router),
      'Failed to unwrap exclusive reference of `FileTree` type from napi value', 'InvalidArg'],
  ];
  for (const [call, message, code] of sync) {
    const e = thrown(call);
    assert.equal(e.message, message);
    assert.equal(e.code, code);
  }
});

test('range records convert field by field with their own errors', async () => {
  const tree = await router.parseFile('ts', 'a.ts', TS);
  const cases = [
    [[{ start: 1 }], 'Missing field `end`', 'InvalidArg'],
    [[{ end: 1 }], 'Missing field `start`', 'InvalidArg'],
    [[{ start: undefined, end: 1 }], 'Missing field `start`', 'InvalidArg'],
    [[{ start: null, end: 1 }], 'Expected a number, received Null on NapiCharRange.start', 'NumberExpected'],
    [[{ start: 1, end: '2' }], 'Expected a number, received String on NapiCharRange.end', 'NumberExpected'],
    [[{ start: 1n, end: 2 }], 'Expected a number, received BigInt on NapiCharRange.start', 'NumberExpected'],
    [[{ start: 0, end: 2 }, {}], 'Missing field `start`', 'InvalidArg'],
    [['x'], 'Missing field `start`', 'InvalidArg'],
    [{ length: 1, 0: { start: 0, end: 1 } }, 'Given napi value is not an array', 'InvalidArg'],
  ];
  for (const [ranges, message, code] of cases) {
    for (const call of [() => tree.contextualize(ranges), () => tree.compress(ranges, 2)]) {
      const e = thrown(call);
      assert.equal(e.message, message, JSON.stringify(ranges, (k, v) => (typeof v === 'bigint' ? `${v}n` : v)));
      assert.equal(e.code, code);
    }
  }
  // A throwing getter's exception reaches the caller as that very value.
  const boom = new Error('boom');
  assert.equal(thrown(() => tree.contextualize([{ get start() { throw boom; }, end: 1 }])), boom);
  assert.equal(thrown(() => tree.contextualize([null])).constructor, TypeError);
  // Fractions go toward zero and negatives wrap, as ToUint32 does.
  assert.deepEqual(tree.contextualize([{ start: 40, end: 45.9 }]).elements,
    tree.contextualize([{ start: 40, end: 45 }]).elements);
  const u8 = thrown(() => tree.compress([], 1, 256));
  assert.deepEqual([u8.message, u8.code], ['Failed to convert u32 to u8', 'GenericFailure']);
  assert.equal(thrown(() => tree.compress([], '1')).code, 'NumberExpected');
  assert.equal(thrown(() => tree.chunk(1)).code, 'NumberExpected');
  for (const threshold of [undefined, null, 0, 255]) tree.compress([{ start: 40, end: 45 }], 1, threshold);
});

test('output records carry UTF-8 positions and leave absent properties off', async () => {
  const tree = await router.parseFile('py', 'a.py', PY);
  const [first] = tree.chunk(0, 30);
  const texts = first.content;
  assert.notEqual(first.content, texts);
  assert.deepEqual(first.content, texts);
  // "é = 1" starts on line 1 at byte column 4; é takes two bytes, so "=" is at column 7.
  const e = texts.find((t) => t.text.startsWith('é'));
  assert.deepEqual(e.range.start, { byte: 14, line: 1, column: 4 });
  assert.deepEqual(Object.keys(e), ['text', 'range']);
  assert.equal(Buffer.byteLength(e.text), e.range.end.byte - e.range.start.byte);
  const at = tree.getUtf16CuToByteRange(PY.indexOf('= 1'), PY.indexOf('= 1'));
  assert.equal(at.start, 14 + 3);

  const chunks = tree.chunk(0, 30);
  const withPrefix = chunks.find((c) => c.prefixes.length > 0);
  assert.deepEqual(Object.keys(withPrefix.prefixes[0]), ['positionedText', 'trailingIndicator']);
  for (const t of chunks.flatMap((c) => c.content)) {
    assert.deepEqual(Object.keys(t.range.start), ['byte', 'line', 'column']);
  }

  const ctx = tree.contextualize([{ start: 60, end: 70 }]).elements;
  for (const el of ctx) {
    const keys = { prefix: ['elementType', 'context'], suffix: ['elementType', 'context'],
      inner: ['elementType', 'text'], ellipsis: ['elementType'] }[el.elementType];
    assert.deepEqual(Object.keys(el), keys);
  }
  assert.ok(ctx.some((el) => el.elementType === 'ellipsis'));
  const suffixCtx = ctx.find((el) => el.elementType === 'suffix');
  assert.deepEqual(Object.keys(suffixCtx.context), ['positionedText']);

  const outline = tree.compress([{ start: 60, end: 70 }], 1).elements;
  assert.deepEqual(outline.map((el) => [el.elementType, Object.keys(el)]), [
    ['prefix', ['elementType', 'context', 'fileRange']],
    ['suffix', ['elementType', 'context']],
  ]);
  const d = Object.getOwnPropertyDescriptor(outline[0], 'fileRange');
  assert.deepEqual([d.writable, d.enumerable, d.configurable], [true, true, true]);
});

test('render of an outline follows its elements; a partial context renders through the line buffer', async () => {
  const tree = await router.parseFile('py', 'a.py', PY);
  for (const ranges of [[{ start: 60, end: 70 }], [{ start: 0, end: 5 }, { start: 80, end: 85 }], []]) {
    const outline = tree.compress(ranges, 2);
    const expected = outline.elements.map(({ context: c }) =>
      (c.leadingIndicator !== undefined ? `${c.leadingIndicator}\n` : '') +
      c.positionedText.text + (c.trailingIndicator ?? '') + '\n').join('').trimEnd();
    assert.equal(outline.render(), expected);
  }
  assert.equal(tree.compress([{ start: 60, end: 70 }], 1).render(), 'class A:\n    # ...');
  // Python's ellipsis and range markers; the first element is an ellipsis.
  assert.equal(tree.contextualize([{ start: 60, end: 70 }]).render(),
    '\n# l5-l7\nclass A:\n    \n    # ...\n    def m(self):\n            \n            # ...');
  const md = await router.parseFile('md', 'a.md', 'function f() {\n  return 1;\n}\n');
  assert.equal(md.contextualize([{ start: 20, end: 22 }]).render(), '\n// ...\n  return 1;\n  // ...');
});

test('renderWithLimit cuts the rendering at a character boundary within the byte limit', async () => {
  const tree = await router.parseFile('md', 'r.md', '0123456789');
  const [chunk] = tree.chunk(1, 100);
  assert.equal(chunk.render(), '0123456789');
  const cases = [
    [[], ['0123456789', false]],
    [[undefined], ['0123456789', false]],
    [[null], ['0123456789', false]],
    [[10], ['0123456789', false]],
    [[9], ['012345678', true]],
    [[0], ['', true]],
    [[-1], ['0123456789', false]],
  ];
  for (const [args, expected] of cases) assert.deepEqual(chunk.renderWithLimit(...args), expected, String(args));
  const e = thrown(() => chunk.renderWithLimit('10'));
  assert.equal(e.code, 'NumberExpected');
  assert.match(e.message, /String/);
  const [wide] = (await router.parseFile('md', 'w.md', 'aé')).chunk(1, 100);
  assert.deepEqual(wide.renderWithLimit(2), ['a', true]);
  assert.deepEqual(wide.renderWithLimit(3), ['aé', false]);
});

test('chunks of a minified line or of CR-only lines render without padding far right', async () => {
  const statements = Array.from({ length: 6000 }, (_, i) => `var v${i}=function(a){return a+${i}};`);
  const files = [
    ['js', statements.join('')],
    ['js', statements.join('\r')],
  ];
  for (const [fileType, text] of files) {
    const tree = await router.parseFile(fileType, `min.${fileType}`, text);
    const chunks = tree.chunk(200, 400);
    assert.ok(chunks.length > 100, `${fileType}: ${chunks.length} chunks`);
    let rendered = 0;
    for (const chunk of chunks) {
      const out = chunk.render();
      const own = chunk.content.map((p) => p.text).join('');
      // At most 256 columns of padding, never the distance from the line start.
      assert.ok(out.length <= own.length + 2 * 256 + 64, `${fileType}: ${out.length} for ${own.length}`);
      assert.ok(out.includes(chunk.content[0].text));
      rendered += out.length;
    }
    assert.ok(rendered < 3 * text.length, `${fileType}: ${rendered} rendered of ${text.length}`);
  }
});

test('members refuse a `this` of another class', async () => {
  const tree = await router.parseFile('ts', 'a.ts', TS);
  const [chunk] = tree.chunk(10, 40);
  const context = tree.contextualize([{ start: 0, end: 5 }]);
  const outline = tree.compress([{ start: 0, end: 5 }], 1);
  const cases = [
    [() => Chunk.prototype.render.call({}), 'Chunk'],
    [() => Chunk.prototype.render.call(context), 'Chunk'],
    [() => Object.getOwnPropertyDescriptor(Chunk.prototype, 'content').get.call(tree), 'Chunk'],
    [() => PartialFileContext.prototype.render.call(outline), 'PartialFileContext'],
    [() => CompressedFileOutline.prototype.render.call(chunk), 'CompressedFileOutline'],
    [() => FileTree.prototype.chunk.call(chunk, 1, 2), 'FileTree'],
    [() => Object.getOwnPropertyDescriptor(FileTree.prototype, 'contents').get.call(5), 'FileTree'],
    [() => ChunkerRouter.prototype.supportsFileType.call(tree, 'ts'), 'ChunkerRouter'],
  ];
  for (const [call, name] of cases) {
    const e = thrown(call);
    assert.equal(e.message, `Failed to unwrap exclusive reference of \`${name}\` type from napi value`);
    assert.equal(e.code, 'InvalidArg');
  }
});

test('init may be called again; a tree serves concurrent edits independently', async () => {
  const tree = await router.parseFile('ts', 'a.ts', TS);
  assert.equal(tree.init(), undefined);
  assert.equal(tree.init(), undefined);
  const edits = await Promise.all(Array.from({ length: 8 }, (_, i) =>
    tree.applyingChanges([{ text: `// ${i}\n`, rangeOffset: 0, rangeLength: 0 }], router)));
  edits.forEach((edited, i) => assert.equal(edited.contents, `// ${i}\n${TS}`));
  assert.equal(tree.contents, TS);
});
