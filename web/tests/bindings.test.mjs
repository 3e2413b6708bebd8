// Data bindings of the layout script on a fixture layout.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './harness.mjs';

let env, page;
before(async () => {
  env = await setup();
  page = await env.open('/fixtures/bindings.html');
});
after(async () => env?.teardown());

const LOCAL = {
  Lastname: 'X', Zero: 0, Off: false, Points: 12.345, Blank: '', Nothing: null,
  Team: { Name: 'Lions', Coach: { Name: 'Kim' } }, Rows: [{ Name: 'a' }, { Name: 'b' }],
  Diff: '-1,5', Status: 'DNF', Visible: true, Rank: 3, Limit: '10', Nation: 'NOR', IsLeader: true,
  PortraitName: 'Martin', PortraitFile: 'Martin.jpg', WinPath: 'pics\\team\\a.png',
  Picture: 'p.png', Target: '12:00:00', Color: ' #ff0000 ', Logo: 'logo.png',
};

async function attach(local, globals = {}, sources = {}) {
  await page.evaluate(([l, g, s]) => {
    window.tessel._attach({ mediaUrl: (v) => '/media/' + v }, { local: l, globals: g, sources: s });
  }, [local, globals, sources]);
}

const snapshot = () => page.evaluate(() => {
  const $ = (id) => document.getElementById(id);
  const text = (id) => $(id).textContent;
  const shown = (id) => getComputedStyle($(id)).display !== 'none';
  const src = (id) => $(id).getAttribute('src');
  return {
    last: text('last'), zero: text('zero'), falsetext: text('falsetext'), showfalse: shown('showfalse'),
    fmt: text('fmt'), empty: text('empty'), emptytext: text('emptytext'), nulltext: text('nulltext'),
    object: text('object'), rowpath: text('rowpath'), gpath: text('gpath'), spath: text('spath'),
    teamname: text('teamname'), coach: text('coach'), ctxmissing: text('ctxmissing'), ctxlocal: text('ctxlocal'),
    ctxglobal: text('ctxglobal'), ctxback: text('ctxback'),
    diffshow: shown('diffshow'), diffhide: shown('diffhide'), nodiff: shown('nodiff'), nodiffdefault: shown('nodiffdefault'),
    dnf: shown('dnf'), notfinished: shown('notfinished'), flexbox: getComputedStyle($('flexbox')).display,
    cssflex: getComputedStyle($('cssflex')).display, cmpnum: shown('cmpnum'), cmptext: shown('cmptext'),
    cmpbool: shown('cmpbool'), cmpempty: shown('cmpempty'),
    flag: [src('flag'), $('flag').style.visibility], noflag: [src('noflag'), $('noflag').style.visibility],
    portrait: src('portrait'), portraitjpg: src('portraitjpg'), slashes: src('slashes'), fmtsrc: src('fmtsrc'),
    bound: src('bound'), boundmissing: src('boundmissing'),
    timer: $('timer').TargetTime, input: $('input').value, inputAttr: $('input').getAttribute('placeholder-text'),
    classes: $('classes').className,
    vars: [$('vars').style.getPropertyValue('--accent'), $('vars').style.getPropertyValue('--logo'),
      $('vars').style.getPropertyValue('--none')],
  };
});

test('bindings with local data, globals and sources', async () => {
  await attach(LOCAL, { Channel: 'main' }, { Results: { Value: { Leader: 'Ada' } } });
  const s = await snapshot();
  assert.equal(s.last, 'X');
  assert.equal(s.zero, '0');
  assert.equal(s.falsetext, 'false');
  assert.equal(s.showfalse, false, 'false is not there for data-show');
  assert.equal(s.fmt, '12.3 pts');
  assert.equal(s.empty, 'n/a');
  assert.equal(s.emptytext, 'n/a');
  assert.equal(s.nulltext, '', 'a null value is there as a path: empty text, not the fallback');
  assert.equal(s.object, JSON.stringify(LOCAL.Team));
  assert.equal(s.rowpath, 'b');
  assert.equal(s.gpath, 'main');
  assert.equal(s.spath, 'Ada');
  assert.equal(s.teamname, 'Lions');
  assert.equal(s.coach, 'Kim');
  assert.equal(s.ctxmissing, 'ctx fallback', 'a missing data-context resolves against null');
  assert.equal(s.ctxlocal, 'X');
  assert.equal(s.ctxglobal, 'main');
  assert.equal(s.ctxback, 'Lions', 'a Local path after a missing context applies again');
  assert.equal(s.diffshow, true, 'Diff -1,5 < 0');
  assert.equal(s.diffhide, false);
  assert.equal(s.nodiff, true);
  assert.equal(s.nodiffdefault, false);
  assert.equal(s.dnf, false);
  assert.equal(s.notfinished, true);
  assert.equal(s.cmpnum, true, '3 <= "10" compares as numbers');
  assert.equal(s.cmptext, true);
  assert.equal(s.cmpbool, true);
  assert.equal(s.cmpempty, true);
  assert.deepEqual(s.flag, ['/media/images/flags/NOR.png', '']);
  assert.deepEqual(s.noflag, [null, 'hidden']);
  assert.equal(s.portrait, '/media/Martin.png');
  assert.equal(s.portraitjpg, '/media/Martin.jpg');
  assert.equal(s.slashes, '/media/pics/team/a.png');
  assert.equal(s.fmtsrc, '/media/n/003.png');
  assert.equal(s.bound, '/media/p.png');
  assert.equal(s.boundmissing, 'fallback.png');
  assert.equal(s.timer, '12:00:00');
  assert.equal(s.input, 'X');
  assert.equal(s.inputAttr, 'X');
  assert.deepEqual(s.classes.split(' ').sort(), ['leader', 'out']);
  assert.deepEqual(s.vars, ['#ff0000', 'url("/media/logo.png")', '']);
});

test('fallbacks, the Globals fallback and hiding keep their display', async () => {
  await attach({ Visible: false, Nation: '', IsFinished: true, Status: 'OK' }, { Lastname: 'FromGlobal' });
  let s = await snapshot();
  assert.equal(s.last, 'FromGlobal', 'a name missing in local data may be a global');
  assert.equal(s.ctxmissing, 'ctx fallback', 'no globals fallback inside a missing context');
  assert.equal(s.flexbox, 'none');
  assert.equal(s.cssflex, 'none');
  assert.deepEqual(s.noflag, [null, 'hidden']);
  assert.deepEqual(s.flag, [null, 'hidden'], 'an empty part hides the picture');
  assert.equal(s.notfinished, false);
  assert.equal(s.dnf, true);
  assert.equal(s.classes, 'gone');
  assert.equal(s.bound, 'fallback.png', 'a media binding falls back to its own source');
  await attach({ Visible: true });
  s = await snapshot();
  assert.equal(s.last, 'own content', 'with neither the element shows its own content');
  assert.equal(s.flexbox, 'flex', 'a flex box is a flex box again');
  assert.equal(s.cssflex, 'flex', 'its own inline display comes back');
  assert.deepEqual(s.vars, ['', '', ''], 'custom properties go when the value is not there');
});

test('unchanged values touch nothing', async () => {
  await attach({ Picture: 'same.png', Lastname: 'Y' });
  const changes = await page.evaluate(async () => {
    const img = document.getElementById('bound');
    const last = document.getElementById('last');
    // the picture's own load or error comes first
    for (let k = 0; k < 100 && !(img.complete && img.classList.contains('lu-missing')); k++) await new Promise((r) => setTimeout(r, 20));
    const seen = [];
    const mo = new MutationObserver((records) => {
      for (const r of records) if (r.target === img || r.target === last || r.target.parentNode === last) seen.push(r.type + ':' + (r.attributeName || ''));
    });
    mo.observe(document.body, { subtree: true, attributes: true, childList: true, characterData: true });
    window.tessel._update({ local: { Picture: 'same.png', Lastname: 'Y' } });
    await new Promise((r) => setTimeout(r, 0));
    mo.disconnect();
    return seen;
  });
  assert.deepEqual(changes, []);
});

test('get, condition and contextOf for scripts', async () => {
  await attach({ Team: { Name: 'Lions', Rows: [{ P: 1 }] }, Diff: '-1,5', Flag: false }, { G: 7 });
  const r = await page.evaluate(() => {
    const t = window.tessel;
    return {
      path: t.get('Team.Rows[0].P'),
      nullWalk: t.get('Team.Name.Length'),
      proto: t.get('constructor'),
      global: t.get('G'),
      noGlobalInOther: t.get('G', { x: 1 }),
      explicit: t.get('Name', { Name: 'n' }),
      whole: t.get('', 5),
      cond: t.condition('Diff < 0'),
      condUndefined: t.condition('Nope > 1'),
      notMissing: t.condition('!Nope'),
      notFlag: t.condition('!Flag'),
      ctxTeam: JSON.stringify(t.contextOf(document.getElementById('teamname'))),
      ctxMissing: t.contextOf(document.getElementById('ctxmissing')),
    };
  });
  assert.equal(r.path, 1);
  assert.equal(r.nullWalk, undefined);
  assert.equal(r.proto, undefined, 'prototype members are no data');
  assert.equal(r.global, 7);
  assert.equal(r.noGlobalInOther, undefined);
  assert.equal(r.explicit, 'n');
  assert.equal(r.whole, 5);
  assert.equal(r.cond, true);
  assert.equal(r.condUndefined, undefined);
  assert.equal(r.notMissing, undefined);
  assert.equal(r.notFlag, true);
  assert.equal(r.ctxTeam, JSON.stringify({ Name: 'Lions', Rows: [{ P: 1 }] }));
  assert.equal(r.ctxMissing, null);
});

test('a binding that throws does not stop the others', async () => {
  const logs = await page.evaluate(() => {
    const lines = [];
    const el = document.getElementById('timer');
    Object.defineProperty(el, 'TargetTime', { configurable: true, set() { throw new Error('boom'); }, get() { return null; } });
    window.tessel._attach({ log: (level, text) => lines.push(level + ':' + text) }, { local: { Target: 1, Lastname: 'after' } });
    delete el.TargetTime;
    return { lines, last: document.getElementById('last').textContent };
  });
  assert.equal(logs.last, 'after');
  assert.ok(logs.lines.some((l) => l.endsWith('handler failed: boom')), JSON.stringify(logs.lines));
});

test('a bound frame loads again only when its page changes', async () => {
  const loads = await page.evaluate(async () => {
    const frame = document.getElementById('frame');
    let count = 0;
    frame.addEventListener('load', () => { count++; });
    const t = window.tessel;
    // Waits for the loads a change should give (a loaded machine may be
    // slow), then a little longer so that an extra load would be seen.
    const settle = async (loads) => {
      for (let i = 0; i < 100 && count < loads; i++) await new Promise((r) => setTimeout(r, 50));
      await new Promise((r) => setTimeout(r, 150));
    };
    const out = [];
    t._update({ local: {} });
    t._update({ local: { Other: 1 } });
    await settle(0);
    out.push(count, frame.getAttribute('src'));
    t._update({ local: { Page: 'p.png' } });
    t._update({ local: { Page: 'p.png', Other: 2 } });
    await settle(1);
    out.push(count, frame.getAttribute('src'));
    t._update({ local: {} });
    await settle(2);
    out.push(count, frame.getAttribute('src'));
    return out;
  });
  assert.deepEqual(loads, [0, '/fixtures/dot.png', 1, 'p.png', 2, '/fixtures/dot.png']);
});

test('bound data never sets event handlers, markup or script URLs', async () => {
  const r = await page.evaluate(async () => {
    const lines = [];
    const box = document.createElement('section');
    box.innerHTML = '<iframe id="setsrc" data-set-src="Url"></iframe><a id="sethref" data-set-href="Urls" href="#">a</a>' +
      '<div id="sethtml" data-set-innerhtml="Html" data-set-title="Name">own</div><div id="setclick" data-set-onclick="Code"></div>' +
      '<iframe id="setdoc" data-set-srcdoc="Html"></iframe><input id="setok" data-set-value="Name">';
    document.body.appendChild(box);
    window.tessel._attach({ log: (level, text) => lines.push(level + ':' + text) }, { local: {
      Url: ' javascript:parent.__pwned=1', Urls: ['javascript:window.__pwned=2'], Html: '<img src="/fixtures/none.png" onerror="window.__pwned=3">',
      Code: 'window.__pwned=4', Name: 'Ann',
    } });
    document.getElementById('setclick').click();
    await new Promise((res) => setTimeout(res, 300));
    const $ = (id) => document.getElementById(id);
    const out = {
      pwned: window.__pwned, src: $('setsrc').getAttribute('src'), href: $('sethref').getAttribute('href'),
      html: $('sethtml').innerHTML, title: $('sethtml').title, click: $('setclick').getAttribute('onclick'),
      srcdoc: $('setdoc').getAttribute('srcdoc'), ok: $('setok').value, lines,
    };
    box.remove();
    return out;
  });
  assert.equal(r.pwned, undefined);
  assert.deepEqual([r.src, r.href, r.html, r.click, r.srcdoc], [null, '#', 'own', null, null]);
  assert.deepEqual([r.title, r.ok], ['Ann', 'Ann'], 'other properties of the same elements are still set');
  assert.equal(r.lines.filter((l) => l.startsWith('info:handler failed: data-set-')).length, 5, r.lines.join('\n'));
});
