// The timeline under the canvas.
export function initTimeline(container) { void container; }
export const timelineKind = () => 'in';
export const animatedIds = () => new Set();
