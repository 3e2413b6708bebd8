  // ---------------------------------------------------------------- lu-wave

  // The woven fabric: 48 x 48, 8 threads of 6 pixels, tiling seamlessly, mean 0.5.
  let weaveBytes = null;
  function weaveTexture() {
    if (weaveBytes) return weaveBytes;
    let seed = 7;
    const next = () => { seed = (seed * 16807) % 2147483647; return seed / 2147483647; };
    const rowShade = [], columnShade = [];
    for (let i = 0; i < 8; i++) { rowShade.push(next() - 0.5); columnShade.push(next() - 0.5); }
    const profile = (t) => Math.sqrt(Math.max(0, 1 - ((t - 0.5) / 0.46) ** 2));
    const at = (x, y) => {
      const mx = ((x % 48) + 48) % 48, my = ((y % 48) + 48) % 48;
      const tx = mx / 6, ty = my / 6;
      const column = Math.floor(tx), row = Math.floor(ty);
      const horizontal = 0.4 * (0.5 + 0.5 * Math.sin(Math.PI * (tx + row))) + 0.6 * profile(ty - row);
      const vertical = 0.4 * (0.5 - 0.5 * Math.sin(Math.PI * (ty + column))) + 0.6 * profile(tx - column);
      return horizontal >= vertical ? { h: horizontal, shade: rowShade[row] } : { h: vertical, shade: columnShade[column] };
    };
    const L = [-0.5, -0.6, 0.8];
    const len = Math.hypot(...L);
    const [lx, ly, lz] = L.map((c) => c / len);
    const values = new Float64Array(48 * 48);
    let sum = 0;
    for (let y = 0; y < 48; y++) {
      for (let x = 0; x < 48; x++) {
        const cx = x + 0.5, cy = y + 0.5;
        const nx = -2 * (at(cx + 0.5, cy).h - at(cx - 0.5, cy).h);
        const ny = -2 * (at(cx, cy + 0.5).h - at(cx, cy - 0.5).h);
        const here = at(cx, cy);
        const v = ((nx * lx + ny * ly + lz) / Math.hypot(nx, ny, 1) - lz) * 0.6 + here.h * 0.25 + here.shade * 0.08;
        values[y * 48 + x] = v;
        sum += v;
      }
    }
    const shift = 0.5 - sum / values.length;
    weaveBytes = new Uint8Array(values.length);
    for (let i = 0; i < values.length; i++) weaveBytes[i] = Math.round(Math.min(1, Math.max(0, values[i] + shift)) * 255);
    return weaveBytes;
  }

  const WAVE_VERTEX = `#version 300 es
out vec2 vUv;
void main() {
  vec2 p = vec2(gl_VertexID == 1 ? 3.0 : -1.0, gl_VertexID == 2 ? 3.0 : -1.0);
  vUv = vec2(p.x * 0.5 + 0.5, 0.5 - p.y * 0.5);
  gl_Position = vec4(p, 0.0, 1.0);
}`;

  const WAVE_FRAGMENT = `#version 300 es
precision highp float;
in vec2 vUv;
out vec4 outColor;
uniform sampler2D uPicture;
uniform sampler2D uWeave;
uniform float uPhase, uK, uSlant, uA, uStretch, uShading, uAnchor, uFabric;
uniform vec2 uTiles;
void main() {
  float u = vUv.x, v = vUv.y;
  float ramp = 1.0 + uAnchor * (u - 1.0);
  float a = u * uK + v * uSlant - uPhase;
  float a2 = 1.7 * a - 0.3 * uPhase + 1.3;
  float d = uA * ramp;
  float x = u + d * 0.5 * (1.0 - cos(a));
  float y = 0.5 + (v - 0.5 - d * (sin(a) + 0.3 * sin(a2)) * 0.77) * uStretch;
  if (y < 0.0 || y > 1.0 || x > 1.0) { outColor = vec4(0.0); return; }
  vec4 c = texture(uPicture, vec2(x, y));
  float shade = uShading * ramp * (cos(a) + 0.5 * cos(a2)) * 0.67;
  if (shade < 0.0) c.rgb *= 1.0 + shade;
  else c.rgb = mix(c.rgb, vec3(c.a), shade * 0.6);
  if (uFabric > 0.0) {
    float w = texture(uWeave, vec2(x, y) * uTiles).r;
    c.rgb = min(c.rgb * (1.0 + uFabric * (2.0 * w - 1.0)), vec3(c.a));
  }
  outColor = c;
}`;

  const WAVE_SETTINGS = {
    Speed: ['speed', 0.8], Amplitude: ['amplitude', 0.04], Wavelength: ['wavelength', 0.6], Shading: ['shading', 0.4],
    Anchor: ['anchor', 1], Slant: ['slant', 0.15], Fabric: ['fabric', 0], FabricSize: ['fabric-size', 3],
    PhaseOffset: ['phase-offset', 0], Phase: ['phase', 0],
  };

  function compileShader(gl, type, source) {
    const shader = gl.createShader(type);
    gl.shaderSource(shader, source);
    gl.compileShader(shader);
    if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS)) throw new Error('lu-wave shader: ' + gl.getShaderInfoLog(shader));
    return shader;
  }

  elementClasses['lu-wave'] = () => {
    const Wave = class extends HTMLElement {
      static get observedAttributes() { return ['src']; }

      constructor() {
        super();
        this._cycles = 0;
        this._last = null;
        this._gl = null;
        this._fallback = false;
        this._uploaded = null;
        this._scale = { value: 1, at: -Infinity };
        this._picture = new Image();
        this._picture.decoding = 'async';
        this._loaded = false;
        this._picture.addEventListener('load', () => { this._loaded = true; });
        this._picture.addEventListener('error', () => { this._loaded = false; });
      }

      get src() { return this.getAttribute('src') ?? ''; }
      set src(v) { if (v === null || v === undefined || v === '') this.removeAttribute('src'); else this.setAttribute('src', String(v)); }

      attributeChangedCallback(name, old, value) {
        if (name !== 'src' || old === value) return;
        this._loaded = false;
        if (value) this._picture.src = value; else this._picture.removeAttribute('src');
      }

      connectedCallback() {
        if (!this._canvas) this._newCanvas();
        joinLoop(this);
      }

      disconnectedCallback() { leaveLoop(this); this._last = null; }

      _setting(name) {
        const [attr, fallback] = WAVE_SETTINGS[name];
        return numberAttr(this, attr, fallback);
      }

      _newCanvas() {
        const canvas = document.createElement('canvas');
        canvas.style.cssText = 'display:block;width:100%;height:100%';
        if (this._canvas) this._canvas.replaceWith(canvas); else this.appendChild(canvas);
        this._canvas = canvas;
        this._gl = null;
        this._uploaded = null;
        canvas.addEventListener('webglcontextlost', (e) => {
          e.preventDefault();
          this._fallback = true;
          this._newCanvas();
        });
      }

      _toFallback(e) {
        log('warn', 'lu-wave: ' + (e && e.message !== undefined ? e.message : String(e)) + ', drawn without WebGL');
        this._fallback = true;
        this._newCanvas();
      }

      // The scale at which the element is shown: transforms of it and its ancestors.
      _shownScale(now) {
        if (now - this._scale.at < 500) return this._scale.value;
        let s = 1;
        for (let e = this; e && e.nodeType === 1; e = e.parentElement) {
          const t = getComputedStyle(e).transform;
          if (t && t !== 'none') { const m = new DOMMatrixReadOnly(t); s *= Math.hypot(m.a, m.b); }
        }
        this._scale = { value: s, at: now };
        return s;
      }

      _tick(now) {
        const pic = this._picture;
        if (!this._loaded || !pic.naturalWidth) { this._last = null; return; }
        const width = this.clientWidth || pic.naturalWidth;
        const height = this.clientHeight || (pic.naturalHeight * width) / pic.naturalWidth;
        const dpr = window.devicePixelRatio || 1;
        const scale = Math.max(dpr, Math.min(dpr * this._shownScale(now), pic.naturalWidth / width, 4096 / width));
        const cw = Math.max(1, Math.round(Math.round(width) * scale)), ch = Math.max(1, Math.round(Math.round(height) * scale));
        const canvas = this._canvas;
        if (canvas.width !== cw) canvas.width = cw;
        if (canvas.height !== ch) canvas.height = ch;

        const dt = this._last === null ? 0 : Math.max(0, (now - this._last) / 1000);
        this._last = now;
        const speed = this._setting('Speed');
        this._cycles = (this._cycles + dt * speed) % 1;
        let phase;
        if (speed === 0) phase = this._setting('Phase');
        else phase = (((this._cycles + this._setting('PhaseOffset')) % 1) + 1) % 1;

        const p = {
          phase: 2 * Math.PI * phase,
          k: (2 * Math.PI) / Math.max(0.01, this._setting('Wavelength')),
          slant: this._setting('Slant'),
          A: Math.min(0.49, Math.max(0, this._setting('Amplitude'))),
          shading: Math.min(1, Math.max(0, this._setting('Shading'))),
          anchor: this._setting('Anchor'),
          fabric: this._setting('Fabric'),
          fabricSize: Math.max(0.01, this._setting('FabricSize')),
          width, height,
        };
        this._drawn = p;
        if (!this._fallback) {
          try {
            if (this._drawGl(p)) return;
          } catch (e) {
            this._toFallback(e);
          }
        }
        this._draw2d(p);
      }

      _setupGl() {
        const gl = this._canvas.getContext('webgl2', { premultipliedAlpha: true, antialias: false, preserveDrawingBuffer: true });
        if (!gl) { this._fallback = true; this._newCanvas(); return null; }
        const program = gl.createProgram();
        gl.attachShader(program, compileShader(gl, gl.VERTEX_SHADER, WAVE_VERTEX));
        gl.attachShader(program, compileShader(gl, gl.FRAGMENT_SHADER, WAVE_FRAGMENT));
        gl.linkProgram(program);
        if (!gl.getProgramParameter(program, gl.LINK_STATUS)) throw new Error('lu-wave shader: ' + gl.getProgramInfoLog(program));
        gl.useProgram(program);
        const u = (n) => gl.getUniformLocation(program, n);
        const uniforms = {};
        for (const n of ['uPicture', 'uWeave', 'uPhase', 'uK', 'uSlant', 'uA', 'uStretch', 'uShading', 'uAnchor', 'uFabric', 'uTiles']) uniforms[n] = u(n);
        const picture = gl.createTexture();
        const weave = gl.createTexture();
        gl.activeTexture(gl.TEXTURE1);
        gl.bindTexture(gl.TEXTURE_2D, weave);
        gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
        gl.texImage2D(gl.TEXTURE_2D, 0, gl.R8, 48, 48, 0, gl.RED, gl.UNSIGNED_BYTE, weaveTexture());
        gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
        gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
        gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.REPEAT);
        gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.REPEAT);
        gl.uniform1i(uniforms.uPicture, 0);
        gl.uniform1i(uniforms.uWeave, 1);
        gl.bindVertexArray(gl.createVertexArray());
        gl.disable(gl.BLEND);
        this._gl = { gl, uniforms, picture };
        return this._gl;
      }

      _drawGl(p) {
        const state = this._gl || this._setupGl();
        if (!state) return false;
        const { gl, uniforms } = state;
        if (gl.isContextLost()) return true;
        if (this._uploaded !== this._picture.src) {
          gl.activeTexture(gl.TEXTURE0);
          gl.bindTexture(gl.TEXTURE_2D, state.picture);
          gl.pixelStorei(gl.UNPACK_PREMULTIPLY_ALPHA_WEBGL, true);
          gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, this._picture);
          gl.generateMipmap(gl.TEXTURE_2D);
          gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR_MIPMAP_LINEAR);
          gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
          gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
          gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
          this._uploaded = this._picture.src;
        }
        gl.viewport(0, 0, this._canvas.width, this._canvas.height);
        gl.uniform1f(uniforms.uPhase, p.phase);
        gl.uniform1f(uniforms.uK, p.k);
        gl.uniform1f(uniforms.uSlant, 2 * Math.PI * p.slant);
        gl.uniform1f(uniforms.uA, p.A);
        gl.uniform1f(uniforms.uStretch, 1 / (1 - 2 * p.A));
        gl.uniform1f(uniforms.uShading, p.shading);
        gl.uniform1f(uniforms.uAnchor, p.anchor);
        gl.uniform1f(uniforms.uFabric, p.fabric);
        gl.uniform2f(uniforms.uTiles, p.width / (8 * p.fabricSize), p.height / (8 * p.fabricSize));
        gl.clearColor(0, 0, 0, 0);
        gl.clear(gl.COLOR_BUFFER_BIT);
        gl.drawArrays(gl.TRIANGLES, 0, 3);
        const error = gl.getError();
        if (error !== gl.NO_ERROR && !gl.isContextLost()) throw new Error('WebGL error ' + error);
        return true;
      }

      // Vertical strips 2 pixels wide, shaded over the flag only.
      _draw2d(p) {
        const canvas = this._canvas;
        const ctx = canvas.getContext('2d');
        if (!ctx) return;
        const W = canvas.width, H = canvas.height, pic = this._picture;
        ctx.globalCompositeOperation = 'source-over';
        ctx.clearRect(0, 0, W, H);
        const sx = pic.naturalWidth / W;
        for (let x = 0; x < W; x += 2) {
          const w = Math.min(2, W - x);
          const u = (x + w / 2) / W;
          const ramp = 1 + p.anchor * (u - 1);
          const a = u * p.k + Math.PI * p.slant - p.phase;
          const top = p.A * H - Math.sin(a) * p.A * ramp * 0.77 * H;
          ctx.globalCompositeOperation = 'source-over';
          ctx.drawImage(pic, x * sx, 0, w * sx, pic.naturalHeight, x, top, w, H * (1 - 2 * p.A));
          const shade = p.shading * ramp * Math.cos(a) * 0.67;
          if (shade !== 0) {
            ctx.globalCompositeOperation = 'source-atop';
            ctx.fillStyle = shade < 0 ? `rgba(0,0,0,${-shade})` : `rgba(255,255,255,${0.6 * shade})`;
            ctx.fillRect(x, 0, w, H);
          }
        }
        ctx.globalCompositeOperation = 'source-over';
      }
    };
    for (const [name, [attr, fallback]] of Object.entries(WAVE_SETTINGS)) {
      Object.defineProperty(Wave.prototype, name, {
        get() { return numberAttr(this, attr, fallback); },
        set(v) { this.setAttribute(attr, textOf(v)); },
        configurable: true,
      });
    }
    Object.defineProperty(Wave, 'weave', { value: () => weaveTexture().slice() });
    return Wave;
  };

