// The Keyframes section of Properties.
export function keyframesSection(node) { void node; return null; }
