// What the canvas's modules share: its frames, zoom, loading and playing state.
// Screen px a pointer goes before a press becomes a drag.
export const DRAG_START_PX = 3;

export const view = {
  viewport: null, stage: null, frame: null, overlay: null, guides: null,
  zoom: 'fit', scale: 1, timer: null, loading: false, pending: null, loaded: false,
  playing: null, hold: null, last: { kind: null, backward: false }, loopTimer: null, dropHandler: null,
};

export const hasFrame = () => view.loaded && !!view.frame?.contentDocument;
export const frameWindow = () => (hasFrame() ? view.frame.contentWindow : null);
