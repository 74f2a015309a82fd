// The catalog browser: search, categories, sort orders, the hero, picking (add and replace), versions and cover colours.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const H = require("./harness.js");

let server, browser;
test.before(async () => { server = await H.startServer(); browser = await H.launch(); });
test.after(async () => { await browser.close(); await server.close(); });

const [TAPE, VERB, GRIT] = H.PLUGINS;
const listed = p => p.page.evaluate(() => [
  ...(document.getElementById("hero").hidden ? [] : ["hero:" + document.querySelector("#hero .hname").textContent]),
  ...[...document.querySelectorAll("#grid .card .cname")].map(n => n.textContent)]);
const cardOf = (p, name) => p.page.locator("#grid .card, #hero").filter({ has: p.page.locator(`.cname, .hname`, { hasText: new RegExp("^" + name + "$") }) });
const actionsOf = async (p, name) => (await cardOf(p, name).locator(".actions .btn").allTextContents()).map(t => t.trim());

test("search matches every word in name, label and description, and says when nothing does", async () => {
  const p = await H.openPage(browser, server.url);
  await p.play(H.stateMessage());
  const search = async text => { await p.page.fill("#search", text); return listed(p); };
  assert.deepEqual(await search("tape sidechain"), ["Punch Comp"]);
  assert.deepEqual((await search("TAPE echo")).sort(), ["Punch Comp", "Tape Echo Deluxe"]);
  assert.deepEqual(await search("warm delay"), ["Tape Echo Deluxe"], "words are found in the description too");
  assert.deepEqual(await search("zzz"), []);
  assert.equal(await p.page.textContent("#empty"), 'Nothing matches "zzz".');
  await p.page.fill("#search", "grit");
  await p.clearSent();
  await p.page.press("#search", "Enter");
  assert.deepEqual(await p.waitSent("add"), { type: "add", id: GRIT.id }, "Enter runs the first entry's first action");
  await p.close();
});

test("category chips count the pool, filter it and fall back to all when their entries leave", async () => {
  const p = await H.openPage(browser, server.url);
  await p.play(H.stateMessage());
  const chips = await p.page.$$eval("#chips .chip", cs => cs.map(c => c.textContent));
  assert.deepEqual(chips, ["All7", "Distortion1", "Dynamics1", "Space5", "FX1"]);
  await p.page.click("#chips .chip:has-text('Distortion')");
  assert.deepEqual(await listed(p), ["Grit"]);
  assert.match(await p.page.getAttribute("#chips .chip:has-text('Distortion')", "class"), /\bon\b/);
  await p.play(H.stateMessage({ plugins: H.PLUGINS.filter(e => e !== GRIT) }));
  assert.equal((await listed(p)).length, 6, "the chosen category left: all entries again");
  await p.play(H.stateMessage({ plugins: [TAPE, VERB] }));
  assert.equal(await p.page.isVisible("#chips"), false, "one category: no chips");
  await p.close();
});

test("sort orders: newest with the newest as hero, by name with numbers as numbers, recently used; a change sends sort", async () => {
  const p = await H.openPage(browser, server.url);
  await p.play(H.stateMessage());
  assert.deepEqual(await listed(p), ["hero:Spectral Glass", "Tape Echo Deluxe", "Velvet Verb", "Delay 2", "Delay 10", "Grit", "Punch Comp"]);
  await p.page.selectOption("#sort", "alphabetical");
  assert.deepEqual(await p.waitSent("sort"), { type: "sort", sort: "alphabetical" });
  assert.deepEqual(await listed(p), ["hero:Spectral Glass", "Delay 2", "Delay 10", "Grit", "Punch Comp", "Tape Echo Deluxe", "Velvet Verb"]);
  await p.play(H.stateMessage({ sort: "lastUsed" }));
  assert.equal(await p.page.inputValue("#sort"), "lastUsed");
  assert.deepEqual((await listed(p)).slice(1, 4), ["Velvet Verb", "Grit", "Tape Echo Deluxe"]);
  await p.close();
});

test("the hero needs three entries, no search or category, and a window of at least 620 x 500", async () => {
  for (const [plugins, viewport, hero] of [
    [[TAPE, VERB], { width: 1040, height: 680 }, false],
    [[TAPE, VERB, GRIT], { width: 1040, height: 680 }, true],
    [[TAPE, VERB, GRIT], { width: 619, height: 680 }, false],
    [[TAPE, VERB, GRIT], { width: 800, height: 499 }, false]]) {
    const p = await H.openPage(browser, server.url, { viewport });
    await p.play(H.stateMessage({ plugins }));
    const names = await listed(p);
    assert.equal(names.some(n => n.startsWith("hero:")), hero, JSON.stringify([plugins.length, viewport]));
    assert.equal(names.length, plugins.length, "the hero is left out of the grid");
    await p.close();
  }
});

test("picking sends add, marks the card loading and refuses a second pick until the plug-in answers", async () => {
  const p = await H.openPage(browser, server.url);
  await p.play(H.stateMessage());
  await p.clearSent();
  await cardOf(p, "Grit").click();
  assert.deepEqual(await p.waitSent("add"), { type: "add", id: GRIT.id });
  assert.match(await cardOf(p, "Grit").getAttribute("class"), /loading/);
  assert.match(await p.page.getAttribute("#browser", "class"), /busy/);
  await p.page.evaluate(() => [...document.querySelectorAll("#grid .card")].find(c => c.textContent.includes("Velvet")).click());
  await p.page.press("#search", "Enter");
  await p.page.waitForTimeout(50);
  assert.deepEqual((await p.sent()).filter(m => m.type === "add" || m.type === "replace"), [{ type: "add", id: GRIT.id }]);
  await p.play(H.stateMessage({ loading: "Grit" }));
  await p.play(H.stateMessage({ loading: "", chain: [H.chainEntry(GRIT)] }));
  assert.equal(await p.page.isVisible("#browser"), false, "the new effect shows");
  await p.close();
});

test("replacing: the title, the Keep card, Replace first, and replace with the selected index", async () => {
  const p = await H.openPage(browser, server.url);
  await p.play(H.stateMessage({ chain: [H.chainEntry(TAPE), H.chainEntry(VERB)], selected: 1 }));
  await p.page.click("#add");
  assert.equal(await p.page.textContent("#btitle"), "Add an effect");
  assert.deepEqual(await actionsOf(p, "Grit"), ["Add", "Replace Velvet Verb"]);
  await p.page.click("#brand");
  assert.equal(await p.page.textContent("#btitle"), "Replace Velvet Verb");
  assert.deepEqual(await actionsOf(p, "Grit"), ["Replace Velvet Verb", "Add"]);
  assert.deepEqual(await actionsOf(p, "Velvet Verb"), ["Keep"]);
  assert.match(await cardOf(p, "Velvet Verb").getAttribute("class"), /current/);
  assert.equal(await cardOf(p, "Tape Echo Deluxe").locator(".tag.inchain").isVisible(), true);
  await p.shot("browser-replacing");
  await p.clearSent();
  await cardOf(p, "Grit").click();
  assert.deepEqual(await p.waitSent("replace"), { type: "replace", id: GRIT.id, index: 1 });
  await p.play(H.stateMessage({ chain: [H.chainEntry(TAPE), H.chainEntry(VERB)], selected: 1, loading: "" }));
  await p.page.click("#brand");
  await cardOf(p, "Velvet Verb").click();
  assert.equal(await p.page.isVisible("#browser"), false, "Keep returns to the effect");
  await p.close();
});

test("a missing selected effect opens the browser on replacing with its notice", async () => {
  const p = await H.openPage(browser, server.url);
  await p.play(H.stateMessage({ chain: [H.chainEntry(TAPE), H.chainEntry(H.plugin("Old Thing"), { missing: true })], selected: 1 }));
  assert.equal(await p.page.textContent("#btitle"), "Replace Old Thing");
  assert.equal(await p.page.textContent("#notice"),
    "Old Thing isn't in the store (or the store can't be reached). Its settings are kept until you replace or remove it.");
  assert.deepEqual(await actionsOf(p, "Grit"), ["Replace Old Thing", "Add"]);
  await p.close();
});

test("instruments: one, always first; its card replaces it, and effects are wanted after it", async () => {
  const synth = H.plugin("Nebula Synth", { kind: "instrument", added: H.T0 + 20 * H.DAY });
  const keys = H.plugin("Glass Keys", { kind: "instrument" });
  const plugins = [...H.PLUGINS, synth, keys];
  const p = await H.openPage(browser, server.url);
  await p.play(H.stateMessage({ role: "instrument", plugins }));
  assert.equal(await p.page.textContent("#btitle"), "Choose an instrument");
  assert.deepEqual((await listed(p)).sort(), ["Glass Keys", "Nebula Synth"]);
  await p.play(H.stateMessage({ role: "instrument", plugins, chain: [H.chainEntry(synth), H.chainEntry(TAPE)], selected: 0 }));
  await p.page.click("#brand");
  assert.equal(await p.page.textContent("#btitle"), "Replace Nebula Synth");
  assert.deepEqual(await actionsOf(p, "Glass Keys"), ["Replace Nebula Synth"]);
  await p.page.click("#add");
  assert.ok(!(await listed(p)).includes("Glass Keys"), "with an instrument in the chain, effects are offered");
  await p.close();
});

test("team versions live in their base entry's sheet, and a version found by its name shows its base", async () => {
  const v2 = H.plugin("Grit Hot Rod", { storeId: "quorvane.grit.version.2", id: "WCLAP-grit2", version: "2.0.0", added: H.T0 + 30 * H.DAY, image: "/image/grit" });
  const notVersion = H.plugin("Odd One", { storeId: ".version.odd" });
  const p = await H.openPage(browser, server.url);
  await p.play(H.stateMessage({ plugins: [...H.PLUGINS, v2, notVersion] }));
  const names = await listed(p);
  assert.ok(!names.includes("Grit Hot Rod") && names.includes("Odd One"), JSON.stringify(names));
  assert.equal(await cardOf(p, "Grit").locator(".tag.vers").textContent(), "1 version");
  assert.deepEqual(await actionsOf(p, "Grit"), ["1 version", "Add"]);
  await p.page.fill("#search", "hot rod");
  assert.deepEqual(await listed(p), ["Grit"]);
  await cardOf(p, "Grit").click();
  assert.equal(await p.page.isVisible("#sheet"), true);
  assert.deepEqual(await p.page.$$eval("#sheet .vline", ls => ls.map(l => l.textContent.replace(/ · built .*/, " · built"))),
    ["Original · Version 1.0.0", "Quorvane team version · Version 2.0.0 · built"]);
  // A redraw (a new state, a card's colour arriving) changes the open sheet in place.
  await p.page.evaluate(() => { window.__sheet = document.querySelector("#sheet .sheetCard"); });
  await p.play(H.stateMessage({ plugins: [...H.PLUGINS, Object.assign({}, v2, { version: "2.0.1" }), notVersion] }));
  assert.equal(await p.page.evaluate(() => window.__sheet === document.querySelector("#sheet .sheetCard")), true, "the same card");
  assert.match(await p.page.textContent("#sheet .vrow:nth-child(3) .vline"), /Version 2\.0\.1/);
  await p.shot("browser-versions");
  await p.clearSent();
  await p.page.click("#sheet .vrow:nth-child(3) .btn.primary");
  assert.deepEqual(await p.waitSent("add"), { type: "add", id: "WCLAP-grit2" });
  assert.equal(await p.page.isVisible("#sheet"), false, "picking closes the sheet");
  await p.close();
});

test("empty lists say why", async () => {
  const p = await H.openPage(browser, server.url);
  await p.play(H.stateMessage({ plugins: [], fetching: true }));
  assert.equal(await p.page.textContent("#empty"), "Loading the store…");
  await p.play(H.stateMessage({ plugins: [], fetching: false }));
  assert.equal(await p.page.textContent("#empty"), "The store is empty. Press ↻ to check again.");
  await p.play(H.stateMessage({ plugins: [TAPE], role: "instrument" }));
  assert.equal(await p.page.textContent("#empty"), "No instruments in the store yet.");
  await p.close();
});

test("cover art lights its card in a vivid sampled colour; grey art and missing art keep the accent", async () => {
  const p = await H.openPage(browser, server.url, { reducedMotion: "no-preference" });
  await p.play(H.stateMessage());
  // Every art that loaded has been sampled (grey art too, to no colour) before the glows are read.
  await p.page.waitForFunction(() => ["/image/grit", "/image/grey"].every(u => glows.has(u)) && !colourRunning);
  assert.equal(await p.page.evaluate(() => glows.get("/image/grey")), null, "grey art has no colour of its own");
  const glow = name => p.page.evaluate(n => {
    const c = [...document.querySelectorAll("#grid .card, #hero")].find(x => (x.querySelector(".cname, .hname") || {}).textContent === n);
    return c.style.getPropertyValue("--glow");
  }, name);
  const grit = (await glow("Grit")).split(",").map(Number);
  assert.equal(grit.length, 3);
  assert.ok(grit[0] > grit[1] && grit[0] > grit[2], "red art gives a red glow: " + grit);
  assert.ok(Math.max(...grit) >= 0.6 * 255 * 1.2 - 1, "the glow is made vivid: " + grit);
  assert.equal(await glow("Punch Comp"), "", "grey art keeps the accent");
  assert.equal(await glow("Delay 2"), "");
  assert.equal(await cardOf(p, "Delay 2").locator(".nameArt").textContent(), "Delay 2", "art that fails shows the name");
  await p.shot("browser");
  const card = await cardOf(p, "Velvet Verb").boundingBox();
  await p.page.mouse.move(card.x + card.width * 0.8, card.y + card.height * 0.3, { steps: 4 });
  await p.page.waitForFunction(() => [...document.querySelectorAll("#grid .card .art")].some(a => a.style.transform.includes("rotateY")));
  await p.shot("browser-hover");
  await p.close();
});

test("catalog text is shown as text, never as markup", async () => {
  const evil = H.plugin("<img src=x onerror=window.__pwned=1>", { description: "<b>bold</b>", label: "<i>x</i>" });
  const p = await H.openPage(browser, server.url);
  await p.play(H.stateMessage({ plugins: [evil, TAPE], chain: [H.chainEntry(evil)], selected: 0, error: "<script>bad()</script>" }));
  await p.page.click("#add");
  await p.page.waitForTimeout(100);
  assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
  assert.equal(await p.page.$$eval("#grid img[src=x], #tabs b, #grid b", n => n.length), 0);
  assert.equal(await p.page.textContent("#tabs .tab .full"), evil.name);
  await p.close();
});

test("Escape closes one thing at a time, the versions sheet before the browser; reduced motion never tilts", async () => {
  const v2 = H.plugin("Grit Hot Rod", { storeId: "quorvane.grit.version.2", id: "WCLAP-grit2", added: H.T0 + 30 * H.DAY });
  const p = await H.openPage(browser, server.url, { reducedMotion: "reduce" });
  await p.play(H.stateMessage({ plugins: [...H.PLUGINS, v2], chain: [H.chainEntry(TAPE)] }));
  await p.page.click("#add");
  const card = await cardOf(p, "Grit").boundingBox();
  await p.page.mouse.move(card.x + 20, card.y + 20);
  await p.page.mouse.move(card.x + card.width - 20, card.y + 40, { steps: 4 });
  await p.page.waitForTimeout(100);
  assert.equal(await p.page.$$eval("#grid .card .art", as => as.filter(a => a.style.transform).length), 0);
  await cardOf(p, "Grit").click();
  assert.equal(await p.page.isVisible("#sheet"), true);
  await p.page.keyboard.press("Escape");
  assert.deepEqual([await p.page.isVisible("#sheet"), await p.page.isVisible("#browser")], [false, true]);
  await p.page.keyboard.press("Escape");
  assert.equal(await p.page.isVisible("#browser"), false);
  await p.close();
});
