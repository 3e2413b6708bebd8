// XAML value conversions, brushes, geometries, easings, markup extensions and
// StringFormat, checked in the page against the edge cases and the .NET tables.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { setup } from './harness.mjs';

const table = (name) => JSON.parse(fs.readFileSync(new URL(`./fixtures/${name}`, import.meta.url), 'utf8'));

let env, page;
before(async () => {
  env = await setup();
  page = await env.open('/fixtures/blank.html');
  await page.addScriptTag({ url: '/lumora/xaml/values.js' });
});
after(async () => env?.teardown());

// Runs fn(values, ...args) in the page.
const inPage = (fn, ...args) => page.evaluate(([src, a]) => {
  const f = new Function('V', 'args', `return (${src})(V, ...args);`);
  return f(window.xamlNS.values, a);
}, [fn.toString(), args]);

test('numbers, units, lengths and times', async () => {
  const r = await inPage((V) => ({
    pt: V.num('12pt'), inch: V.num('1in'), cm: V.num('2.54cm'), px: V.num(' 7px '), auto: V.num('Auto', -1), nan: V.num('NaN', -1),
    inf: V.num('Infinity'), ninf: V.num('-Infinity'), bad: V.num('12em', -2), bool: V.num(true),
    t4: V.thickness('1,2,3,4'), t2: V.thickness('5 6'), t3: V.thickness('1,2,3'), cr: V.cornerRadius('1,2,3,4'),
    star: V.gridLength('2*'), star1: V.gridLength('*'), auto2: V.gridLength('Auto'), pixel: V.gridLength('40'),
    days: V.timeSpan('2'), secs: V.timeSpan('0:0:1.5'), full: V.timeSpan('-1.02:03:04.5'), junk: V.timeSpan('soon'),
    dur: [V.duration(''), V.duration('Forever'), V.duration('0:0:2')],
    rep: [V.repeatBehavior(''), V.repeatBehavior('3x'), V.repeatBehavior('Forever').count === Infinity, V.repeatBehavior('0:0:4')],
    key: [V.keyTime('50%'), V.keyTime('Uniform'), V.keyTime('0:0:1')],
    rect: V.rect('Empty'),
  }));
  assert.equal(r.pt, 16);
  assert.equal(r.inch, 96);
  assert.ok(Math.abs(r.cm - 96) < 1e-9);
  assert.equal(r.px, 7);
  assert.deepEqual([r.auto, r.nan, r.bad, r.bool], [-1, -1, -2, 1]);
  assert.deepEqual(r.t4, { l: 1, t: 2, r: 3, b: 4 });
  assert.deepEqual(r.t2, { l: 5, t: 6, r: 5, b: 6 });
  assert.deepEqual(r.t3, { l: 0, t: 0, r: 0, b: 0 });
  assert.deepEqual(r.cr, { tl: 1, tr: 2, br: 3, bl: 4 });
  assert.deepEqual([r.star, r.star1, r.auto2.unit, r.pixel], [{ unit: 'star', value: 2 }, { unit: 'star', value: 1 }, 'auto', { unit: 'pixel', value: 40 }]);
  assert.equal(r.days, 2 * 86400);
  assert.equal(r.secs, 1.5);
  assert.equal(r.full, -(86400 + 2 * 3600 + 3 * 60 + 4.5));
  assert.equal(r.junk, 0);
  assert.deepEqual(r.dur, ['automatic', 'forever', 2]);
  assert.deepEqual(r.rep, [{ count: 1 }, { count: 3 }, true, { duration: 4 }]);
  assert.deepEqual(r.key, [{ percent: 0.5 }, { uniform: true }, { time: 1 }]);
  assert.deepEqual(r.rect, { x: 0, y: 0, w: 0, h: 0 });
});

test('infinite lengths stay infinite', async () => {
  assert.deepEqual(await inPage((V) => [V.num('Infinity') === Infinity, V.num('-Infinity') === -Infinity]), [true, true]);
});

test('colours: hex forms, scRGB, names and CSS', async () => {
  const r = await inPage((V) => ({
    green: V.colour('#8000FF00'), red3: V.colour('#F00'), red4: V.colour('#8F00'), sc: V.colour('sc#1,1,0,0'), sc3: V.colour('sc# 0.5, 0.5, 0.5'),
    transparent: V.colour('transparent'), named: V.colour('CornflowerBlue'), unknown: V.colour('NoSuchColour'), bad: V.colour('#12345'),
    css: V.colourCss(V.colour('#8000FF00'), 0.5), none: V.colourCss(null),
  }));
  assert.deepEqual(r.green, { r: 0, g: 255, b: 0, a: 128 / 255 });
  assert.deepEqual(r.red3, { r: 255, g: 0, b: 0, a: 1 });
  assert.deepEqual(r.red4, { r: 255, g: 0, b: 0, a: 136 / 255 });
  assert.deepEqual(r.sc, { r: 255, g: 0, b: 0, a: 1 });
  assert.deepEqual(r.sc3, { r: 188, g: 188, b: 188, a: 1 });
  assert.deepEqual(r.transparent, { r: 255, g: 255, b: 255, a: 0 });
  assert.deepEqual(r.named, { r: 100, g: 149, b: 237, a: 1 });
  assert.equal(r.unknown, null);
  assert.equal(r.bad, null);
  assert.equal(r.css, 'rgba(0, 255, 0, 0.251)');
  assert.equal(r.none, 'transparent');
});

test('brushes as CSS: relative gradients follow the box, image brushes their stretch', async () => {
  const r = await inPage((V) => {
    const stops = [{ type: 'GradientStop', props: { Color: 'Red', Offset: '0' } }, { type: 'GradientStop', props: { Color: 'Blue', Offset: '1' } }];
    const lin = (s, e, extra = {}) => ({ type: 'LinearGradientBrush', props: { StartPoint: s, EndPoint: e, GradientStops: stops, ...extra } });
    return {
      across: V.brushCss(lin('0,0', '1,0'), 200, 100).image,
      half: V.brushCss(lin('0,0', '0.5,0'), 200, 100).image,
      corner: V.brushCss(lin('0,0', '1,1'), 200, 100).image,
      absolute: V.brushCss(lin('0,0', '0,50', { MappingMode: 'Absolute' }), 200, 100).image,
      moved: V.brushCss(lin('0,0', '1,0', { RelativeTransform: { type: 'TranslateTransform', props: { X: '0.25' } } }), 200, 100).image,
      single: V.brushCss({ type: 'LinearGradientBrush', props: { GradientStops: [stops[0]] } }, 10, 10).image,
      empty: V.brushCss({ type: 'LinearGradientBrush', props: {} }, 10, 10).image,
      radial: V.brushCss({ type: 'RadialGradientBrush', props: { GradientStops: stops } }, 200, 100).image,
      solid: V.brushCss({ type: 'SolidColorBrush', props: { Color: '#FF0000', Opacity: '0.5' } }, 1, 1),
      text: V.brushCss('Lime', 1, 1),
      image: V.brushCss({ type: 'ImageBrush', props: { ImageSource: 'pics\\bg.png', Stretch: 'UniformToFill', AlignmentX: 'Left' } }, 1, 1, { base: 'http://h/l/x.xaml' }),
      script: V.brushCss({ type: 'ImageBrush', props: { ImageSource: ' JavaScript:alert(1)' } }, 1, 1).image,
      other: V.brushCss({ type: 'DrawingBrush', props: {} }, 1, 1),
    };
  });
  assert.equal(r.across, 'linear-gradient(90deg, rgba(255, 0, 0, 1) 0%, rgba(0, 0, 255, 1) 100%)');
  assert.equal(r.half, 'linear-gradient(90deg, rgba(255, 0, 0, 1) 0%, rgba(0, 0, 255, 1) 50%)');
  // Corner to corner on a wide box: the stripes slant with the box, the ends stay on the corners.
  assert.equal(r.corner, 'linear-gradient(153.4349deg, rgba(255, 0, 0, 1) 0%, rgba(0, 0, 255, 1) 100%)');
  assert.equal(r.absolute, 'linear-gradient(180deg, rgba(255, 0, 0, 1) 0%, rgba(0, 0, 255, 1) 50%)');
  assert.equal(r.moved, 'linear-gradient(90deg, rgba(255, 0, 0, 1) 25%, rgba(0, 0, 255, 1) 125%)');
  assert.match(r.single, /rgba\(255, 0, 0, 1\) 0%, rgba\(255, 0, 0, 1\) 100%/);
  assert.match(r.empty, /transparent 0%, transparent 100%/);
  assert.equal(r.radial, 'radial-gradient(100px 50px at 100px 50px, rgba(255, 0, 0, 1) 0%, rgba(0, 0, 255, 1) 100%)');
  assert.deepEqual(r.solid, { color: 'rgba(255, 0, 0, 0.5)', solid: true });
  assert.deepEqual(r.text, { color: 'rgba(0, 255, 0, 1)', solid: true });
  assert.deepEqual(r.image, { image: 'url("http://h/l/pics/bg.png")', size: 'cover', position: '0% 50%', opacity: 1 });
  assert.equal(r.script, 'none');
  assert.equal(r.other, null);
});

test('geometries as SVG path data', async () => {
  const r = await inPage((V) => ({
    markup: V.geometry('F1 M 0,0 L 10,10 Z'),
    plain: V.geometry('M0,0L5,5'),
    rect: V.geometry({ type: 'RectangleGeometry', props: { Rect: '0,0,10,20' } }).d,
    round: V.geometry({ type: 'RectangleGeometry', props: { Rect: '0,0,10,20', RadiusX: '8', RadiusY: '2' } }).d,
    ellipse: V.geometry({ type: 'EllipseGeometry', props: { Center: '5,5', RadiusX: '5', RadiusY: '3' } }).d,
    figures: V.geometry({ type: 'PathGeometry', props: { Figures: [{ type: 'PathFigure', props: { StartPoint: '0,0', IsClosed: 'True', Segments: [
      { type: 'LineSegment', props: { Point: '10,0' } },
      { type: 'ArcSegment', props: { Point: '10,10', Size: '5,5', SweepDirection: 'Clockwise', IsLargeArc: 'False' } },
      { type: 'PolyLineSegment', props: { Points: '5,10 0,5' } }] } }] } }),
    group: V.geometry({ type: 'GeometryGroup', props: { Children: [{ type: 'LineGeometry', props: { StartPoint: '0,0', EndPoint: '1,1' } }, 'M 2 2 L 3 3'] } }).d,
  }));
  assert.deepEqual(r.markup, { d: 'M 0 0 L 10 10 Z', fillRule: 'nonzero' });
  assert.deepEqual(r.plain, { d: 'M 0 0 L 5 5', fillRule: 'evenodd' });
  assert.equal(r.rect, 'M 0 0 L 10 0 L 10 20 L 0 20 Z');
  assert.match(r.round, /^M 5 0 L 5 0 A 5 2 0 0 1 10 2 /, 'radii at most half the side');
  assert.equal(r.ellipse, 'M 0 5 A 5 3 0 1 0 10 5 A 5 3 0 1 0 0 5 Z');
  assert.deepEqual(r.figures, { d: 'M 0 0 L 10 0 A 5 5 0 0 1 10 10 L 5 10 0 5 Z', fillRule: 'evenodd' });
  assert.equal(r.group, 'M 0 0 L 1 1 M 2 2 L 3 3');
});

test('easings start at 0 and end at 1, in every mode', async () => {
  const r = await inPage((V) => {
    const types = ['QuadraticEase', 'CubicEase', 'QuarticEase', 'QuinticEase', 'PowerEase', 'SineEase', 'CircleEase', 'ExponentialEase',
      'BackEase', 'ElasticEase', 'BounceEase'];
    const out = {};
    for (const t of types) for (const m of ['EaseIn', 'EaseOut', 'EaseInOut']) {
      const f = V.easing({ type: t, props: { EasingMode: m } });
      out[`${t} ${m}`] = [f(0), f(1)].map((x) => Math.round(x * 1e6) / 1e6);
    }
    return {
      ends: out,
      cubic: V.easing({ type: 'CubicEase', props: { EasingMode: 'EaseInOut' } })(0.25),
      outDefault: V.easing({ type: 'QuadraticEase', props: {} })(0.5),
      power: V.easing({ type: 'PowerEase', props: { Power: '3', EasingMode: 'EaseIn' } })(0.5),
      expoZero: V.easing({ type: 'ExponentialEase', props: { Exponent: '0', EasingMode: 'EaseIn' } })(0.3),
      back: V.easing({ type: 'BackEase', props: { EasingMode: 'EaseIn' } })(0.5),
      unknown: V.easing({ type: 'NoEase', props: {} }),
      linear: V.keySpline('0,0 1,1')(0.3),
      sym: V.keySpline('0.5,0 0.5,1')(0.5),
      steep: V.keySpline('0,1 0,1')(0.1),
      short: V.keySpline('0.5,0.5'),
    };
  });
  for (const [k, v] of Object.entries(r.ends)) assert.deepEqual(v, [0, 1], k);
  assert.equal(r.cubic, 0.0625);
  assert.equal(r.outDefault, 0.75);
  assert.equal(r.power, 0.125);
  assert.ok(Math.abs(r.expoZero - 0.3) < 1e-12);
  assert.ok(Math.abs(r.back - (0.125 - 0.5)) < 1e-12);
  assert.equal(r.unknown, null);
  assert.ok(Math.abs(r.linear - 0.3) < 1e-6);
  assert.ok(Math.abs(r.sym - 0.5) < 1e-6);
  assert.ok(r.steep > 0.5);
  assert.equal(r.short, null);
});

test('markup extensions: nesting, quoting, escaped braces and errors', async () => {
  const r = await inPage((V) => {
    const p = (t) => { try { return V.parseExtension(t); } catch (e) { return 'error: ' + e.message; } };
    return [
      p("{Binding Name, StringFormat='{}{0:0.00} s'}"),
      p('{Binding Path=Score, StringFormat={}{0:N1} pts, FallbackValue=-}'),
      p('{x:StaticResource ResourceKey=Accent}'),
      p('{Binding RelativeSource={RelativeSource AncestorType={x:Type Grid}}, Path=ActualWidth}'),
      p('{Binding Text\\,More}'),
      p('{Binding Name'),
      p('{ }'),
      p('{StaticResourceExtension Brush}'),
      V.isExtension('{}{0:0.00}'),
    ];
  });
  assert.deepEqual(r[0], { ext: 'Binding', positional: ['Name'], named: { StringFormat: '{}{0:0.00} s' } });
  assert.deepEqual(r[1], { ext: 'Binding', positional: [], named: { Path: 'Score', StringFormat: '{}{0:N1} pts', FallbackValue: '-' } });
  assert.deepEqual(r[2], { ext: 'StaticResource', positional: [], named: { ResourceKey: 'Accent' } });
  assert.deepEqual(r[3], { ext: 'Binding', positional: [], named: {
    RelativeSource: { ext: 'RelativeSource', positional: [], named: { AncestorType: { ext: 'Type', positional: ['Grid'], named: {} } } },
    Path: 'ActualWidth' } });
  assert.deepEqual(r[4], { ext: 'Binding', positional: ['Text,More'], named: {} });
  assert.equal(r[5], 'error: unterminated markup extension {Binding Name');
  assert.equal(r[6], 'error: invalid markup extension { }');
  assert.equal(r[7].ext, 'StaticResource');
  assert.equal(r[8], false);
});

test('StringFormat edge cases and the older products\' fixed patterns', async () => {
  const r = await inPage((V) => {
    const d = new Date(2026, 2, 1, 14, 5, 9, 45);
    return [
      V.format(1234.5, 'N0'), V.format(0.125, 'P1'), V.formatTimeSpan(83, 'mm\\:ss'), V.format(3, 'Lap {0}'), V.format(1.5, '{}{0:0.00} s'),
      V.format(d, 'd'), V.format(d, 'D'), V.format(d, 't'), V.format(d, 'T'), V.format(d, 'g'), V.format(d, 'G'), V.format(d, ''),
      V.format('2026-03-01T14:05:09', '{0:HH:mm}'), V.format('0:01:23', 'mm\\:ss'), V.format('12,5', 'N1'), V.format(' 7 ', '000'),
      V.formatTimeSpan(83, 'g'), V.formatTimeSpan(83.25, ''), V.format('word', 'N2'), V.format(NaN, 'N2'),
      V.format(-1234.5, 'C'), V.format(new Date('x'), 'd'), V.format(['a'], 'Lap {0}'), V.format(['a', 'b'], '{1}-{0}'),
      V.valueText(null), V.valueText(true), V.valueText([1]), V.valueText({ a: 1 }), V.valueText(2.5),
    ];
  });
  assert.deepEqual(r, [
    '1,235', '12.5 %', '01:23', 'Lap 3', '1.50 s',
    '03/01/2026', 'Sunday, 01 March 2026', '14:05', '14:05:09', '03/01/2026 14:05', '03/01/2026 14:05:09', '03/01/2026 14:05:09',
    '14:05', '01:23', '12,5', '007',
    '00:01:23', '00:01:23.2500000', 'word', '',
    '-\u20ac1,234.50', '', 'Lap a', 'b-a',
    '', 'True', '(Collection)', '{"a":1}', '2.5',
  ]);
});

test('.NET custom numeric formats', async () => {
  const rows = table('number-format.json');
  const got = await page.evaluate((rs) => rs.map(([v, f]) => window.xamlNS.values.formatNumber(v, f)), rows);
  const wrong = rows.filter((row, i) => got[i] !== row[2]).map((row, i) => `${row[0]} ${row[1]}: ${got[rows.indexOf(row)]} != ${row[2]}`);
  assert.deepEqual(wrong, []);
});

test('.NET standard numeric, date, TimeSpan and composite formats', async () => {
  const rows = table('xaml/string-format.json');
  const got = await page.evaluate((rs) => rs.map(([kind, v, f]) => {
    const V = window.xamlNS.values;
    if (kind === 'date') return V.format(new Date(v), f);
    if (kind === 'timespan') return V.formatTimeSpan(v, f);
    if (kind === 'composite') return V.format(v, f);
    return V.formatNumber(v, f);
  }), rows);
  const wrong = [];
  rows.forEach((row, i) => { if (got[i] !== row[3]) wrong.push(`${row[0]} ${row[1]} ${row[2]}: ${got[i]} != ${row[3]}`); });
  assert.deepEqual(wrong, []);
});

test('script addresses are refused in any case, with blanks and control characters', async () => {
  const r = await inPage((V) => ['javascript:x', ' JaVaScRiPt:x', 'java\tscript:x', 'java\u0000script:x', 'vbscript:x', '\u0001vbscript:x',
    'javascripts:x', 'pics/javascript:x.png'].map((u) => [V.scriptUrl(u), V.resolveUrl(u, 'http://h/l/x.xaml')]));
  assert.deepEqual(r.map((x) => x[0]), [true, true, true, true, true, true, false, false]);
  assert.deepEqual(r.slice(0, 6).map((x) => x[1]), ['', '', '', '', '', '']);
});

test('URLs: pack URIs, assembly parts, other computers\' paths and encoding', async () => {
  const r = await inPage((V) => ['pack://application:,,,/Images/a b.png', 'pack://siteoforigin:,,,logo.png', '/My.Assembly;component/img/x.png',
    'C:\\Users\\me\\Pictures\\logo.png', '\\\\server\\share\\logo.png', 'https://e/x.png', 'data:image/png;base64,AA', '"sub/x#1.png"']
    .map((u) => V.resolveUrl(u, 'http://h/lumora/main/layouts/dir/L.xaml')));
  assert.deepEqual(r, [
    'http://h/lumora/main/layouts/dir/Images/a%20b.png', 'http://h/lumora/main/layouts/dir/logo.png', 'http://h/lumora/main/layouts/dir/img/x.png',
    'http://h/lumora/main/layouts/dir/logo.png', 'http://h/lumora/main/layouts/dir/logo.png', 'https://e/x.png', 'data:image/png;base64,AA',
    'http://h/lumora/main/layouts/dir/sub/x%231.png',
  ]);
});
