// The clients section of the Scene tab.
export function clientsSection(section, doc) { void section; void doc; }
