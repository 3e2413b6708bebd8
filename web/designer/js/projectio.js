// Files in and out of the Project list: components as .lucomponent.json, the
// whole layout folder as a zip.
import { state, status } from './state.js';
import { api } from './api.js';
import { askYes } from './dialog.js';
import { importComponentsData } from './transfer.js';
import { exportProject, importProject } from './package.js';

// Set while the page reloads itself after an import: nothing is asked then.
export const leaving = { now: false };

// A file the user picks; null when the picker is closed without one.
function pickFile(accept) {
  return new Promise((resolve) => {
    const input = document.createElement('input');
    input.type = 'file';
    input.accept = accept;
    input.addEventListener('change', () => resolve(input.files[0] || null), { once: true });
    input.addEventListener('cancel', () => resolve(null), { once: true });
    input.click();
  });
}

export async function importComponents() {
  const file = await pickFile('.json,application/json');
  if (!file) return [];
  let data = null;
  try { data = JSON.parse(await file.text()); } catch { /* has no components, said below */ }
  return importComponentsData(data, file.name);
}

export function exportProjectZip() {
  return exportProject({
    files: state.files,
    fetchFile: (path) => fetch(api.fileUrl(path), { cache: 'no-store' }),
    projectName: state.project?.name,
    status,
  });
}

export async function importProjectZip() {
  const file = await pickFile('.zip,application/zip');
  if (!file) return null;
  return importProject(file, {
    folder: state.folder,
    existing: state.files,
    confirm: (question) => askYes(question),
    write: (path, bytes) => api.write(path, new Blob([bytes])),
    status,
    reload: () => { leaving.now = true; location.reload(); },
  }).catch((e) => { status(e.message, 'error'); return null; });
}
