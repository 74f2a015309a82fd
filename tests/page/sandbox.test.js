// The Sandbox: the key gate, the Sandbox list, and the editing dock, against a stub Sandbox service on 127.0.0.1.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const http = require("node:http");
const H = require("./harness.js");

const KEY = "team-key-7f3a";
const FOG = H.plugin("Fog Machine", { storeId: "quorvane.auto.fog", id: "WCLAP-fog", added: H.T0 });
const HAZE = H.plugin("Haze Box", { storeId: "quorvane.auto.haze", id: "WCLAP-haze", added: H.T0 });
const SYNTHY = H.plugin("Sandbox Synth", { storeId: "quorvane.auto.synth", id: "WCLAP-sbs", kind: "instrument" });
const PLUGINS = [...H.PLUGINS, FOG, HAZE, SYNTHY];

// The service: conversations per effect, recorded requests, optional delays per effect.
function startService() {
  // `hold`: while set, polls of a conversation's items wait in `held` until `release()`.
  const svc = { requests: [], threads: {}, delay: {}, builds: [], down: false, hold: false, held: [] };
  svc.release = () => { svc.hold = false; for (const run of svc.held.splice(0)) run(); };
  const reply = (res, status, body) => {
    res.writeHead(status, { "Content-Type": "application/json", "Access-Control-Allow-Origin": "*" });
    res.end(JSON.stringify(body));
  };
  svc.server = http.createServer((req, res) => {
    if (req.method === "OPTIONS") {
      res.writeHead(204, { "Access-Control-Allow-Origin": "*", "Access-Control-Allow-Headers": "Authorization, Content-Type",
        "Access-Control-Allow-Methods": "GET, POST" });
      res.end();
      return;
    }
    let body = "";
    req.on("data", c => (body += c));
    req.on("end", () => {
      const url = new URL(req.url, "http://x");
      svc.requests.push({ method: req.method, url: req.url, auth: req.headers.authorization, cache: req.headers["cache-control"], body });
      if (req.headers.authorization !== "Bearer " + KEY) return reply(res, 401, { error: "unknown key" });
      const parts = url.pathname.split("/").map(decodeURIComponent);      // ["", "v1", "plugins", id, "threads", t, op]
      const id = parts[3];
      const run = () => {
        if (url.pathname === "/v1/me") return reply(res, 200, { name: "Ann" });
        if (url.pathname === "/v1/plugins") return reply(res, 200, { plugins: svc.builds });
        const list = svc.threads[id] || (svc.threads[id] = []);
        const active = () => { for (const t of list) { const turn = t.turns[t.turns.length - 1]; if (turn && /working|building/.test(turn.status)) return Object.assign({ thread: t.id }, turn); } return null; };
        if (parts.length === 4) return reply(res, 200, { threads: list.map(t => ({ id: t.id, title: t.title, by: t.by })), active: active() });
        if (parts[4] === "threads" && parts.length === 5) {
          const t = { id: "t" + (list.length + 1), title: "", by: "Ann", items: [], turns: [] };
          list.unshift(t);
          return reply(res, 200, { id: t.id, title: t.title, by: t.by });
        }
        const t = list.find(x => x.id === parts[5]);
        if (!t) return reply(res, 404, { error: "no such conversation" });
        if (parts[6] === "turns") {
          const text = JSON.parse(body).text;
          t.items.push({ kind: "you", text, by: "Ann" });
          const turn = { id: "u" + (t.turns.length + 1), status: "working", detail: "" };
          t.turns.push(turn);
          return reply(res, 200, Object.assign({ thread: t.id }, turn));
        }
        if (parts[6] === "stop") { t.turns[t.turns.length - 1].status = "stopped"; return reply(res, 200, {}); }
        const after = +url.searchParams.get("after") || 0;
        return reply(res, 200, { items: t.items.slice(after), next: t.items.length, turns: t.turns, active: active() });
      };
      const isPoll = req.method === "GET" && parts[4] === "threads" && parts.length === 6;
      if (svc.hold && isPoll) { svc.held.push(run); return; }
      setTimeout(run, svc.delay[id] || 0);
    });
  });
  return new Promise(resolve => svc.server.listen(0, "127.0.0.1", () => {
    svc.url = `http://127.0.0.1:${svc.server.address().port}`;
    resolve(svc);
  }));
}

let server, browser, svc;
test.before(async () => { server = await H.startServer(); browser = await H.launch(); svc = await startService(); });
test.after(async () => { await browser.close(); await server.close(); await new Promise(r => svc.server.close(r)); });

// Waits (up to 30 s) until `test()` holds on this side; answers whether it did.
async function until(test) {
  for (const end = Date.now() + 30000; !test();) {
    if (Date.now() > end) return false;
    await new Promise(r => setTimeout(r, 20));
  }
  return true;
}
const open = (options = {}) => H.openPage(browser, server.url, Object.assign({ query: "/?sandbox=" + encodeURIComponent(options.service || svc.url) }, options));
const titles = p => p.page.$$eval("#grid .card .cname, #hero:not([hidden]) .hname", ns => ns.map(n => n.textContent).sort());

test("the gate checks a trimmed key, lets the user in, and shows the Sandbox list once the plug-in confirms", async () => {
  const p = await open();
  await p.play(H.stateMessage({ plugins: PLUGINS, sandbox: false }));
  await p.page.click("#version", { modifiers: ["Alt"] });
  assert.equal(await p.page.isVisible("#gate"), true);
  assert.equal(await p.page.evaluate(() => document.activeElement.id), "gateKey");
  await p.page.keyboard.type("not-ours");
  await p.page.keyboard.press("Enter");
  await p.page.waitForSelector("#gateErr:not([hidden])");
  assert.equal(await p.page.textContent("#gateErr"), "That team key isn't one of ours.");
  await p.page.fill("#gateKey", "   " + KEY + "  ");
  await p.page.keyboard.press("Enter");
  assert.deepEqual(await p.waitSent("sandbox"), { type: "sandbox", on: true });
  assert.equal(svc.requests.filter(r => r.url === "/v1/me").pop().auth, "Bearer " + KEY, "the key is trimmed");
  assert.equal(svc.requests.pop().cache, "no-cache", "and asks for no caching");
  assert.equal(await p.page.isVisible("#gate"), false);
  assert.equal(await p.page.isVisible("#browser"), true);
  await p.play(H.stateMessage({ plugins: PLUGINS, sandbox: true }));
  assert.equal(await p.page.textContent("#btitle"), "Sandbox");
  assert.deepEqual(await titles(p), ["Fog Machine", "Haze Box"]);

  // The key lives in memory only: never in storage, never in an address.
  assert.equal(await p.page.evaluate(k => Object.keys(localStorage).some(x => (localStorage.getItem(x) || "").includes(k)), KEY), false);
  assert.ok(svc.requests.every(r => !r.url.includes(KEY)) && server.requests.every(u => !u.includes(KEY)));

  await p.page.click("#version", { modifiers: ["Alt"] });
  await p.clearSent();
  await p.page.click("#gateLeave");
  assert.deepEqual(await p.sent("sandbox"), [{ type: "sandbox", on: false }]);
  await p.play(H.stateMessage({ plugins: H.PLUGINS, sandbox: false }));
  assert.notEqual(await p.page.textContent("#btitle"), "Sandbox");
  await p.close();
});

test("the gate says when the service can't be reached, and a plug-in without the switch has no gate", async () => {
  const dead = http.createServer();
  await new Promise(r => dead.listen(0, "127.0.0.1", r));
  const closed = `http://127.0.0.1:${dead.address().port}`;
  await new Promise(r => dead.close(r));
  const p = await open({ service: closed });
  await p.play(H.stateMessage({ sandbox: false }));
  await p.page.click("#version", { modifiers: ["Alt"] });
  await p.page.fill("#gateKey", KEY);
  await p.page.keyboard.press("Enter");
  await p.page.waitForSelector("#gateErr:not([hidden])");
  assert.equal(await p.page.textContent("#gateErr"), "The Sandbox can't be reached.");
  await p.close();

  const q = await open();
  await q.play(H.stateMessage());
  await q.page.click("#version", { modifiers: ["Alt"] });
  assert.equal(await q.page.isVisible("#gate"), false);
  assert.equal(await q.page.isVisible("#sandbox"), false, "no switch and no Sandbox entries: no Sandbox button");
  await q.close();
});

test("the Sandbox button flips the list and closes the browser when pressed again", async () => {
  const p = await open();
  await p.play(H.stateMessage({ plugins: PLUGINS, sandbox: true, chain: [H.chainEntry(H.PLUGINS[0])] }));
  await p.page.click("#sandbox");
  assert.equal(await p.page.textContent("#btitle"), "Sandbox");
  assert.match(await p.page.getAttribute("#sandbox", "class"), /lit/);
  assert.deepEqual(await titles(p), ["Fog Machine", "Haze Box"]);
  await p.page.click("#sandbox");
  assert.equal(await p.page.isVisible("#browser"), false);
  await p.close();
});

test("instruments wanted but only Sandbox effects: the note says where they go", async () => {
  const p = await open();
  await p.play(H.stateMessage({ plugins: [...H.PLUGINS, FOG, HAZE], sandbox: true, role: "instrument" }));
  await p.page.click("#sandbox");
  assert.equal(await p.page.textContent("#empty"), "Fog Machine and Haze Box are effects: add them after an instrument.");
  await p.close();
});

test("the dock: conversations, a turn with its chip, stop, a failed detail, and the build that swaps in", async () => {
  svc.threads["quorvane.auto.fog"] = [{ id: "t1", title: "Brighter", by: "Ann", turns: [{ id: "u1", status: "done", detail: "" }],
    items: [{ kind: "you", text: "Make it brighter", by: "Ann" }, { kind: "step", text: "Editing filter.c" }, { kind: "claude", text: "Done: the tilt is up 3 dB.\nTry it." }] },
    { id: "t0", title: "", by: "Bo", turns: [], items: [] }];
  svc.builds = [{ id: "quorvane.auto.fog", built: new Date(H.T0 + 500).toISOString() }];
  const p = await open();
  await p.page.evaluate(k => localStorage.setItem("sandbox:key", k), KEY);
  await p.page.reload();
  assert.equal(await p.page.evaluate(() => localStorage.getItem("sandbox:key")), null, "a stored key is taken into memory and removed");
  const chain = [H.chainEntry(FOG, { pageId: 4, page: "/fx/4/index.html", width: 560, height: 360 })];
  await p.play(H.stateMessage({ plugins: PLUGINS, sandbox: true, chain }));
  assert.equal(await p.page.isVisible("#edit"), true);
  await p.page.click("#edit");
  await p.page.waitForSelector("#log .lg.claude");
  assert.deepEqual(await p.page.$$eval("#log .lg", ls => ls.map(l => [l.className, l.textContent])), [
    ["lg you", "DoneAnnMake it brighter"], ["lg step", "Editing filter.c"], ["lg claude", "Done: the tilt is up 3 dB.\nTry it."]]);
  assert.deepEqual(await p.page.$$eval("#threads option", os => os.map(o => o.textContent)), ["Brighter · Ann", "New conversation · Bo"]);
  assert.equal((await p.waitSent("view", m => m.width === 560 + 340)).height, 360, "the window grows by the dock");
  assert.match(await p.page.evaluate(() => document.body.className), /docked/);

  await p.page.fill("#dockText", "Now warmer, please");
  await p.page.keyboard.press("Enter");
  await p.page.waitForSelector("#log .tchip .dot");
  const turn = svc.requests.find(r => r.url.endsWith("/turns"));
  assert.equal(turn.url, "/v1/plugins/quorvane.auto.fog/threads/t1/turns");
  assert.deepEqual(JSON.parse(turn.body), { text: "Now warmer, please" });
  assert.equal(await p.page.inputValue("#dockText"), "");
  assert.equal(await p.page.isVisible("#dockStop"), true);
  assert.equal(await p.page.isVisible("#dockSend"), false);
  await p.shot("sandbox-dock");
  // Stop pressed while a poll is out: one poll at a time, so the items it brings come once.
  svc.hold = true;
  const polls = () => svc.requests.filter(r => r.method === "GET" && r.url.startsWith("/v1/plugins/quorvane.auto.fog/threads/t1?")).length;
  const before = polls();
  await until(() => svc.held.length > 0);
  assert.equal(svc.held.length, 1, "a poll is out");
  await p.page.click("#dockStop");
  await until(() => svc.requests.some(r => r.url.endsWith("/t1/stop")));
  await p.page.waitForTimeout(300);
  assert.equal(polls(), before + 1, "no second poll while the first is out");
  svc.threads["quorvane.auto.fog"][0].items.push({ kind: "claude", text: "Warmer it is." });
  const builds = () => svc.requests.filter(r => r.url === "/v1/plugins").length, watched = builds();
  svc.release();
  await p.page.waitForFunction(() => [...document.querySelectorAll("#log .tchip")].some(c => c.textContent === "Stopped"));
  assert.deepEqual(await p.page.$$eval("#log .lg.claude", ls => ls.map(l => l.textContent)), ["Done: the tilt is up 3 dB.\nTry it.", "Warmer it is."]);
  assert.ok(svc.requests.some(r => r.method === "POST" && r.url === "/v1/plugins/quorvane.auto.fog/threads/t1/stop"));

  // The turn stopped: the watch ran and found a build only 500 ms newer than the catalog's, no newer build.
  assert.ok(await until(() => builds() > watched), "the watch asked for the builds");
  await p.page.waitForTimeout(100);
  assert.deepEqual(await p.sent("refresh"), [], "a build within 1000 ms of the catalog's is not newer");

  // A turn that fails shows its detail; when it ends, a build newer than the catalog's asks for one refresh.
  await p.page.fill("#dockText", "And add a drive knob");
  await p.page.keyboard.press("Enter");
  await p.page.waitForSelector("#log .tchip .dot");
  const fog = svc.threads["quorvane.auto.fog"][0];
  fog.turns[fog.turns.length - 1].status = "failed";
  fog.turns[fog.turns.length - 1].detail = "the build failed: drive.c:12";
  svc.builds = [{ id: "quorvane.auto.fog", built: new Date(H.T0 + 60000).toISOString() }];
  await p.page.waitForSelector("#log .lg.error");
  assert.equal(await p.page.textContent("#log .lg.error"), "the build failed: drive.c:12");
  assert.deepEqual(await p.waitSent("refresh"), { type: "refresh" });
  await p.close();
});

test("an answer for an earlier effect is dropped when another Sandbox effect comes up; a 401 forgets the key", async () => {
  svc.release();
  svc.threads["quorvane.auto.fog"] = [{ id: "t1", title: "Fog talk", by: "Ann", turns: [], items: [{ kind: "claude", text: "about fog" }] }];
  svc.threads["quorvane.auto.haze"] = [{ id: "t1", title: "Haze talk", by: "Ann", turns: [], items: [{ kind: "claude", text: "about haze" }] }];
  svc.delay["quorvane.auto.fog"] = 600;
  const p = await open();
  await p.page.evaluate(() => { localStorage.setItem("sandbox:open", "quorvane.auto.fog"); });
  await p.page.evaluate(k => localStorage.setItem("sandbox:key", k), KEY);
  await p.page.reload();
  const chain = [H.chainEntry(FOG, { pageId: 4, page: "/fx/4/index.html", width: 560, height: 360 }),
    H.chainEntry(HAZE, { pageId: 5, page: "/fx/5/index.html", width: 560, height: 360 })];
  await p.play(H.stateMessage({ plugins: PLUGINS, sandbox: true, chain, selected: 0 }));
  assert.equal(await p.page.isVisible("#dock"), true, "the dock reopens on the effect it was open for");
  await p.page.evaluate(() => localStorage.setItem("sandbox:open", "quorvane.auto.haze"));
  await p.play(H.stateMessage({ plugins: PLUGINS, sandbox: true, chain, selected: 1 }));
  await p.page.waitForSelector("#log .lg.claude");
  await p.page.waitForTimeout(900);
  assert.deepEqual(await p.page.$$eval("#log .lg", ls => ls.map(l => l.textContent)), ["about haze"]);
  assert.equal(await p.page.textContent("#dock .dname"), "Haze Box");
  delete svc.delay["quorvane.auto.fog"];

  // The service no longer takes the key: the dock asks for it again.
  await p.page.evaluate(() => { window.__realFetch = window.fetch; window.fetch = (u, init) => window.__realFetch(u, Object.assign({}, init, { headers: Object.assign({}, init.headers, { Authorization: "Bearer revoked" }) })); });
  await p.page.click("#edit");
  await p.page.click("#edit");
  await p.page.waitForSelector("#dockKey:not([hidden])");
  assert.equal(await p.page.isVisible("#dockText"), false);
  await p.close();
});
