// The shell: start-up, the bar's tabs and buttons, the remembered view, the update offer and the download box.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const H = require("./harness.js");

let server, browser;
test.before(async () => { server = await H.startServer(); browser = await H.launch(); });
test.after(async () => { await browser.close(); await server.close(); });

const [TAPE, VERB, GRIT] = H.PLUGINS;
const threeChain = (fields = {}) => H.stateMessage(Object.assign({ chain: [H.chainEntry(TAPE), H.chainEntry(VERB, { bypassed: true }), H.chainEntry(GRIT)], selected: 1 }, fields));

test("the page says ready once, keeps its overlay until the first state, and sends nothing without a bridge", async () => {
  const p = await H.openPage(browser, server.url);
  await p.waitSent("ready");
  await p.page.waitForTimeout(100);
  assert.deepEqual(await p.sent(), [{ type: "view", mode: "panel", top: 40 }, { type: "ready" }], "the first drawing tells the window what it shows");
  assert.equal(await p.page.isVisible("#boot"), true, "the overlay covers the page until the plug-in answers");
  await p.play(H.stateMessage());
  assert.equal(await p.page.isVisible("#boot"), false);
  assert.equal(await p.page.title(), "Quorvane Orlix FX");
  assert.equal(await p.page.textContent("#brand .brandName"), "Orlix FX");
  assert.deepEqual(p.errors, []);
  await p.close();

  // Without a bridge nothing leaves the page: not then, not by another way, not once one appears.
  const bare = await H.openPage(browser, server.url, { bridge: false });
  await bare.page.evaluate(() => {
    window.__posted = 0;
    const post = window.postMessage.bind(window);
    window.postMessage = (...a) => { window.__posted++; return post(...a); };
  });
  assert.equal(await bare.page.isVisible("#boot"), false, "no bridge: the overlay goes at once");
  assert.equal(await bare.page.isVisible("#browser"), true, "and the empty browser shows");
  const before = server.requests.length;
  for (const id of ["#refresh", "#save", "#load", "#add"]) await bare.page.click(id);
  await bare.page.fill("#search", "grit");
  await bare.page.waitForTimeout(100);                 // what the clicks set off has run
  await bare.page.evaluate(() => {
    window.__late = [];
    window.__JUCE__ = { backend: { emitEvent: (id, payload) => window.__late.push(payload), addEventListener() {}, removeEventListener() {} } };
  });
  await bare.page.waitForTimeout(200);
  assert.deepEqual(await bare.page.evaluate(() => window.__late), [], "nothing was kept to send later");
  assert.equal(await bare.page.evaluate(() => window.__posted), 0, "nor posted");
  assert.deepEqual(server.requests.slice(before), [], "nor fetched");
  assert.deepEqual(bare.errors, []);
  await bare.close();
});

test("the brand shows the plug-in name without a leading Quorvane only when something follows it", async () => {
  const p = await H.openPage(browser, server.url);
  for (const [name, shown] of [["Quorvane", "Quorvane"], ["Quorvane Orlix", "Orlix"], ["Other Rack", "Other Rack"]]) {
    await p.play(H.stateMessage({ name }));
    assert.equal(await p.page.textContent("#brand .brandName"), shown, name);
  }
  await p.close();
});

test("a three-effect chain makes three tabs with names, short names, bypass and missing marks", async () => {
  const p = await H.openPage(browser, server.url);
  await p.play(threeChain({ chain: [H.chainEntry(TAPE), H.chainEntry(VERB, { bypassed: true }), H.chainEntry(GRIT, { missing: true })], selected: 0 }));
  const tabs = await p.page.$$eval("#tabs .tab", ts => ts.map(t => ({
    full: t.querySelector(".full").textContent, short: t.querySelector(".short").textContent, cls: t.className,
    power: t.querySelector(".power").title })));
  assert.deepEqual(tabs.map(t => [t.full, t.short]), [["Tape Echo Deluxe", "Tape ED"], ["Velvet Verb", "Velvet V"], ["Grit", "Grit"]]);
  assert.match(tabs[1].cls, /bypassed/);
  assert.equal(tabs[1].power, "Turn on");
  assert.equal(tabs[0].power, "Bypass");
  assert.match(tabs[2].cls, /missing/);
  await p.close();
});

test("a narrow bar drops the version, then shows short names", async () => {
  const p = await H.openPage(browser, server.url, { viewport: { width: 520, height: 400 } });
  const [, , , GLASS] = H.PLUGINS;
  await p.play(threeChain({ selected: 0, chain: [TAPE, VERB, GRIT, GLASS].map(e => H.chainEntry(e)) }));
  const look = () => p.page.evaluate(() => ({
    fit: [1, 2, 3, 4, 5].filter(i => document.getElementById("bar").classList.contains("fit" + i)),
    version: getComputedStyle(document.getElementById("version")).display,
    short: getComputedStyle(document.querySelector(".tab .short")).display }));
  const narrow = await look();
  assert.ok(narrow.fit.includes(1) && narrow.fit.includes(4), JSON.stringify(narrow));
  assert.equal(narrow.version, "none");
  assert.equal(narrow.short, "inline");
  await p.shot("bar-narrow");
  await p.page.setViewportSize({ width: 1400, height: 600 });
  await p.page.waitForTimeout(100);
  assert.deepEqual((await look()).fit, [], "a wide window needs no step");
  await p.close();
});

test("bypass, remove, select and the bar buttons send their messages", async () => {
  const p = await H.openPage(browser, server.url);
  await p.play(threeChain());
  await p.clearSent();
  await p.page.click("#tabs .tab:nth-child(2) .power");
  await p.page.hover("#tabs .tab:nth-child(3)");
  await p.page.click("#tabs .tab:nth-child(3) .close");
  await p.page.click("#tabs .tab:nth-child(1) .tname");
  for (const id of ["#refresh", "#save", "#load"]) await p.page.click(id);
  const sent = (await p.sent()).filter(m => !["view", "keyboard"].includes(m.type));
  assert.deepEqual(sent, [
    { type: "bypass", index: 1, bypassed: false },
    { type: "remove", index: 2 },
    { type: "select", index: 0 },
    { type: "refresh" }, { type: "saveChain" }, { type: "loadChain" }]);
  await p.close();
});

async function drag(p, from, dx, steps = 12) {
  const box = await p.page.locator(`#tabs .tab:nth-child(${from + 1}) .tname`).boundingBox();
  const x = box.x + box.width / 2, y = box.y + box.height / 2;
  await p.page.mouse.move(x, y);
  await p.page.mouse.down();
  for (let i = 1; i <= steps; i++) await p.page.mouse.move(x + (dx * i) / steps, y);
  await p.page.mouse.up();
  // The tab has settled, and the tabs are drawn from the chain again: at once after a click or a
  // drag back home, a second after a move that the plug-in (this stub) never answers. Until then
  // the tabs stand where the move left them, and a redraw could come between reading a tab's box
  // and pressing it.
  await p.page.waitForFunction(() => held === null && [...document.querySelectorAll("#tabs .tab")].every(t => !t.style.transform));
}

test("dragging a tab reorders by slots; a small drag is a click, and an instrument stays first", async () => {
  const p = await H.openPage(browser, server.url);
  await p.play(threeChain({ selected: 0 }));
  await p.clearSent();
  await drag(p, 0, 2000);                      // pushed against the right limit: the last slot
  assert.deepEqual(await p.waitSent("move"), { type: "move", index: 0, to: 2 });
  await p.clearSent();
  await drag(p, 2, -2000);
  assert.deepEqual(await p.waitSent("move"), { type: "move", index: 2, to: 0 });
  await p.clearSent();
  await drag(p, 1, 4, 2);                      // 4 px: a click
  assert.equal((await p.sent("move")).length, 0);
  assert.deepEqual(await p.waitSent("select"), { type: "select", index: 1 });

  // The plug-in refused the move (no new chain): the tabs come back in the old order.
  await drag(p, 0, 2000);
  assert.deepEqual(await p.page.$$eval("#tabs .tab .full", ts => ts.map(t => t.textContent)), ["Tape Echo Deluxe", "Velvet Verb", "Grit"]);
  assert.equal(await p.page.$$eval("#tabs .tab", ts => ts.filter(t => t.style.transform).length), 0);

  const synth = H.plugin("Nebula Synth", { kind: "instrument" });
  await p.play(H.stateMessage({ role: "instrument", plugins: [...H.PLUGINS, synth], chain: [H.chainEntry(synth), H.chainEntry(TAPE), H.chainEntry(VERB)] }));
  await p.clearSent();
  await drag(p, 0, 400);
  await drag(p, 2, -2000);
  assert.deepEqual((await p.sent("move")), [{ type: "move", index: 2, to: 1 }], "nothing moves before the instrument");
  await p.close();
});

test("the remembered view reopens the browser for that chain, and an empty chain always opens it", async () => {
  const p = await H.openPage(browser, server.url);
  await p.play(threeChain());
  assert.equal(await p.page.isVisible("#browser"), false, "the first view of a chain is its effect");
  await p.page.click("#add");
  assert.equal(await p.page.isVisible("#browser"), true);
  await p.page.keyboard.press("Escape");
  assert.equal(await p.page.isVisible("#browser"), false, "Escape closes the browser");
  await p.page.click("#add");
  await p.close();

  // A new window on the same chain opens where the user left it (the key is per chain).
  const again = await H.openPage(browser, server.url);
  await again.page.evaluate(() => localStorage.setItem("view:quorvane.tapeechodeluxe|quorvane.velvetverb|quorvane.grit", "adding"));
  await again.play(threeChain());
  assert.equal(await again.page.isVisible("#browser"), true);
  assert.equal(await again.page.textContent("#btitle"), "Add an effect");
  await again.play(H.stateMessage({ chain: [] }));
  assert.equal(await again.page.isVisible("#browser"), true);
  await again.page.click("#add");
  assert.equal(await again.page.isVisible("#browser"), true, "the add button of an empty chain only stays lit");
  assert.equal(await again.page.getAttribute("#add", "class"), "icon-btn lit");
  await again.close();
});

test("adding the first effect closes the browser; a failed add keeps it open with the error", async () => {
  const p = await H.openPage(browser, server.url);
  await p.play(H.stateMessage({ loading: "Grit" }));
  await p.play(H.stateMessage({ loading: "", error: "Grit couldn't be opened" }));
  assert.equal(await p.page.isVisible("#browser"), true);
  assert.equal(await p.page.textContent("#notice"), "Grit couldn't be opened");
  await p.play(H.stateMessage({ loading: "Grit", error: "" }));
  await p.play(H.stateMessage({ loading: "", chain: [H.chainEntry(GRIT)] }));
  assert.equal(await p.page.isVisible("#browser"), false);
  await p.close();
});

test("the update offer on a Mac asks, downloads through the plug-in and shows its progress", async () => {
  const mac = "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 (KHTML, like Gecko)";
  const p = await H.openPage(browser, server.url, { userAgent: mac });
  await p.play(threeChain({ version: "1.4.9" }));
  assert.equal(await p.page.textContent("#updateBox p"), "A new version of Quorvane Orlix, 1.5.1, is available. Download it now?");
  assert.equal(await p.page.isVisible("#update"), true);
  await p.page.click("#updateBox .btn.primary");
  const update = await p.waitSent("update");
  assert.match(update.url, /\/plugins\/Orlix\/Quorvane%20Orlix%201\.5\.1\.pkg$/);
  await p.page.evaluate(() => { window.__card = document.querySelector("#updateBox .card-box"); });
  await p.play({ type: "update", state: "progress", progress: 0.42, error: "" });
  assert.equal(await p.page.$eval("#updateBox .meter > i", i => i.style.width), "42%");
  await p.play({ type: "update", state: "progress", progress: 0.43, error: "" });
  assert.equal(await p.page.$eval("#updateBox .meter > i", i => i.style.width), "43%");
  assert.equal(await p.page.evaluate(() => window.__card === document.querySelector("#updateBox .card-box")), true,
    "progress changes the box in place: its card doesn't come in again");
  await p.play({ type: "update", state: "failed", progress: 0, error: "the download failed" });
  assert.equal(await p.page.textContent("#updateBox p"), "The download didn't work: the download failed.");
  await p.page.click("#updateBox .btn:not(.primary)");
  assert.equal(await p.page.isVisible("#updateBox"), false);
  await p.close();

  for (const [version, name, offered] of [["1.5.1.7", "Quorvane Orlix", false], ["1.10.0", "Quorvane Orlix", false],
    ["1.4.0", "Quorvane Orlix Beta", false], ["0.9.9", "Quorvane Orlix", true]]) {
    const q = await H.openPage(browser, server.url, { userAgent: mac });
    await q.play(threeChain({ version, name }));
    assert.equal(await q.page.isVisible("#update"), offered, `${name} ${version}`);
    await q.close();
  }
  const linux = await H.openPage(browser, server.url);
  await linux.play(threeChain({ version: "0.1.0" }));
  assert.equal(await linux.page.isVisible("#update"), false, "no installer for this system");
  await linux.close();
});

test("the content download box follows the loading effect and can be hidden", async () => {
  const p = await H.openPage(browser, server.url);
  await p.play(threeChain({ loading: "Velvet Verb" }));
  await p.play({ type: "download", name: "Someone Else", done: 1, total: 2 });
  assert.equal(await p.page.isVisible("#downloadBox"), false, "a download of another effect is dropped");
  await p.play({ type: "download", name: "Velvet Verb", done: 2_000_000, total: 1_250_000_000 });
  await p.page.evaluate(() => { window.__card = document.querySelector("#downloadBox .card-box"); });
  await p.play({ type: "download", name: "Velvet Verb", done: 12_400_000, total: 1_250_000_000 });
  assert.equal(await p.page.textContent("#downloadBox p"), "Downloading Velvet Verb’s content: 12 of 1,250 MB");
  assert.equal(await p.page.$eval("#downloadBox .meter > i", i => i.style.width), "0.992%");
  assert.equal(await p.page.evaluate(() => window.__card === document.querySelector("#downloadBox .card-box")), true,
    "progress changes the box in place");
  await p.shot("download-box");
  await p.page.click("#downloadBox .btn");
  assert.equal(await p.page.isVisible("#downloadBox"), false);
  await p.play({ type: "download", name: "Velvet Verb", done: 13_000_000, total: 1_250_000_000 });
  assert.equal(await p.page.isVisible("#downloadBox"), false, "hidden until the download ends");
  await p.play(threeChain({ loading: "" }));
  await p.play(threeChain({ loading: "Velvet Verb" }));
  await p.play({ type: "download", name: "Velvet Verb", done: 1, total: 0 });
  assert.equal(await p.page.textContent("#downloadBox p"), "Downloading Velvet Verb’s content");
  await p.close();
});

test("a malformed message from the plug-in is skipped as far as it is malformed, and the next one is drawn whole", async () => {
  const p = await H.openPage(browser, server.url);
  const macros = (links, fields = {}) => Object.assign({ type: "macros", shown: 8, open: true, learning: -1,
    macros: Array.from({ length: 16 }, (_, i) => ({ name: "", display: "Macro " + (i + 1), value: 0, links: i === 0 ? links : [] })) }, fields);
  const good = { effect: 0, param: 1, effectName: "Tape Echo Deluxe", name: "Time", start: 0.2, end: 0.8, now: 0.5,
    startText: "a", endText: "b", nowText: "c" };
  await p.play(threeChain({ selected: 0 }));
  await p.play(macros([good]));
  const bad = [
    Object.assign(macros([good]), { macros: [null, ...macros([good]).macros.slice(1)] }),
    macros([null, good]),
    macros("not a list"),
    macros([Object.assign({}, good, { effect: "0\"] *" })]),
    threeChain({ plugins: [null, ...H.PLUGINS], chain: [null, H.chainEntry(VERB)], selected: 1 }),
    threeChain({ name: 42, version: { v: 1 }, error: ["no"] }),
    threeChain({ chain: "three" }),
    { type: "macroTextBad", index: "0/1/1\"], #x, [data-box=\"", param: 1, isEnd: true },
    { type: "macroParams", index: 0, params: [null, 3, { param: "x" }] },
    { type: "window", width: 900 },
    { type: "download", name: null },
  ];
  for (const m of bad) await p.play(m);
  assert.deepEqual(p.errors, [], "nothing threw");

  // The next valid messages are drawn whole.
  await p.play(threeChain({ selected: 0, name: "Quorvane Orlix FX" }));
  await p.play(macros([good, Object.assign({}, good, { effect: 1, param: 2, effectName: "Velvet Verb", name: "Size" })]));
  assert.deepEqual(await p.page.$$eval("#tabs .tab .full", ts => ts.map(t => t.textContent)), ["Tape Echo Deluxe", "Velvet Verb", "Grit"]);
  assert.equal(await p.page.textContent("#brand .brandName"), "Orlix FX");
  assert.deepEqual(await p.page.$$eval("#tabs .tab .links", ls => ls.map(l => l.textContent)), ["1", "1"]);
  assert.equal(await p.page.$$eval("#strip .cell", cs => cs.length), 8);
  assert.equal(await p.page.textContent('#strip .cell[data-macro="0"] .mfoot span'), "2");
  assert.deepEqual(p.errors, []);
  await p.close();
});

test("typing in a text field keeps the keyboard; a click elsewhere gives it back to the host", async () => {
  const p = await H.openPage(browser, server.url);
  await p.play(H.stateMessage());
  await p.clearSent();
  await p.page.click("#search");
  assert.deepEqual(await p.waitSent("keyboard"), { type: "keyboard", typing: true, keys: [] });
  await p.clearSent();
  await p.page.click("#btitle");
  assert.deepEqual(await p.waitSent("keyboard"), { type: "keyboard", typing: false, keys: [] });
  assert.equal(await p.page.evaluate(() => document.activeElement === document.body), true);
  await p.close();
});

test("files dragged onto the window are refused", async () => {
  const p = await H.openPage(browser, server.url);
  await p.play(H.stateMessage());
  const refused = await p.page.evaluate(() => {
    const ev = new DragEvent("drop", { cancelable: true, bubbles: true, dataTransfer: new DataTransfer() });
    return !document.body.dispatchEvent(ev);
  });
  assert.equal(refused, true);
  await p.close();
});
