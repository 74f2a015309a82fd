// Shared by the page tests: a local server for the page and its fixtures, headless Chromium, and a stub
// of the plug-in's page bridge that records what the page sends and plays what the plug-in would send.
"use strict";
const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");
const zlib = require("node:zlib");
const { chromium } = require("playwright-core");

const ROOT = path.resolve(__dirname, "../..");
const PAGE = path.join(ROOT, "Resources", "index.html");
const FIXTURES = path.join(__dirname, "fixtures");
const ARTIFACTS = process.env.QUORVANE_PAGE_ARTIFACTS || path.join(ROOT, "build", "test-artifacts", "page");
const CHROMIUM = process.env.QUORVANE_CHROMIUM || "/usr/bin/chromium";

// A solid-colour PNG, so cover art and its sampled glow can be seen in screenshots.
function png(w, h, [r, g, b], stripe) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = buf => { let c = 0xffffffff; for (const x of buf) c = crcTable[(c ^ x) & 0xff] ^ (c >>> 8); return (c ^ 0xffffffff) >>> 0; };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type), data]);
    const c = Buffer.alloc(4); c.writeUInt32BE(crc(td));
    return Buffer.concat([len, td, c]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0); ihdr.writeUInt32BE(h, 4); ihdr[8] = 8; ihdr[9] = 2;
  const rows = [];
  for (let y = 0; y < h; y++) {
    const row = Buffer.alloc(1 + w * 3);
    for (let x = 0; x < w; x++) {
      const t = stripe && ((x + y) >> 4) % 2 ? 0.55 : 1 - 0.4 * (y / h);
      row[1 + x * 3] = r * t; row[2 + x * 3] = g * t; row[3 + x * 3] = b * t;
    }
    rows.push(row);
  }
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk("IHDR", ihdr),
    chunk("IDAT", zlib.deflateSync(Buffer.concat(rows))), chunk("IEND", Buffer.alloc(0))]);
}
const ART = {
  tapeechodeluxe: png(160, 120, [230, 120, 60], true),
  velvetverb: png(160, 120, [90, 110, 240], true),
  grit: png(160, 120, [220, 60, 90], true),
  spectralglass: png(160, 120, [70, 200, 180], true),
  grey: png(160, 120, [128, 128, 128], false),
};

const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".mjs": "text/javascript", ".json": "application/json",
  ".svg": "image/svg+xml", ".png": "image/png" };
// What the rack does to the effect pages it serves under "/fx/": its start script goes first into
// their HTML, and their own files may be fetched from their frames' opaque origin.
const START_SCRIPT = fs.readFileSync(path.join(ROOT, "Resources", "effect-page-focus.js"), "utf8");
function effectFile(res, file) {
  if (!fs.existsSync(file)) { res.writeHead(404); res.end(); return; }
  const type = TYPES[path.extname(file)] || "application/octet-stream";
  let body = fs.readFileSync(file);
  if (type.startsWith("text/html")) {
    const html = body.toString("utf8"), tag = `<script>${START_SCRIPT}</script>`, head = /<head(\s[^>]*)?>/i.exec(html);
    body = Buffer.from(head ? html.slice(0, head.index + head[0].length) + tag + html.slice(head.index + head[0].length) : tag + html);
  }
  res.writeHead(200, { "Content-Type": type, "Cache-Control": "no-store", "Access-Control-Allow-Origin": "*" });
  res.end(body);
}

// Serves the page at "/", fixtures, cover art under "/image/<key>" and effect pages under "/fx/<id>/".
function startServer(extra) {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    const url = new URL(req.url, "http://127.0.0.1");
    const p = url.pathname;
    if (extra && extra(req, res, url)) return;
    const sendFile = (file, type) => {
      if (!fs.existsSync(file)) { res.writeHead(404); res.end(); return; }
      res.writeHead(200, { "Content-Type": type || TYPES[path.extname(file)] || "application/octet-stream", "Cache-Control": "no-store" });
      res.end(fs.readFileSync(file));
    };
    if (p === "/" || p === "/index.html") return sendFile(PAGE);
    if (p === "/logo.svg") return sendFile(path.join(FIXTURES, "mark.svg"));
    if (p.startsWith("/image/")) {
      const art = ART[p.slice(7)];
      if (!art) { res.writeHead(404); res.end(); return; }
      res.writeHead(200, { "Content-Type": "image/png" });
      res.end(art);
      return;
    }
    const fx = /^\/fx\/(\d+)\/(.*)$/.exec(p);
    if (fx) return effectFile(res, path.join(FIXTURES, "effect", fx[2] || "index.html"));
    res.writeHead(404); res.end();
  });
  return new Promise(resolve => server.listen(0, "127.0.0.1", () => {
    const { port } = server.address();
    resolve({ server, requests, url: `http://127.0.0.1:${port}`, close: () => new Promise(r => server.close(r)) });
  }));
}

// The plug-in's page bridge, in the top frame only (effect frames never get it).
function bridgeStub() {
  if (window.top !== window) return;
  const listeners = new Map();
  let next = 1;
  window.__sent = [];
  window.__JUCE__ = { backend: {
    emitEvent(id, payload) { window.__sent.push({ id, payload: JSON.parse(JSON.stringify(payload)) }); },
    addEventListener(id, fn) { const token = next++; listeners.set(token, { id, fn }); return token; },
    removeEventListener(token) { listeners.delete(token); },
  } };
  window.__play = (id, payload) => { for (const l of [...listeners.values()]) if (l.id === id) l.fn(payload); };
}

async function launch() {
  return chromium.launch({ executablePath: CHROMIUM, args: ["--no-sandbox", "--disable-gpu", "--font-render-hinting=none"] });
}

// Opens the page with the stub; returns helpers bound to it.
async function openPage(browser, base, options = {}) {
  const context = await browser.newContext({ viewport: options.viewport || { width: 1040, height: 680 },
    userAgent: options.userAgent, reducedMotion: options.reducedMotion || "reduce" });
  if (options.bridge !== false) await context.addInitScript(bridgeStub);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", e => errors.push(String(e)));
  await page.goto(base + (options.query || "/"));
  const sent = async type => (await page.evaluate(() => window.__sent || [])).map(s => s.payload).filter(m => !type || m.type === type);
  const api = {
    page, context, errors, sent,
    play: msg => page.evaluate(m => window.__play("shell", m), msg),
    clearSent: () => page.evaluate(() => { window.__sent.length = 0; }),
    // Waits until what the page changed has been drawn: a press is routed by what the browser last
    // drew, so one made before a new layout is drawn can land on what used to be there (an effect's
    // frame, in its own process) although the page's boxes already say otherwise.
    painted: () => page.evaluate(() => new Promise(done => requestAnimationFrame(() => requestAnimationFrame(() => done())))),
    // Waits until the page has sent a message of that type (optionally one that passes a test) and returns it.
    waitSent: async (type, test = () => true, timeout = 30000) => {
      const end = Date.now() + timeout;
      for (;;) {
        const found = (await sent(type)).filter(test);
        if (found.length) return found[found.length - 1];
        if (Date.now() > end) throw new Error(`the page sent no "${type}" message that passes the test; sent: ` + JSON.stringify(await sent()));
        await page.waitForTimeout(20);
      }
    },
    shot: async name => {
      fs.mkdirSync(ARTIFACTS, { recursive: true });
      await page.waitForTimeout(150);
      await page.screenshot({ path: path.join(ARTIFACTS, name + ".png") });
    },
    close: () => context.close(),
  };
  return api;
}

// A catalog and chain that look like the real thing.
const CATEGORIES = [
  { id: "vocals", label: "Vocals" }, { id: "distortion", label: "Distortion" }, { id: "drums", label: "Drums" },
  { id: "dynamics", label: "Dynamics" }, { id: "space", label: "Space" }, { id: "FX", label: "FX" }, { id: "utility", label: "Utility" }];
const DAY = 86400000, T0 = Date.UTC(2026, 5, 1);
function plugin(name, fields = {}) {
  const key = name.toLowerCase().replace(/[^a-z0-9]/g, "");
  return Object.assign({ id: "WCLAP-" + key, storeId: "quorvane." + key, name, label: "FX", categories: ["FX"], description: "",
    added: T0, used: 0, version: "1.0.0", kind: "effect", image: "/image/" + key }, fields);
}
const PLUGINS = [
  plugin("Tape Echo Deluxe", { label: "Space", categories: ["space"], description: "Warm tape delay with wow and flutter", added: T0 + 5 * DAY, used: T0 + 1 }),
  plugin("Velvet Verb", { label: "Space", categories: ["space"], description: "Lush hall and plate reverbs", added: T0 + 3 * DAY, used: T0 + 9 }),
  plugin("Grit", { label: "Distortion", categories: ["distortion"], description: "Tube drive and fuzz", added: T0 + 1 * DAY, used: T0 + 5 }),
  plugin("Spectral Glass", { label: "FX · Space", categories: ["FX", "space"], description: "Freezes and smears the spectrum", added: T0 + 8 * DAY }),
  plugin("Delay 10", { label: "Space", categories: ["space"], description: "Ten taps", added: T0 + 2 * DAY }),
  plugin("Delay 2", { label: "Space", categories: ["space"], description: "Two taps", added: T0 + 2 * DAY }),
  plugin("Punch Comp", { label: "Dynamics", categories: ["dynamics"], description: "Bus compressor with tape echo sidechain", added: T0, image: "/image/grey" }),
];
function chainEntry(p, fields = {}) {
  return Object.assign({ name: p.name, id: p.id, storeId: p.storeId, version: p.version, kind: p.kind, bypassed: false, missing: false,
    pageId: 0, page: "", width: 0, height: 0 }, fields);
}
function stateMessage(fields = {}) {
  return Object.assign({ type: "state", api: 3, version: "1.5.2", name: "Quorvane Orlix FX", role: "effect", plugins: PLUGINS,
    categories: CATEGORIES, chain: [], selected: 0, error: "", loading: "", refreshing: false, fetching: false, sort: "dateAdded",
    features: ["render", "drag", "content", "gamepad", "keys", "voice", "mic"], canUpdate: true }, fields);
}

module.exports = { launch, openPage, startServer, stateMessage, chainEntry, plugin, PLUGINS, CATEGORIES, DAY, T0, ARTIFACTS };
