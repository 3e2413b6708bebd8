// The rundown's document rules and the packets it builds, without a page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as P from '../rundown/packets.js';

const T = (name) => `Tessel.Packets.${name}, Tessel.Packets`;
const data = (...pairs) => pairs.map(([path, value]) => ({ path, value }));

test('data context from data nodes', () => {
  const cases = [
    [data(['Title', 't']), { Title: 't' }],
    [data(['Title', 't'], ['Team.Name', 'n'], ['Names[]', 'a'], ['Names[]', 'b'], ['Rows[].Name', 'r1'], ['Rows[].Rank', '1'],
      ['Rows[].Name', 'r2'], ['Rows[].Rank', '2']),
    { Title: 't', Team: { Name: 'n' }, Names: ['a', 'b'], Rows: [{ Name: 'r1', Rank: '1' }, { Name: 'r2', Rank: '2' }] }],
    // a repeated path starts a new row
    [data(['Rows[].Name', 'a'], ['Rows[].Rank', '1'], ['Rows[].Name', 'b']), { Rows: [{ Name: 'a', Rank: '1' }, { Name: 'b' }] }],
    // explicit indexes, filled with null before them
    [data(['Name[2]', 'c']), { Name: [null, null, 'c'] }],
    [data(['Rows[1].Name', 'b'], ['Rows[0].Name', 'a'], ['Rows[0].Rank', '1']), { Rows: [{ Name: 'a', Rank: '1' }, { Name: 'b' }] }],
    // indexed elements and appended rows of one list are merged
    [data(['Rows[0].Rank', '1'], ['Rows[].Name', 'a'], ['Rows[].Name', 'b']), { Rows: [{ Rank: '1', Name: 'a' }, { Name: 'b' }] }],
    [data(['A.B.C', 'x'], ['A.B.D', 'y'], ['A.E', 'z']), { A: { B: { C: 'x', D: 'y' }, E: 'z' } }],
    [data(['Team.Players[].Name', 'p'], ['Team.Players[].Name', 'q']), { Team: { Players: [{ Name: 'p' }, { Name: 'q' }] } }],
    [data(['Rows[].Tags[]', 'a'], ['Rows[].Tags[]', 'b']), { Rows: [{ Tags: ['a', 'b'] }] }],
    [data(['', 'skipped'], ['  Title  ', 't']), { Title: 't' }],
  ];
  for (const [entries, want] of cases) assert.deepEqual(P.buildContext(entries), want, JSON.stringify(entries));
});

test('layout names and their keys', () => {
  const names = [['2Goals', 'Rundown_X2Goals'], ['  Score  ', 'Rundown_Score'], ['', 'Rundown_NewLayout'], ['   ', 'Rundown_NewLayout'], ['Über', 'Rundown_Über']];
  for (const [name, want] of names) assert.equal(P.layoutName({ name }), want);
  assert.ok(P.sameLayout('Rundown_Über Ball', 'rundown-uber-ball'));
  assert.ok(!P.sameLayout('Rundown_A1', 'Rundown_A2'));
  assert.ok(P.isRundownLayout('rundown x'));
  assert.ok(!P.isRundownLayout('Lower Third'));
  const prefixed = [['Rundown_Score', 'Score'], ['RundownScore', 'Score'], ['rundown  Score', 'Score'], ['Rundown_', ''], ['Run', 'Run'], ['Score', 'Score']];
  for (const [name, want] of prefixed) assert.equal(P.withoutPrefix(name), want, name);
});

test('left and right swap', () => {
  const cases = [['Left.Text', 'Right.Text'], ['leftName', 'rightName'], ['Right', 'Left'], ['LeftLeft', 'RightRight'],
    ['Left.right', 'Right.right'], ['Centre', 'Centre']];
  for (const [from, to] of cases) assert.equal(P.swapSide(from), to);
});

test('the packets of an insert, right version too', () => {
  const insert = P.newInsert({ name: 'Score', set: 'Score.html', nodes: [
    P.newNode({ property: 'Title', value: 'Final' }),
    P.newNode({ node: 'Left', property: 'Text', value: 'Home' }),
    P.newNode({ node: 'Clock', property: 'Start()', value: '10|20' }),
    P.newNode({ property: 'Reset()' }),
    P.newNode({ node: 'Logo', property: '' }),
  ] });
  assert.deepEqual(P.dataPackets(insert), [
    { $type: T('SetDataContextPropertyPacket'), LayoutName: 'Rundown_Score', BypassHistory: false, DataContext: '{"Title":"Final"}' },
    { $type: T('SetPropertyPacket'), LayoutName: 'Rundown_Score', BypassHistory: false, ElementName: 'Left', PropertyName: 'Text', Value: 'Home' },
    { $type: T('CallMethodPacket'), LayoutName: 'Rundown_Score', BypassHistory: false, ElementName: 'Clock', MethodName: 'Start', Values: ['10', '20'] },
    { $type: T('CallMethodPacket'), LayoutName: 'Rundown_Score', BypassHistory: false, ElementName: '', MethodName: 'Reset', Values: [] },
  ]);
  const right = P.dataPackets({ ...insert, nodes: [P.newNode({ node: 'Left', property: 'Left.Text', value: 'x' })] }, { right: true });
  assert.equal(right[0].ElementName, 'Right');
  assert.equal(right[0].PropertyName, 'Right.Text');
  assert.deepEqual(P.dataPackets(P.newInsert({ nodes: [] })), []);
});

test('load, show and sequence packets', () => {
  const a = P.newInsert({ name: 'A', set: 'A.html', nodes: [P.newNode({ property: 'Title', value: 't' }), P.newNode({ node: 'X', property: 'Text', value: 'v' })] });
  assert.deepEqual(P.loadPacket(a, true), {
    $type: T('LoadLayoutPacket'), LayoutName: 'Rundown_A', Filename: 'A.html', Properties: [], Methods: [],
    IsBackgroundLayout: true, IsForegroundLayout: false, BypassHistory: false,
  });
  const seq = { name: 'Loop', steps: [
    { insertId: a.id, mode: 'duration', seconds: 5, times: 2 },
    { insertId: 'gone', mode: 'duration', seconds: 1 },
    { insertId: a.id, mode: 'finished', seconds: 5, times: 2 },
    { insertId: a.id, mode: 'either', seconds: 3, times: 1 },
  ] };
  const p = P.sequencePacket(seq, (id) => (id === a.id ? a : null));
  assert.equal(p.$type, T('SequencePacket'));
  assert.equal(p.SequenceName, 'Loop');
  assert.deepEqual(p.Layouts.map((l) => [l.SecondsElapsed, l.CountFinished]), [[5, null], [null, 2], [3, 1]]);
  assert.deepEqual(p.Layouts[0].DataContext, { Title: 't' });
  assert.deepEqual(p.Layouts[0].Properties.map((x) => x.ElementName), ['X']);
  assert.deepEqual(P.sequencePacket({ name: 'Loop', steps: [] }, () => null), { $type: T('SequencePacket'), SequenceName: 'Loop', Layouts: [] });
});

test('reading a rundown file', () => {
  const doc = P.parseDocument('\uFEFF' + JSON.stringify({ format: P.FORMAT, settings: { fadeShown: true }, root: { type: 'group', name: 'R',
    children: [{ type: 'insert', name: 'I', nodes: [{ property: 'Title' }] }, { type: 'other' }] } }));
  assert.deepEqual(doc.settings, { fadeShown: true, hideDisabled: false });
  assert.equal(doc.name, 'Rundown');
  assert.equal(doc.version, 1);
  assert.deepEqual(doc.sequences, []);
  const [insert, ...rest] = doc.root.children;
  assert.equal(rest.length, 0);
  assert.match(insert.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.deepEqual({ ...insert, id: 0 }, { type: 'insert', id: 0, name: 'I', set: '', color: '', enabled: true, shown: false,
    key: '', alt: false, toggle: false, nodes: [{ node: '', property: 'Title', value: '', description: '' }], preview: 0 });

  const fresh = P.parseDocument(JSON.stringify({ format: P.FORMAT }));
  assert.equal(fresh.root.name, 'Root');
  assert.deepEqual(fresh.root.children.map((c) => [c.type, c.name]), [['group', 'New group']]);

  const refusals = [['{', 'The file is no Lumora Native rundown (not JSON)'], ['[]', 'The file is no Lumora Native rundown'],
    [JSON.stringify({ format: 'caldrin' }), 'The file is no Lumora Native rundown'],
    [JSON.stringify({ format: P.FORMAT, root: { type: 'insert' } }), 'The file is no Lumora Native rundown']];
  for (const [text, message] of refusals) assert.throws(() => P.parseDocument(text), { message });
  assert.ok(P.documentText(fresh).endsWith('}\n'));
  assert.ok(P.documentText(fresh).startsWith('{\n  "format": "lumora-native-rundown",\n  "version": 1,'));
});

test('colours, export names, key names', () => {
  assert.equal(P.cssColor('#80FF0000'), '#FF000080');
  assert.equal(P.cssColor('#112233'), '#112233');
  assert.equal(P.cssColor('red'), '');
  assert.equal(P.exportName({ name: 'Match: 1/2' }), 'Match_ 1_2.rundown.json');
  const keys = [['F5', 'F5'], ['Digit3', 'D3'], ['Numpad7', 'NumPad7'], ['KeyQ', 'Q'], ['PageDown', 'Next'], ['PageUp', 'PageUp'],
    ['Space', 'Space'], ['F13', ''], ['Minus', '']];
  for (const [code, name] of keys) assert.equal(P.keyName({ code }), name, code);
});

test('an insert captured from an inspection', () => {
  const insert = P.insertFromInspection({
    name: 'Rundown_Score', file: 'Score.html',
    dataContext: { Title: 'T', Team: { Name: 'N' }, Names: ['a', 'b'], Rows: [{ Rank: 1 }], Empty: null },
    properties: [{ element: 'Logo', property: 'Source', value: { a: 1 } }],
    calls: [{ element: null, method: 'Start', values: [10, 'x'] }],
  });
  assert.equal(insert.name, 'Score');
  assert.equal(insert.set, 'Score.html');
  assert.deepEqual(insert.nodes.map((n) => [n.node, n.property, n.value]), [
    ['', 'Title', 'T'], ['', 'Team.Name', 'N'], ['', 'Names[0]', 'a'], ['', 'Names[1]', 'b'], ['', 'Rows[0].Rank', '1'], ['', 'Empty', ''],
    ['Logo', 'Source', '{"a":1}'], ['', 'Start()', '10|x'],
  ]);
});

test('node clipboard in the older form, and fetched paths', () => {
  const nodes = [P.newNode({ node: 'A', property: 'Text', value: 'v', description: 'd' })];
  const text = P.nodesToClipboard(nodes);
  assert.deepEqual(JSON.parse(text), [{ Description: 'd', Node: 'A', Property: 'Text', Value: 'v', IsVisible: true }]);
  assert.deepEqual(P.nodesFromClipboard(text), nodes);
  assert.equal(P.nodesFromClipboard('not json'), null);
  assert.equal(P.nodesFromClipboard('{"Node":"A"}'), null);
  const insert = P.newInsert({ nodes: [P.newNode({ property: 'Rows[0].Name' }), P.newNode({ property: 'Title' })] });
  assert.deepEqual(P.missingPaths(['Title', 'Rows[].Name', 'Rows[].Rank', 'Team.Name', 'Team.Name'], insert), ['Rows[].Rank', 'Team.Name']);
});
