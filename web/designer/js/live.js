// Live data of the channel's layout.
export function setLive(on, layout) { void on; void layout; }
export const liveData = () => null;
