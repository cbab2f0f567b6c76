// The live board: draws what the frames from f4sim say and sends what the user does. The server
// sends at most about 60 frames a second; each covers the simulated time since the one before.
'use strict';

const SVG = 'http://www.w3.org/2000/svg';
const $ = (id) => document.getElementById(id);

// What the page knows, kept small: the traces hold only the window on screen (and at most
// MAX_ENTRIES per pin), so a long session does not grow the tab's memory.
const MAX_ENTRIES = 20000;
const view = {
  connected: false,
  frames: 0,
  t: 0,
  state: '',
  pins: {},     // name -> {level, on, hz, duty, edges: [[t, level]], dense: [[from, to, on]], before}
  scope: {},    // name -> {v, pts: [[t, low, high]]}
  serial: {},   // USARTn -> {text, baud}
  recent: {},   // name -> its last 64 changes [[t, level]], for anyone reading the page (tests)
  sliders: [],
  inputs: {},
  windowSeconds: 2,
};
window.f4sim = view;

let socket = null;

function send(message) {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
}

// The board drawing: its header pins, chip legs and LEDs are made here rather than by hand.
function drawBoard() {
  const pins = $('header-pins');
  for (let n = 0; n < 25; ++n) {
    for (const x of [17, 295]) {
      for (const dx of [0, 6]) {
        const pin = document.createElementNS(SVG, 'rect');
        pin.setAttribute('x', x + dx); pin.setAttribute('y', 34 + n * 12);
        pin.setAttribute('width', 3); pin.setAttribute('height', 3);
        pins.appendChild(pin);
      }
    }
  }
  const legs = $('chip-legs');
  for (let n = 0; n < 12; ++n) {
    const at = 136 + n * 8;
    for (const [x1, y1, x2, y2] of [[at, 124, at, 130], [at, 230, at, 236], [104, at, 110, at], [210, at, 216, at]]) {
      const leg = document.createElementNS(SVG, 'line');
      leg.setAttribute('x1', x1); leg.setAttribute('y1', y1); leg.setAttribute('x2', x2); leg.setAttribute('y2', y2);
      legs.appendChild(leg);
    }
  }
  for (const led of document.querySelectorAll('.led')) {
    const colour = led.dataset.colour;
    const halo = document.createElementNS(SVG, 'circle');
    halo.setAttribute('r', 22); halo.setAttribute('fill', colour); halo.setAttribute('class', 'halo');
    halo.setAttribute('opacity', 0);
    const body = document.createElementNS(SVG, 'rect');
    body.setAttribute('x', -8); body.setAttribute('y', -5); body.setAttribute('width', 16); body.setAttribute('height', 10);
    body.setAttribute('rx', 2); body.setAttribute('fill', colour); body.setAttribute('class', 'body');
    body.setAttribute('fill-opacity', 0.25); body.setAttribute('stroke', '#111');
    const label = document.createElementNS(SVG, 'rect'); // a pad under the LED, no text to depend on fonts
    label.setAttribute('x', -10); label.setAttribute('y', 8); label.setAttribute('width', 20); label.setAttribute('height', 3);
    label.setAttribute('fill', '#d9d9d9');
    led.append(halo, body, label);
  }
}

// An LED's brightness is the share of the last frame its pin was high: a pin toggling faster than
// the frames shows its duty, as the eye sees a PWM-dimmed LED.
function showLeds() {
  for (const led of document.querySelectorAll('.led')) {
    const pin = view.pins[led.dataset.pin];
    const on = pin ? pin.on : 0;
    led.querySelector('.halo').setAttribute('opacity', (0.85 * on).toFixed(3));
    led.querySelector('.body').setAttribute('fill-opacity', (0.25 + 0.75 * on).toFixed(3));
    led.dataset.on = on.toFixed(3);
    led.dataset.level = pin ? pin.level : 'z';
  }
}

function formatTime(seconds) {
  if (seconds >= 1) return seconds.toFixed(3) + ' s';
  if (seconds >= 1e-3) return (seconds * 1e3).toFixed(3) + ' ms';
  return (seconds * 1e6).toFixed(3) + ' us';
}

function formatHz(hz) {
  if (hz === null || hz === undefined) return '';
  if (hz >= 1e6) return (hz / 1e6).toFixed(3) + ' MHz';
  if (hz >= 1e3) return (hz / 1e3).toFixed(3) + ' kHz';
  return hz.toFixed(3) + ' Hz';
}

function greet(hello) {
  $('image').textContent = hello.hello;
  document.title = hello.hello + ' on f4sim';
  view.sliders = hello.sliders;
  const box = $('sliders');
  box.textContent = '';
  for (const slider of hello.sliders) {
    const row = document.createElement('div');
    row.className = 'slider';
    const name = document.createElement('span');
    name.textContent = slider.pin;
    const input = document.createElement('input');
    input.type = 'range'; input.min = 0; input.max = hello.vref; input.step = 0.01;
    input.value = slider.volts; input.id = 'slider-' + slider.pin;
    const value = document.createElement('span');
    value.id = 'volts-' + slider.pin;
    value.textContent = Number(slider.volts).toFixed(2) + ' V';
    input.addEventListener('input', () => {
      value.textContent = Number(input.value).toFixed(2) + ' V';
      send({analog: {pin: slider.pin, volts: Number(input.value)}});
    });
    row.append(name, input, value);
    box.appendChild(row);
  }
}

function consoleFor(name) {
  let box = document.getElementById('console-' + name);
  if (box) return box;
  box = document.createElement('div');
  box.className = 'console';
  box.id = 'console-' + name;
  const head = document.createElement('h2');
  head.textContent = name;
  const baud = document.createElement('span');
  baud.className = 'baud';
  head.appendChild(baud);
  const text = document.createElement('pre');
  const line = document.createElement('input');
  line.placeholder = 'type a line, Enter sends it with CR';
  const usart = Number(name.replace(/^U(S)?ART/, ''));
  line.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter') return;
    send({send: {usart, text: line.value + '\r'}});
    line.value = '';
    event.preventDefault();
  });
  box.append(head, text, line);
  $('consoles').appendChild(box);
  return box;
}

function showSerial(frame) {
  for (const [name, port] of Object.entries(frame.serial)) {
    const box = consoleFor(name);
    const text = box.querySelector('pre');
    const known = view.serial[name] || {text: ''};
    known.text = frame.full ? port.text : (known.text + port.text);
    if (known.text.length > 32768) known.text = known.text.slice(-16384);
    known.baud = port.baud;
    view.serial[name] = known;
    if (frame.full || port.text) {
      const atEnd = text.scrollTop + text.clientHeight >= text.scrollHeight - 4;
      text.textContent = known.text;
      if (atEnd) text.scrollTop = text.scrollHeight;
    }
    const measured = port.baud ? 'measured ' + port.baud.toFixed(1) + ' baud' : 'nothing sent yet';
    box.querySelector('.baud').textContent = (port.set ? 'set to ' + port.set.toFixed(1) + ' baud, ' : '') + measured;
  }
}

function keepWindow(list, from) {
  let drop = 0;
  while (drop < list.length - 1 && list[drop + 1][0] < from) ++drop;
  if (list.length - drop > MAX_ENTRIES) drop = list.length - MAX_ENTRIES;
  return drop ? list.slice(drop) : list;
}

function takeFrame(frame) {
  ++view.frames;
  view.t = frame.t;
  view.state = frame.state;
  view.inputs = frame.inputs;
  const from = frame.t - view.windowSeconds;
  for (const [name, pin] of Object.entries(frame.pins)) {
    let known = view.pins[name];
    if (!known) known = view.pins[name] = {edges: [], dense: [], before: pin.l0};
    known.level = pin.l;
    known.on = pin.on;
    known.hz = pin.hz;
    known.duty = pin.duty;
    if (pin.dense) known.dense.push([frame.from, frame.t, pin.on]);
    if (pin.edges) {
      known.edges.push(...pin.edges);
      const recent = (view.recent[name] = (view.recent[name] || []).concat(pin.edges));
      if (recent.length > 64) view.recent[name] = recent.slice(-64);
    }
    if (known.edges.length && known.edges[0][0] < from) {
      const trimmed = keepWindow(known.edges, from);
      if (trimmed !== known.edges) known.before = known.edges[known.edges.length - trimmed.length - 1][1];
      known.edges = trimmed;
    }
    while (known.dense.length && known.dense[0][1] < from) known.dense.shift();
  }
  for (const [name, trace] of Object.entries(frame.scope)) {
    let known = view.scope[name];
    if (!known) known = view.scope[name] = {pts: []};
    known.v = trace.v;
    known.hz = trace.hz;
    known.pts.push(...trace.pts, [frame.t, trace.v, trace.v]);
    known.pts = keepWindow(known.pts, from);
  }
  showSerial(frame);
  if (frame.warnings) {
    const box = $('warnings');
    if (frame.full) box.textContent = '';
    for (const text of frame.warnings) {
      const line = document.createElement('div');
      line.textContent = 'warning: ' + text;
      box.appendChild(line);
    }
  }
  for (const slider of view.sliders) {
    const volts = frame.inputs.analog && frame.inputs.analog[slider.pin];
    const input = $('slider-' + slider.pin);
    if (volts !== undefined && input && document.activeElement !== input) {
      input.value = volts;
      $('volts-' + slider.pin).textContent = volts.toFixed(2) + ' V';
    }
  }
  $('time').textContent = formatTime(frame.t);
  $('speed').textContent = frame.paused ? 'paused' : frame.speed.toPrecision(3) + 'x';
  $('state').textContent = frame.state;
  $('fault').hidden = !frame.fault;
  $('fault').textContent = frame.fault || '';
  $('pause').textContent = frame.paused ? 'resume' : 'pause';
  if (document.activeElement !== $('pace')) $('pace').value = frame.pace;
  $('button').classList.toggle('down', frame.inputs.button);
  showLeds();
}

// The analyser: a row per pin that moved, over the window ending now; changes drawn as they were,
// a span with more changes than a frame carries as a band as dark as the pin's duty.
function drawAnalyser() {
  const canvas = $('analyser');
  // The pins asked for in the field, else every pin that moved (an LED only once it has).
  const chosen = $('pins').value.toUpperCase().split(/[\s,]+/).filter((name) => /^P[A-I]\d{1,2}$/.test(name));
  const names = chosen.length ? chosen : Object.keys(view.pins).filter((name) => view.pins[name].edges.length
    || view.pins[name].dense.length || !/^PD1[2-5]$/.test(name) || view.pins[name].level === '1');
  const rowHeight = 22, labelWidth = 60, figuresWidth = 220;
  const height = Math.max(1, names.length) * rowHeight + 4;
  if (canvas.height !== height) canvas.height = height;
  const ctx = canvas.getContext('2d');
  const width = canvas.width - labelWidth - figuresWidth;
  const end = view.t, start = end - view.windowSeconds;
  const x = (t) => labelWidth + Math.max(0, Math.min(1, (t - start) / view.windowSeconds)) * width;
  ctx.fillStyle = '#10161a';
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  ctx.font = '12px monospace';
  names.forEach((name, row) => {
    const pin = view.pins[name];
    const top = row * rowHeight + 4, low = top + rowHeight - 6, high = top + 2;
    ctx.fillStyle = '#ccc';
    ctx.fillText(name, 6, top + 13);
    if (!pin) {
      ctx.fillText('has not moved', labelWidth + 8, top + 13);
      return;
    }
    for (const [from, to, on] of pin.dense) {
      ctx.fillStyle = 'rgba(120, 220, 120,' + (0.2 + 0.6 * on).toFixed(2) + ')';
      ctx.fillRect(x(from), high, Math.max(1, x(to) - x(from)), low - high);
    }
    ctx.strokeStyle = '#7fdc7f';
    ctx.beginPath();
    let level = pin.before, at = start;
    const y = (l) => (l === '1' ? high : l === '0' ? low : (high + low) / 2);
    ctx.moveTo(x(at), y(level));
    for (const [t, l] of pin.edges) {
      if (t < start) { level = l; ctx.moveTo(x(start), y(level)); continue; }
      ctx.lineTo(x(t), y(level));
      ctx.lineTo(x(t), y(l));
      level = l;
    }
    ctx.lineTo(x(end), y(level));
    ctx.stroke();
    ctx.fillStyle = '#ccc';
    const figures = pin.hz ? formatHz(pin.hz) + ' ' + (100 * pin.duty).toFixed(1) + '%' : 'level ' + pin.level;
    ctx.fillText(figures, labelWidth + width + 8, top + 13);
  });
}

// The scope: DAC_OUT1, DAC_OUT2 and the analog inputs from 0 to 3.3 V over the same window.
const TRACE_COLOURS = ['#ffd54f', '#4fc3f7', '#f48fb1', '#aed581', '#ce93d8'];
function drawScope() {
  const canvas = $('scope');
  const ctx = canvas.getContext('2d');
  const labelWidth = 60, figuresWidth = 220, top = 8, bottom = canvas.height - 8;
  const width = canvas.width - labelWidth - figuresWidth;
  const end = view.t, start = end - view.windowSeconds;
  const x = (t) => labelWidth + Math.max(0, Math.min(1, (t - start) / view.windowSeconds)) * width;
  const y = (v) => bottom - (v / 3.3) * (bottom - top);
  ctx.fillStyle = '#10161a';
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  ctx.strokeStyle = '#2a363c';
  ctx.font = '12px monospace';
  for (const v of [0, 1, 2, 3]) {
    ctx.beginPath(); ctx.moveTo(labelWidth, y(v)); ctx.lineTo(labelWidth + width, y(v)); ctx.stroke();
    ctx.fillStyle = '#889'; ctx.fillText(v + ' V', 6, y(v) + 4);
  }
  Object.entries(view.scope).forEach(([name, trace], n) => {
    const colour = TRACE_COLOURS[n % TRACE_COLOURS.length];
    ctx.strokeStyle = colour;
    ctx.fillStyle = colour;
    // One column of pixels at a time: the lowest and highest value the points in it reach, and
    // the last one, so a window of many thousand points costs no more than its width to draw.
    const columns = [];
    let before = null;
    for (const [t, low, high] of trace.pts) {
      if (t < start) { before = (low + high) / 2; continue; }
      const column = Math.floor(x(t));
      const last = columns.length && columns[columns.length - 1];
      if (last && last.x === column) {
        last.low = Math.min(last.low, low); last.high = Math.max(last.high, high); last.v = (low + high) / 2;
        ++last.points;
      } else {
        columns.push({x: column, low, high, v: (low + high) / 2, points: 1});
      }
    }
    ctx.beginPath();
    if (before !== null) ctx.moveTo(x(start), y(before));
    columns.forEach((column, k) => {
      // A band where a column holds several of the server's slots (the wave is faster than the
      // pixels); zoomed in, where each slot has pixels of its own, the line alone.
      if (column.points > 1 && column.high - column.low > 0.01) {
        ctx.fillRect(column.x, y(column.high), 1, y(column.low) - y(column.high));
      }
      if (k === 0 && before === null) ctx.moveTo(column.x, y(column.v));
      else ctx.lineTo(column.x, y(column.v));
    });
    ctx.stroke();
    const figures = name + ' ' + (trace.v || 0).toFixed(3) + ' V' + (trace.hz ? ' ' + formatHz(trace.hz) : '');
    ctx.fillText(figures, labelWidth + width + 8, top + 12 + 16 * n);
  });
}

function render() {
  for (const canvas of [$('analyser'), $('scope')]) {
    const width = Math.round(canvas.clientWidth);
    if (width > 200 && canvas.width !== width) canvas.width = width; // one canvas pixel a screen pixel
  }
  drawAnalyser();
  drawScope();
  requestAnimationFrame(render);
}

function connect() {
  socket = new WebSocket('ws://' + location.host + '/ws');
  socket.onopen = () => { view.connected = true; $('link').textContent = 'live'; $('link').className = 'field up'; };
  socket.onclose = () => {
    view.connected = false;
    $('link').textContent = 'disconnected (the run has ended?)';
    $('link').className = 'field down';
  };
  socket.onmessage = (event) => {
    const message = JSON.parse(event.data);
    if (message.hello !== undefined) greet(message);
    else takeFrame(message);
  };
}

function holdButton(element, down, up) {
  let held = false;
  const press = (event) => { if (!held) { held = true; element.classList.add('down'); down(); } event.preventDefault(); };
  const release = () => { if (held) { held = false; element.classList.remove('down'); up(); } };
  element.addEventListener('mousedown', press);
  element.addEventListener('touchstart', press);
  for (const name of ['mouseup', 'mouseleave', 'touchend', 'touchcancel']) element.addEventListener(name, release);
}

function wire() {
  holdButton($('button'), () => send({button: true}), () => send({button: false}));
  holdButton($('reset'), () => send({reset: true}), () => {});
  let spaceHeld = false;
  const typing = () => ['INPUT', 'SELECT', 'TEXTAREA'].includes(document.activeElement.tagName);
  document.addEventListener('keydown', (event) => {
    if (event.code !== 'Space' || typing() || event.repeat || spaceHeld) return;
    spaceHeld = true; $('button').classList.add('down'); send({button: true}); event.preventDefault();
  });
  document.addEventListener('keyup', (event) => {
    if (event.code !== 'Space' || !spaceHeld) return;
    spaceHeld = false; $('button').classList.remove('down'); send({button: false}); event.preventDefault();
  });
  $('pause').addEventListener('click', () => send({pause: $('pause').textContent === 'pause'}));
  $('pace').addEventListener('change', () => send({pace: $('pace').value}));
  $('window').addEventListener('change', () => { view.windowSeconds = Number($('window').value); });
}

drawBoard();
wire();
connect();
requestAnimationFrame(render);
