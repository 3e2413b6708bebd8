// Broadcast rules of the Problems check: composite-safe colours, contrast,
// text size for the frame.

// [r, g, b] of 0..255 → null when composite-safe, else the peak in IRE.
export function compositeExcess([r, g, b]) {
  const R = r / 255;
  const G = g / 255;
  const B = b / 255;
  const Y = 0.299 * R + 0.587 * G + 0.114 * B;
  const U = 0.492 * (B - Y);
  const V = 0.877 * (R - Y);
  const C = Math.sqrt(U * U + V * V);
  if (Y + C > 1.2) return Math.round((Y + C) * 100);
  if (Y - C < -0.2) return Math.round((Y - C) * 100);
  return null;
}

const channel = (v) => {
  const c = v / 255;
  return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
};
const luminance = ([r, g, b]) => 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);

// The contrast ratio of two colours.
export function contrast(a, b) {
  const la = luminance(a) + 0.05;
  const lb = luminance(b) + 0.05;
  return Math.max(la, lb) / Math.min(la, lb);
}

// The smallest text that reads on air for a frame height.
export const minTextPx = (frameHeight) => Math.ceil(frameHeight / 60);
export function smallText(label, size, frameHeight) {
  const min = minTextPx(frameHeight);
  return size < min ? `${label}: text of ${Math.round(size)} px is small for ${frameHeight} lines (at least ${min} px reads on air)` : null;
}
