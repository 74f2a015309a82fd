// The page in WebKitGTK, the engine the editor shows it in: MiniBrowser under the test display loads a copy of the
// page whose bridge stub reports what the page sends to this test's server and plays the messages the test queues.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { spawn } = require("node:child_process");
const H = require("./harness.js");

const MINIBROWSER = ["/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser", "/usr/lib/webkit2gtk-4.1/MiniBrowser"].find(f => fs.existsSync(f));
const skip = !process.env.DISPLAY ? "needs a display (run under xvfb-run)" : !MINIBROWSER ? "no WebKitGTK MiniBrowser" : false;

function stub() {
  const listeners = [];
  const report = line => fetch("/report", { method: "POST", body: line });
  window.addEventListener("error", e => report("error " + e.message + " @" + e.lineno));
  window.__JUCE__ = { backend: {
    emitEvent(id, payload) { report(JSON.stringify(payload)); },
    addEventListener(id, fn) { listeners.push(fn); return listeners.length; },
    removeEventListener() {},
  } };
  (async function next() {
    try {
      const list = await (await fetch("/next", { cache: "no-store" })).json();
      for (const m of list) for (const fn of listeners) fn(m);
    } catch (e) { }
    setTimeout(next, 50);
  })();
}

test("the page runs in WebKitGTK: ready, state, view, and an isolated effect frame", { skip, timeout: 120000 }, async () => {
  const page = fs.readFileSync(path.join(__dirname, "../../Resources/index.html"), "utf8");
  const marker = "<script>\n\"use strict\";";
  assert.ok(page.includes(marker));
  const stubbed = page.replace(marker, `<script>(${stub})();</script>\n` + marker);
  const sent = [], queue = [];
  const server = await H.startServer((req, res, url) => {
    if (url.pathname === "/webkit") { res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" }); res.end(stubbed); return true; }
    if (url.pathname === "/next") { res.writeHead(200, { "Content-Type": "application/json" }); res.end(JSON.stringify(queue.splice(0))); return true; }
    if (url.pathname === "/report") {
      let body = "";
      req.on("data", c => (body += c));
      req.on("end", () => { sent.push(body); res.writeHead(204); res.end(); });
      return true;
    }
    return false;
  });
  const browser = spawn(MINIBROWSER, ["--geometry=1040x700", server.url + "/webkit"], { detached: true, stdio: "ignore" });
  const waitFor = async (what, test, from = 0) => {
    const end = Date.now() + 60000;
    for (;;) {
      const found = sent.slice(from).map(s => { try { return JSON.parse(s); } catch (e) { return { type: s }; } }).find(test);
      if (found) return found;
      if (Date.now() > end) throw new Error("WebKit page never sent " + what + "; it sent: " + sent.join("\n"));
      await new Promise(r => setTimeout(r, 50));
    }
  };
  try {
    await waitFor("ready", m => m.type === "ready");
    queue.push(H.stateMessage({ chain: [H.chainEntry(H.PLUGINS[0], { pageId: 3, page: "/fx/3/index.html?probe=1", width: 640, height: 360 })] }));
    assert.deepEqual(await waitFor("the page's view", m => m.type === "view" && m.mode === "page"), { type: "view", mode: "page", top: 40, width: 640, height: 360 });
    const fx = await waitFor("the effect's bytes", m => m.type === "fx");
    assert.equal(fx.id, 3);
    assert.deepEqual(JSON.parse(Buffer.from(fx.data, "base64").toString()),
      { parentDocument: "blocked", parentBridge: "blocked", ownBridge: "undefined" }, "the effect frame cannot reach the rack page");
    const mark = sent.length;
    queue.push(H.stateMessage({ chain: [] }));
    await waitFor("the browser's view", m => m.type === "view" && m.mode === "panel", mark);
    assert.deepEqual(sent.filter(s => s.startsWith("error")), []);
  } finally {
    const exited = new Promise(r => (browser.exitCode !== null ? r() : browser.once("exit", r)));
    try { process.kill(-browser.pid, "SIGTERM"); } catch (e) { }
    await Promise.race([exited, new Promise(r => setTimeout(r, 5000))]);
    await server.close();
  }
});
