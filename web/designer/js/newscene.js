// "New scene": the cards of the starter scenes and the picture builder, then
// the name question of the new scene.
import { h } from './dom.js';
import { TEMPLATES, templateScene } from './templates.js';
import * as documents from './documents.js';
import { createFromPicture } from './ai.js';

export const FROM_PICTURE = 'ai';
let current = null;

// Which card the user picks: a starter's id, FROM_PICTURE or null.
function pickStarter() {
  current?.cancel();
  return new Promise((resolve) => {
    const card = (id, label, hint) => h('button', {
      class: `dz-newscene-card${id === FROM_PICTURE ? ' dz-newscene-ai' : ''}`, 'data-template': id, type: 'button',
      onclick: () => finish(id),
    }, h('strong', {}, label), h('span', {}, hint));
    const cards = [
      ...TEMPLATES.map((t) => card(t.id, t.label, t.hint)),
      card(FROM_PICTURE, '✦ From a picture or description', 'Claude makes the elements from a picture, a sketch or a few words'),
    ];
    const cancel = h('button', { class: 'dz-ask-cancel', type: 'button', onclick: () => finish(null) }, 'Cancel');
    const d = h('dialog', { class: 'dz-ask dz-newscene' },
      h('h3', { class: 'dz-ask-title' }, 'New scene'),
      h('p', { class: 'dz-hint' }, 'Start from one of these; everything in it can be changed afterwards.'),
      h('div', { class: 'dz-newscene-cards' }, cards),
      h('div', { class: 'dz-ask-buttons' }, cancel));
    function finish(answer) {
      if (current?.dialog !== d) return;
      current = null;
      d.close();
      d.remove();
      resolve(answer);
    }
    current = { dialog: d, cancel: () => finish(null) };
    d.addEventListener('cancel', (e) => { e.preventDefault(); finish(null); });
    document.body.append(d);
    d.showModal();
    cards[0].focus();
  });
}

// The new scene's name, or null when nothing was made.
export async function newSceneDialog() {
  const id = await pickStarter();
  if (id === null) return null;
  if (id === FROM_PICTURE) return createFromPicture({ newScene: true });
  return documents.newSceneFrom(templateScene(id));
}
