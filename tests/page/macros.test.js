// The macro panel: the bar button, the strip of knobs, a macro's links and ranges, learning, 16 macros, the control list and link menu.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const H = require("./harness.js");

let server, browser;
test.before(async () => { server = await H.startServer(); browser = await H.launch(); });
test.after(async () => { await browser.close(); await server.close(); });

const [TAPE, VERB] = H.PLUGINS;
const CHAIN = H.stateMessage({ chain: [H.chainEntry(TAPE, { pageId: 3, page: "/fx/3/index.html", width: 720, height: 400 }), H.chainEntry(VERB)], selected: 0 });
const link = (effect, param, name, fields = {}) => Object.assign({ effect, param, effectName: effect ? "Velvet Verb" : "Tape Echo Deluxe", name,
  start: 0.2, end: 0.8, now: 0.5, startText: "20 %", endText: "80 %", nowText: "50 %" }, fields);
const FEEDBACK = link(0, 3, "Feedback"), TIME = link(0, 1, "Time", { startText: "120 ms", endText: "480 ms", nowText: "300 ms" });
const SIZE = link(1, 0, "Size");
function macrosMsg(fields = {}, links = { 0: [FEEDBACK, TIME], 2: [SIZE] }, values = {}) {
  return Object.assign({ type: "macros", shown: 8, open: true, learning: -1,
    macros: Array.from({ length: 16 }, (_, i) => ({ name: i === 0 ? "Space" : "", display: i === 0 ? "Space" : "Macro " + (i + 1),
      value: values[i] || 0, links: links[i] || [] })) }, fields);
}
const plain = sent => sent.filter(m => !["view", "keyboard"].includes(m.type));
const cell = (p, i) => p.page.locator(`#strip .cell[data-macro="${i}"]`);
async function openStrip(options) {
  const p = await H.openPage(browser, server.url, options);
  await p.play(CHAIN);
  await p.play(macrosMsg());
  return p;
}
async function turn(p, i, dy, { shift = false, steps = 10 } = {}) {
  const box = await cell(p, i).locator("svg.knob").boundingBox();
  const x = box.x + 23, y = box.y + 23;
  await p.page.mouse.move(x, y);
  if (shift) await p.page.keyboard.down("Shift");
  await p.page.mouse.down();
  for (let s = 1; s <= steps; s++) { await p.page.mouse.move(x, y - (dy * s) / steps); await p.page.waitForTimeout(20); }
  await p.page.mouse.up();
  if (shift) await p.page.keyboard.up("Shift");
  await p.painted(); // a click opens or closes a pane, which moves what is below it
}

test("the macro button shows once macros arrive, counts linked macros, opens the strip and moves the pages down", async () => {
  const p = await H.openPage(browser, server.url);
  await p.play(CHAIN);
  assert.equal(await p.page.isVisible("#macrosBtn"), false);
  await p.play(macrosMsg({ open: false }));
  assert.equal(await p.page.textContent("#macrosBtn .badge"), "2");
  assert.deepEqual(await p.page.$$eval("#tabs .tab .links", ls => ls.map(l => [l.textContent, l.title])),
    [["2", "2 linked to macros"], ["1", "1 linked to macros"]]);
  await p.clearSent();
  await p.page.click("#macrosBtn");
  assert.deepEqual(plain(await p.sent()), [{ type: "macrosOpen", open: true }]);
  await p.play(macrosMsg({}, undefined, { 0: 0.8, 2: 0.3 }));
  assert.equal(await p.page.$$eval("#strip .cell", cs => cs.length), 8);
  assert.equal(await p.page.getAttribute('#strip .cell[data-macro="0"] path.val', "d"), "M 10.98 35.02 A 17 17 0 1 1 39.79 20.34", "a sweep over 180° sets the large-arc flag");
  assert.deepEqual(await p.page.$$eval("#strip .cell .mname", ns => ns.slice(0, 3).map(n => n.textContent)), ["Space", "Macro 2", "Macro 3"]);
  const top = (await p.sent("view")).pop().top;
  assert.ok(top > 100, "the view's top includes the strip: " + top);
  assert.equal(top, await p.page.evaluate(() => document.getElementById("bar").offsetHeight + document.getElementById("strip").offsetHeight));
  assert.match(await p.page.getAttribute("#macrosBtn", "class"), /lit/);
  await p.page.waitForSelector("#pages .frame.ready");
  await p.shot("chain-macros");
  await p.close();
});

test("turning a knob sends a gesture around thinned values; 170 px is the whole travel, 700 px with Shift", async () => {
  const p = await openStrip();
  await p.clearSent();
  await turn(p, 1, 85);
  const sent = plain(await p.sent());
  assert.deepEqual(sent[0], { type: "macroGesture", macro: 1, starting: true });
  assert.deepEqual(sent[sent.length - 1], { type: "macroGesture", macro: 1, starting: false });
  const values = sent.filter(m => m.type === "macroSet").map(m => m.value);
  assert.ok(values.length >= 1 && values.length <= 11, "one value per frame at most: " + values.length);
  assert.ok(Math.abs(values[values.length - 1] - 0.5) < 0.02, "85 px is half: " + values[values.length - 1]);
  assert.ok(values.every((v, i) => i === 0 || v >= values[i - 1]));

  // Values streaming in are written in place: the cells (and a drag on one) survive.
  await p.page.evaluate(() => { window.__cell = document.querySelector('#strip .cell[data-macro="1"]'); });
  await p.play(macrosMsg({}, undefined, { 1: 0.9 }));
  assert.equal(await p.page.evaluate(() => window.__cell === document.querySelector('#strip .cell[data-macro="1"]')), true);
  assert.match(await p.page.getAttribute('#strip .cell[data-macro="1"] path.val', "d"), /^M 10\.98 35\.02 A 17 17 0 1 1 /);
  await p.clearSent();
  await turn(p, 1, 300);
  assert.equal((await p.sent("macroSet")).pop().value, 1, "never past 1");
  await p.play(macrosMsg());
  await p.clearSent();
  await turn(p, 1, 70, { shift: true });
  assert.ok(Math.abs((await p.sent("macroSet")).pop().value - 0.1) < 0.01);

  await p.clearSent();
  await turn(p, 3, 2, { steps: 1 });                       // 2 px: a click
  assert.deepEqual(plain(await p.sent()), []);
  assert.equal(await p.page.isVisible("#strip .pane .pname"), true, "a click opens the macro's detail");
  await p.page.waitForTimeout(450);
  await p.page.dblclick(`#strip .cell[data-macro="3"] .mname`);
  assert.deepEqual((await p.sent("macroSet")).pop(), { type: "macroSet", macro: 3, value: 0 });
  assert.equal(await p.page.isVisible("#strip .pane .pname"), true, "a double-click leaves the detail as it was");
  await p.close();
});

test("a macro's links: typed values, a refused value, Escape in a box, flip, unlink, dragged ranges and the name", async () => {
  const p = await openStrip({ viewport: { width: 1040, height: 720 } });
  await turn(p, 0, 0, { steps: 1 });
  const row = p.page.locator('#strip .lrow[data-link="0/3"]');
  assert.equal(await row.locator(".llabel").textContent(), "Tape Echo Deluxe · Feedback");
  assert.deepEqual([await row.locator("input.from").inputValue(), await row.locator("input.to").inputValue(), await row.locator(".nt").textContent()],
    ["20 %", "80 %", "50 %"]);
  assert.equal(await p.page.textContent("#strip .pmeta"), "Macro 1 · 2 controls");
  await p.shot("macros-detail");

  await p.clearSent();
  await row.locator("input.to").click();
  await p.page.keyboard.type(" 90 ");
  await p.page.keyboard.press("Enter");
  assert.deepEqual(await p.waitSent("macroRangeText"), { type: "macroRangeText", index: 0, param: 3, isEnd: true, text: "90" });
  await p.play({ type: "macroTextBad", index: 0, param: 3, isEnd: true });
  assert.match(await row.locator("input.to").getAttribute("class"), /bad/);
  assert.equal(await p.page.textContent("#toast"), "That value didn't read. Try a number in the control's units.");

  // Typing keeps its text and caret while values stream in; Escape puts the shown text back and ends
  // nothing else: not the learning of another macro, not the browser.
  await p.clearSent();
  await row.locator("input.from").click();
  await p.page.keyboard.type("33");
  await p.play(macrosMsg({ learning: 5 }, { 0: [Object.assign({}, FEEDBACK, { now: 0.6, nowText: "60 %" }), TIME], 2: [SIZE] }));
  assert.equal(await row.locator("input.from").inputValue(), "33");
  assert.equal(await p.page.evaluate(() => document.activeElement.classList.contains("from")), true);
  assert.equal(await row.locator(".nt").textContent(), "60 %");
  await p.page.keyboard.press("Escape");
  assert.equal(await row.locator("input.from").inputValue(), "20 %");
  await p.page.waitForTimeout(50);
  assert.deepEqual(plain(await p.sent()), []);
  assert.equal(await p.page.isVisible("#strip .banner"), true, "still learning");
  await p.play(macrosMsg());

  await row.locator(".flip").click();
  await row.locator(".unl").click();
  assert.deepEqual(plain(await p.sent()), [
    { type: "macroRange", index: 0, param: 3, start: 0.8, end: 0.2 },
    { type: "macroUnlink", index: 0, param: 3 }]);

  await p.clearSent();
  const bar = await p.page.locator('#strip .lrow[data-link="0/1"] .rbar').boundingBox();
  await p.page.mouse.move(bar.x + bar.width * 0.05, bar.y + bar.height / 2);
  await p.page.mouse.down();
  await p.page.mouse.move(bar.x + bar.width * 0.1, bar.y + bar.height / 2, { steps: 3 });
  await p.page.mouse.up();
  const range = (await p.sent("macroRange")).pop();
  assert.equal(range.end, 0.8, "the nearer end (start) moves");
  assert.ok(Math.abs(range.start - 0.1) < 0.02, JSON.stringify(range));

  await p.clearSent();
  await p.page.fill("#strip .pname", "Wide");
  await p.waitSent("macroName");
  await p.page.waitForTimeout(300);
  assert.deepEqual(plain(await p.sent()), [{ type: "macroName", macro: 0, name: "Wide" }], "one name after the typing stops");
  await p.close();
});

test("a knob or range drag ends with its gesture when the strip is rebuilt under it or the pointer is lost", async () => {
  const p = await openStrip();
  const pressAndTurn = async (i, dy) => {
    const box = await cell(p, i).locator("svg.knob").boundingBox();
    await p.page.mouse.move(box.x + 23, box.y + 23);
    await p.page.mouse.down();
    for (let s = 1; s <= 4; s++) { await p.page.mouse.move(box.x + 23, box.y + 23 - (dy * s) / 4); await p.page.waitForTimeout(20); }
  };
  await p.clearSent();
  await pressAndTurn(1, 85);
  // An add finishing changes the selection: the strip is rebuilt mid-turn.
  await p.play(H.stateMessage({ chain: CHAIN.chain, selected: 1 }));
  const ended = plain(await p.sent());
  assert.deepEqual(ended[0], { type: "macroGesture", macro: 1, starting: true });
  assert.deepEqual(ended[ended.length - 1], { type: "macroGesture", macro: 1, starting: false }, JSON.stringify(ended));
  assert.ok(Math.abs(ended[ended.length - 2].value - 0.5) < 0.02, "the last value goes first: " + JSON.stringify(ended));
  await p.clearSent();
  await p.page.mouse.move(300, 40);
  await p.page.mouse.up();
  assert.deepEqual(plain(await p.sent()), [], "the release after that sends nothing more");
  assert.match(await p.page.getAttribute('#strip .cell[data-macro="1"] path.val', "d"), /^M 10\.98 35\.02 A 17 17 0 0 1 /, "the knob shows its last value");

  // The pointer's capture lost mid-turn ends it too.
  await p.clearSent();
  await pressAndTurn(2, 40);
  await p.page.evaluate(() => { const c = document.querySelector('#strip .cell[data-macro="2"]'); for (let id = 0; id < 8; id++) try { c.releasePointerCapture(id); } catch (e) { } });
  await p.page.mouse.move(300, 60);                                    // the loss is told with the next pointer event
  await p.waitSent("macroGesture", m => m.macro === 2 && !m.starting);
  await p.page.mouse.up();

  // A range being dragged when the strip is rebuilt sends its last range.
  await p.play(H.stateMessage({ chain: CHAIN.chain, selected: 0 }));
  await turn(p, 0, 0, { steps: 1 });
  const bar = await p.page.locator('#strip .lrow[data-link="0/1"] .rbar').boundingBox();
  await p.clearSent();
  await p.page.mouse.move(bar.x + bar.width * 0.05, bar.y + bar.height / 2);
  await p.page.mouse.down();
  await p.page.mouse.move(bar.x + bar.width * 0.1, bar.y + bar.height / 2, { steps: 3 });
  await p.play(H.stateMessage({ chain: CHAIN.chain, selected: 1 }));
  const range = (await p.sent("macroRange")).pop();
  assert.equal(range.end, 0.8);
  assert.ok(Math.abs(range.start - 0.1) < 0.02, JSON.stringify(range));
  await p.clearSent();
  await p.page.mouse.up();
  assert.deepEqual(await p.sent("macroRange"), [], "nothing more on the release");
  await p.close();
});

test("learning: the link button starts it, the banner lists what it gained, Done and Escape end it", async () => {
  const p = await openStrip();
  await p.clearSent();
  await p.page.click('#strip .cell[data-macro="2"] .mlink');
  assert.deepEqual(plain(await p.sent()), [{ type: "macroLearn", macro: 2 }]);
  await p.play(macrosMsg({ learning: 2 }));
  assert.equal(await p.page.textContent("#strip .banner .btext"), "Linking to Macro 3: grab any control on any effect. Switch tabs to link more.");
  assert.match(await p.page.getAttribute('#strip .cell[data-macro="2"]', "class"), /learning/);
  await p.play(macrosMsg({ learning: 2 }, { 0: [FEEDBACK, TIME], 2: [SIZE, link(1, 4, "Damping")] }));
  assert.equal(await p.page.textContent("#strip .banner .gained"), " Linked: Velvet Verb · Damping ✓");
  await p.shot("macros-learning");
  await p.clearSent();
  await p.page.click("#strip .banner .btn");
  await p.page.keyboard.press("Escape");
  assert.deepEqual(plain(await p.sent()), [{ type: "macroLearn", macro: -1 }, { type: "macroLearn", macro: -1 }]);
  await p.close();
});

test("sixteen macros and back; the control list and its link menu", async () => {
  const p = await openStrip();
  await p.clearSent();
  await p.page.click("#strip .mbtn:has-text('+ 8 more macros')");
  assert.deepEqual(plain(await p.sent()), [{ type: "macroShown", count: 16 }]);
  await p.play(macrosMsg({ shown: 16 }, { 0: [FEEDBACK], 11: [link(1, 2, "Pre-delay")] }));
  assert.equal(await p.page.$$eval("#strip .cell", cs => cs.length), 16);
  await turn(p, 11, 0, { steps: 1 });
  await p.clearSent();
  await p.page.click("#strip .mbtn:has-text('Back to 8')");
  assert.equal(await p.page.textContent("#toast"), "Macros 9–16 still move 1 control. Unlink them first.");
  assert.deepEqual(plain(await p.sent()), []);
  await p.play(macrosMsg({ shown: 8 }, { 0: [FEEDBACK] }));
  assert.equal(await p.page.isVisible("#strip .pane"), false, "the detail of a macro no longer shown closes");

  await p.page.click("#strip .mbtn:has-text('All Tape Echo Deluxe controls')");
  assert.deepEqual(plain(await p.sent()), [{ type: "macroParams", index: 0 }]);
  assert.equal(await p.page.textContent("#strip .pane .quiet"), "Reading its controls…");
  await p.play({ type: "macroParams", index: 0, params: [{ param: 1, name: "Time", text: "300 ms" }, { param: 3, name: "Feedback", text: "50 %" },
    { param: 4, name: "Wow", text: "0.2" }] });
  assert.equal(await p.page.textContent("#strip .pane .pmeta"), "3 · right-click one to link it");
  assert.deepEqual(await p.page.$$eval("#strip .prow .pn", ns => ns.map(n => n.textContent)), ["Time", "Feedback", "Wow"]);
  assert.equal(await p.page.locator("#strip .prow").nth(1).locator(".lchip").textContent(), "1 · Space×");
  await p.page.fill("#strip .lsearch", "FEE");
  assert.deepEqual(await p.page.$$eval("#strip .prow .pn", ns => ns.map(n => n.textContent)), ["Feedback"]);
  assert.equal(await p.page.evaluate(() => document.activeElement.classList.contains("lsearch")), true, "the search keeps its focus");

  await p.page.click("#strip .prow", { button: "right" });
  assert.deepEqual(await p.page.$$eval("#menu .mi", ms => ms.map(m => m.textContent)).then(t => [t[0], t[t.length - 1]]),
    ["Link to 1 · Space✓", "Unlink from Space"]);
  await p.shot("macros-menu");
  await p.clearSent();
  await p.page.click("#menu .mi:nth-of-type(2)");
  assert.deepEqual(plain(await p.sent()), [{ type: "macroLink", index: 0, param: 3, macro: 1 }]);
  assert.equal(await p.page.isVisible("#menu"), false);
  await p.page.fill("#strip .lsearch", "");
  await p.page.locator("#strip .prow").nth(2).locator(".mbtn").click();
  assert.equal(await p.page.isVisible("#menu"), true);
  await p.page.keyboard.press("Escape");
  assert.equal(await p.page.isVisible("#menu"), false);
  await p.close();
});
