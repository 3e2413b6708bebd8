// The data sources section of the Data tab.
export function renderSources(container, section) { void container; void section; }
