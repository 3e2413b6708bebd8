// The starter scenes of "New scene", drawn with the shared stylesheet's
// resources and fallbacks.
import { newId } from './project.js';

const PANEL = 'var(--panel, rgba(10, 18, 36, 0.92))';
const ACCENT = 'var(--accent, #00c2ff)';
const INK = 'var(--ink, #0a1224)';
const TEXT = 'var(--text, #ffffff)';
const MUTED = 'var(--muted, rgba(255, 255, 255, 0.66))';

const text = (t) => ({ id: newId(), text: t });
function el(tag, name, style = {}, attrs = {}, children = []) {
  const n = { id: newId(), tag, classes: [], style, attrs, children };
  if (name) n.name = name;
  return n;
}
const abs = (style) => ({ position: 'absolute', ...style });

function lowerThird() {
  return [el('div', 'LowerThird', abs({ left: '120px', bottom: '120px', display: 'flex', 'flex-direction': 'column', 'align-items': 'flex-start' }), {}, [
    el('div', 'NameBar', { display: 'flex', 'align-items': 'center', gap: '16px', background: PANEL, color: TEXT, 'font-size': '60px', padding: '12px 32px 12px 0', 'max-width': '900px' },
      { 'data-in': 'wipe-right', 'data-out': 'fade' }, [
        el('div', 'Accent', { width: '10px', 'align-self': 'stretch', background: ACCENT }),
        el('span', 'Firstname', { 'font-weight': '300' }, { 'data-bind': 'Firstname', 'data-fit': '' }, [text('Anna')]),
        el('span', 'Lastname', { 'font-weight': '700', 'text-transform': 'uppercase' }, { 'data-bind': 'Lastname', 'data-fit': '' }, [text('Example')]),
      ]),
    el('div', 'Title', { background: ACCENT, color: INK, 'font-size': '30px', 'font-weight': '600', padding: '6px 32px', '--in-delay': '0.2s' },
      { 'data-bind': 'Title', 'data-show': 'Title', 'data-in': 'slide-up', 'data-out': 'fade' }, [text('World champion')]),
  ])];
}

function scoreBug() {
  const side = (who, path) => [
    el('span', `${who}Name`, { padding: '0 16px', 'font-weight': '600' }, { 'data-bind': `${path}.Name` }, [text(who === 'Home' ? 'HOM' : 'AWY')]),
    el('span', `${who}Score`, { padding: '0 16px', background: ACCENT, color: INK, 'font-weight': '700', 'min-width': '56px', 'text-align': 'center' },
      { 'data-bind': `${path}.Score`, 'data-on-score': 'pulse' }, [text(who === 'Home' ? '2' : '1')]),
  ];
  return [el('div', 'ScoreBug', abs({ left: '60px', top: '50px', height: '56px', display: 'flex', 'align-items': 'center', background: PANEL, color: TEXT, 'font-size': '32px', 'line-height': '56px' }),
    { 'data-in': 'slide-down', 'data-out': 'fade' }, [
      ...side('Home', 'Home'), ...side('Away', 'Away'),
      el('span', 'Period', { padding: '0 16px', color: MUTED }, { 'data-bind': 'Period' }, [text('2nd')]),
      el('lu-stopwatch', 'GameClock', { padding: '0 16px' }, { format: 'mM:SS' }),
    ])];
}

function results() {
  const row = el('div', null, { display: 'grid', 'grid-template-columns': '80px 1fr 200px 160px', 'align-items': 'center', height: '72px', 'font-size': '36px', 'border-bottom': '1px solid rgba(255, 255, 255, 0.12)' }, {}, [
    el('span', 'Rank', { 'font-weight': '700', color: ACCENT }, { 'data-bind': 'Rank' }),
    el('span', 'Name', {}, { 'data-bind': 'Name', 'data-fit': '' }),
    el('span', 'Time', { 'text-align': 'right' }, { 'data-bind': 'Time', 'data-format': 'time:mm:ss.ff' }),
    el('span', 'Diff', { 'text-align': 'right', color: MUTED }, { 'data-bind': 'Diff', 'data-format': '+0.00;-0.00;', 'data-empty': '', 'data-class-behind': 'Diff > 0' }),
  ]);
  return [el('div', 'Results', abs({ left: '360px', top: '150px', width: '1200px', background: PANEL, color: TEXT, padding: '32px 48px' }),
    { 'data-in': 'slide-up', 'data-out': 'fade' }, [
      el('div', 'Title', { 'font-size': '56px', 'font-weight': '700', 'text-transform': 'uppercase' }, { 'data-bind': 'Title' }, [text('Results')]),
      el('div', 'Subtitle', { 'font-size': '32px', color: MUTED, 'margin-bottom': '16px' }, { 'data-bind': 'Subtitle', 'data-show': 'Subtitle' }, [text('Final')]),
      el('lu-items', 'Rows', { display: 'block', height: '640px' },
        { items: 'Rows', 'items-visible': '8', 'change-interval': '8', 'per-item-delay': '0.05' }, [el('template', null, {}, {}, [row])]),
    ])];
}

function countdown() {
  return [el('div', 'Countdown', abs({ left: '660px', top: '380px', width: '600px', background: PANEL, color: TEXT, 'text-align': 'center', padding: '32px' }),
    { 'data-in': 'scale', 'data-out': 'fade' }, [
      el('div', 'Label', { 'font-size': '40px', color: MUTED }, { 'data-bind': 'Label' }, [text('Start in')]),
      el('lu-targettime', 'Time', { display: 'block', 'font-size': '140px', 'font-weight': '700' }, { target: '+00:05:00', format: 'mM:SS', 'data-set-targettime': 'Target' }),
    ])];
}

function title() {
  return [
    el('div', 'Title', abs({ left: '0', right: '0', top: '400px', 'text-align': 'center', 'font-size': '120px', 'font-weight': '700', 'text-transform': 'uppercase', color: TEXT }),
      { 'data-bind': 'Title', 'data-fit': '', 'data-in': 'slide-up', 'data-out': 'fade' }, [text('Grand Final')]),
    el('div', 'Subtitle', abs({ left: '0', right: '0', top: '560px', 'text-align': 'center', 'font-size': '40px', color: ACCENT, '--in-delay': '0.3s' }),
      { 'data-bind': 'Subtitle', 'data-show': 'Subtitle', 'data-in': 'fade', 'data-out': 'fade' }, [text('Live')]),
  ];
}

const NAMES = ['Anna', 'Lukas', 'Sofia', 'Jonas', 'Emma', 'Noah'];
const resultRows = () => NAMES.map((n, i) => ({
  Rank: i + 1, Name: `${n} Example`, Time: Math.round((83.41 + i * 0.58) * 100) / 100, Diff: i ? Math.round(i * 0.58 * 100) / 100 : null,
}));

export const TEMPLATES = [
  { id: 'empty', label: 'Empty', hint: 'Nothing yet: start from the frame', make: () => [], css: '', sample: () => ({}) },
  { id: 'lower-third', label: 'Lower third', hint: 'A name bar and a title below it', make: lowerThird, css: '', sample: () => ({ Firstname: 'Anna', Lastname: 'Example', Title: 'World champion' }) },
  { id: 'score-bug', label: 'Score bug', hint: 'Teams, scores, period and game clock', make: scoreBug, css: '', sample: () => ({ Home: { Name: 'HOM', Score: 2 }, Away: { Name: 'AWY', Score: 1 }, Period: '2nd' }) },
  { id: 'results', label: 'Results list', hint: 'A title and rows of rank, name, time and difference', make: results, css: '.behind { color: #ff5d5d !important; }', sample: () => ({ Title: 'Results', Subtitle: 'Final', Rows: resultRows() }) },
  { id: 'countdown', label: 'Countdown', hint: 'A label and a clock counting down to a time', make: countdown, css: '', sample: () => ({ Label: 'Start in', Target: '+00:05:00' }) },
  { id: 'title', label: 'Full-screen title', hint: 'A large title and a subtitle', make: title, css: '', sample: () => ({ Title: 'Grand Final', Subtitle: 'Live' }) },
];

// The template as newSceneFrom takes it: fresh nodes each time.
export function templateScene(id) {
  const t = TEMPLATES.find((x) => x.id === id);
  if (!t) return null;
  return { id: t.id, label: t.label, body: t.make(), css: t.css, sample: { local: t.sample() } };
}
