// Small line icons drawn as SVG, for signs the system's fonts have no glyph
// for (a stop square, two joined squares, a padlock).
const NS = 'http://www.w3.org/2000/svg';
const SHAPES = {
  stop: '<rect x="3.5" y="3.5" width="9" height="9" rx="1" fill="currentColor"/>',
  copy: '<rect x="5.5" y="5.5" width="8" height="8" rx="1"/><path d="M10.5 5.5V3.5a1 1 0 0 0-1-1h-6a1 1 0 0 0-1 1v6a1 1 0 0 0 1 1h2"/>',
  lock: '<rect x="3" y="7.5" width="10" height="6.5" rx="1.2"/><path d="M5.2 7.5V5.4a2.8 2.8 0 0 1 5.6 0v2.1"/>',
  unlock: '<rect x="3" y="7.5" width="10" height="6.5" rx="1.2"/><path d="M5.2 7.5V5.4a2.8 2.8 0 0 1 5.5-.7"/>',
};

export function icon(name) {
  const svg = document.createElementNS(NS, 'svg');
  for (const [k, v] of Object.entries({
    viewBox: '0 0 16 16', width: '14', height: '14', fill: 'none', stroke: 'currentColor', 'stroke-width': '1.4',
    'stroke-linecap': 'round', 'stroke-linejoin': 'round', 'aria-hidden': 'true', class: `dz-icon dz-icon-${name}`,
  })) svg.setAttribute(k, v);
  svg.innerHTML = SHAPES[name] || '';
  return svg;
}
