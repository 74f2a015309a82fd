// Effect pages: isolated frames, their messages both ways, hidden pages, sizes, fill mode, the host's window and the grip.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const H = require("./harness.js");

let server, browser;
test.before(async () => { server = await H.startServer(); browser = await H.launch(); });
test.after(async () => { await browser.close(); await server.close(); });

const [TAPE, VERB, GRIT] = H.PLUGINS;
const FEATURES = ["render", "drag", "content", "gamepad", "keys", "voice", "mic"];
const paged = (p, id, fields = {}) => H.chainEntry(p, Object.assign({ pageId: id, page: `/fx/${id}/index.html`, width: 500, height: 300 }, fields));
const b64 = s => Buffer.from(s).toString("base64");

async function effectFrame(p, id) {
  const end = Date.now() + 30000;
  for (;;) {
    const f = p.page.frames().find(fr => fr.url().includes(`/fx/${id}/`));
    if (f) { await f.waitForFunction(() => typeof window.post === "function"); return f; }
    if (Date.now() > end) throw new Error("no frame for page " + id);
    await p.page.waitForTimeout(20);
  }
}
const received = f => f.evaluate(() => window.received.slice());

test("an effect page runs in an isolated frame and reaches the plug-in only through its own page id", async () => {
  const p = await H.openPage(browser, server.url);
  await p.play(H.stateMessage({ chain: [paged(TAPE, 7)], selected: 0 }));
  const frame = await effectFrame(p, 7);
  const sandbox = await p.page.getAttribute("#pages iframe", "sandbox");
  assert.match(sandbox, /allow-scripts/);
  assert.doesNotMatch(sandbox, /allow-same-origin|allow-top-navigation/);
  assert.deepEqual(await frame.evaluate(() => window.probe), { parentDocument: "blocked", parentBridge: "blocked", ownBridge: "undefined" });
  assert.deepEqual(await p.waitSent("view"), { type: "view", mode: "page", top: 40, width: 500, height: 300 });

  await p.clearSent();
  await frame.evaluate(() => {
    post("abc");
    post(new Uint8Array([1, 2, 3]));
    post({ quorvaneHost: { type: "render", req: "r1", id: 99, path: "data/take.wav", frames: 48000 } });
    post({ quorvaneHost: { type: "remove", req: 2, index: 0 } });
    post({ quorvaneHost: { type: "hello", req: 1 } });
    post({ something: "else" });
  });
  await p.waitSent("render");
  assert.deepEqual((await p.sent()).filter(m => m.type !== "keyboard"), [
    { type: "fx", id: 7, data: b64("abc") },
    { type: "fx", id: 7, data: Buffer.from([1, 2, 3]).toString("base64") },
    { type: "render", req: "r1", id: 7, path: "data/take.wav", frames: 48000 }]);
  await frame.waitForFunction(() => window.received.length >= 2);
  assert.deepEqual((await received(frame)).map(JSON.parse), [
    { event: "host", payload: { type: "reply", req: 2, ok: false, error: "this version of Quorvane can't remove" } },
    { event: "host", payload: { type: "reply", req: 1, ok: true, features: FEATURES } }]);

  // The plug-in's bytes and replies arrive in the frame unchanged.
  await p.play({ type: "fx", id: 7, data: b64("xyz") });
  await p.play({ type: "host", id: 7, message: { type: "reply", req: "r1", ok: true, error: "" } });
  await p.play({ type: "fx", id: 99, data: b64("lost") });
  await frame.waitForFunction(() => window.received.length >= 4);
  assert.deepEqual((await received(frame)).slice(2), ["xyz", JSON.stringify({ event: "host", payload: { type: "reply", req: "r1", ok: true, error: "" } })]);
  await p.page.waitForSelector("#pages .frame.ready");

  // A message that does not come from one of our frames is not an effect's.
  await p.clearSent();
  await p.page.evaluate(() => window.postMessage("from the rack itself", "*"));
  await p.page.waitForTimeout(100);
  assert.deepEqual(await p.sent("fx"), []);
  await p.shot("effect-page");
  await p.close();
});

test("an effect page built as modules loads them and fetches its own files from its isolated frame, not the rack's", async () => {
  const p = await H.openPage(browser, server.url);
  await p.play(H.stateMessage({ chain: [paged(TAPE, 7, { page: "/fx/7/module.html" })], selected: 0 }));
  const fx = await p.waitSent("fx");
  assert.equal(fx.id, 7);
  assert.deepEqual(JSON.parse(Buffer.from(fx.data, "base64").toString()),
    { module: "part loaded", json: { taps: 3, name: "Module Echo" }, foreign: "refused" });
  assert.deepEqual(p.errors, []);
  await p.close();
});

test("typing into an effect page's text field keeps the keyboard there; without a field in focus the host has it", async () => {
  const p = await H.openPage(browser, server.url);
  const chain = [paged(TAPE, 7), paged(VERB, 8)];
  await p.play(H.stateMessage({ chain, selected: 0 }));
  const frame = await effectFrame(p, 7);
  await p.clearSent();
  await frame.click("#text");
  assert.deepEqual(await p.waitSent("keyboard"), { type: "keyboard", typing: true, keys: [] });
  await p.page.keyboard.type("delay 3/8");
  assert.equal(await frame.inputValue("#text"), "delay 3/8", "the field takes typed letters");

  // A click on the page's knobs: no field has the focus, and the keys go back to the host.
  await p.clearSent();
  await frame.click("#knobs");
  assert.deepEqual(await p.waitSent("keyboard"), { type: "keyboard", typing: false, keys: [] });
  await p.page.keyboard.press("x");
  assert.equal(await frame.inputValue("#text"), "delay 3/8");

  // Only the frame itself speaks for its focus; a page that is no longer shown has none.
  await p.clearSent();
  await p.page.evaluate(() => window.postMessage({ quorvaneTyping: true }, "*"));
  await p.page.waitForTimeout(100);
  assert.deepEqual(await p.sent("keyboard"), [], "a message from another window");
  await frame.click("#text");
  await p.waitSent("keyboard", m => m.typing);
  await p.clearSent();
  await p.play(H.stateMessage({ chain, selected: 1 }));
  assert.deepEqual(await p.waitSent("keyboard"), { type: "keyboard", typing: false, keys: [] });
  await p.close();
});

test("requests the plug-in lacks are refused, and claimed keys are kept within limits", async () => {
  const p = await H.openPage(browser, server.url);
  await p.play(H.stateMessage({ chain: [paged(TAPE, 7)], selected: 0, features: ["drag", "keys"] }));
  const frame = await effectFrame(p, 7);
  await p.clearSent();
  await frame.evaluate(() => {
    const keys = Array.from({ length: 100 }, (_, i) => "cmd+" + i);
    keys[1] = "x".repeat(33);
    post({ quorvaneHost: { type: "render", req: 1 } });
    post({ quorvaneHost: { type: "keys", req: 2, keys } });
  });
  await frame.waitForFunction(() => window.received.length >= 2);
  assert.deepEqual((await received(frame)).map(JSON.parse).map(m => m.payload), [
    { type: "reply", req: 1, ok: false, error: "this version of Quorvane can't render" },
    { type: "reply", req: 2, ok: true }]);
  const keyboard = await p.waitSent("keyboard", m => m.keys.length > 0);
  assert.equal(keyboard.keys.length, 64);
  assert.equal(keyboard.keys[0], "cmd+0");
  assert.equal(keyboard.keys[1], "cmd+2", "a 33-character key is dropped");
  await p.close();
});

test("a page is revealed 400 ms after it loads when the plug-in says nothing", async () => {
  const p = await H.openPage(browser, server.url);
  await p.play(H.stateMessage({ chain: [paged(TAPE, 7)], selected: 0 }));
  await effectFrame(p, 7);
  await p.page.waitForSelector("#pages .frame.ready");
  await p.close();
});

test("hidden pages keep running, their short repeats are thinned, and frames go with their effects", async () => {
  const p = await H.openPage(browser, server.url);
  const chain = [paged(TAPE, 7), paged(VERB, 8)];
  await p.play(H.stateMessage({ chain, selected: 0 }));
  const seven = await effectFrame(p, 7);
  await p.play(H.stateMessage({ chain, selected: 1 }));
  await effectFrame(p, 8);
  assert.deepEqual(await p.page.$$eval("#pages .frame", fs => fs.map(f => f.hidden)), [true, false]);
  await p.clearSent();
  const burst = (text, n) => seven.evaluate(([t, count]) => { for (let i = 0; i < count; i++) post(t); }, [text, n]);
  // How many "fx" messages went out, once at least `n` have and a moment more has passed.
  const fxSent = async n => {
    await p.page.waitForFunction(k => window.__sent.filter(s => s.payload.type === "fx").length >= k, n);
    await p.page.waitForTimeout(100);
    return (await p.sent("fx")).length;
  };
  await burst("tick567890", 30);
  assert.equal(await fxSent(1), 1, "a burst of the same short message from a hidden page passes once");
  await p.page.waitForTimeout(550);
  await burst("tick567890", 5);
  assert.equal(await fxSent(2), 2, "and again after half a second");
  await burst("y".repeat(300), 5);
  assert.equal(await fxSent(7), 7, "long messages are never dropped");

  await p.play(H.stateMessage({ chain: [chain[1]], selected: 0 }));
  assert.equal(await p.page.$$eval("#pages .frame", fs => fs.length), 1, "the removed effect's frame is gone");
  await p.play(H.stateMessage({ chain: [chain[1], H.chainEntry(GRIT)], selected: 1 }));
  assert.equal(await p.page.isVisible("#pages"), false, "an effect without a page shows its native editor");
  assert.deepEqual((await p.sent("view")).pop(), { type: "view", mode: "editor", top: 40 });
  await p.close();
});

test("a page's stated size is held to 100..8192, and the frame keeps it while scaled into the window", async () => {
  const p = await H.openPage(browser, server.url);
  await p.play(H.stateMessage({ chain: [paged(TAPE, 7)], selected: 0 }));
  const frame = await effectFrame(p, 7);
  await frame.evaluate(() => post({ pageSize: { width: 50, height: 9000 } }));
  await p.page.waitForFunction(() => document.querySelector("#pages iframe").style.height === "8192px");
  assert.equal(await p.page.$eval("#pages iframe", f => f.style.width), "100px");
  await frame.evaluate(() => post({ pageSize: { width: "wide", height: null } }));
  await p.page.waitForFunction(() => document.querySelector("#pages iframe").style.width === "100px" &&
    document.querySelector("#pages iframe").style.height === "100px");
  await p.close();
});

test("the host's window scales a page from where the drag began, and the scale is kept once it ends", async () => {
  const p = await H.openPage(browser, server.url);
  await p.play(H.stateMessage({ chain: [paged(TAPE, 7, { width: 600, height: 400 })], selected: 0 }));
  await effectFrame(p, 7);
  await p.waitSent("view", m => m.mode === "page");
  await p.page.waitForTimeout(350);
  await p.clearSent();
  await p.play({ type: "window", width: 601, height: 441 });           // within 2 px: no drag
  await p.play({ type: "window", width: 720, height: 440 });           // the right edge alone: width's share
  assert.deepEqual(await p.waitSent("view"), { type: "view", mode: "page", top: 40, width: 720, height: 480 });
  await p.play({ type: "window", width: 720, height: 360 });           // right and up by the same share: no change
  assert.deepEqual(await p.waitSent("view", m => m.width !== 720), { type: "view", mode: "page", top: 40, width: 600, height: 400 });
  await p.play({ type: "window", width: 780, height: 440 });
  await p.page.waitForFunction(() => localStorage.getItem("scale:quorvane.tapeechodeluxe") === "1.3");
  assert.deepEqual((await p.sent("view")).pop(), { type: "view", mode: "page", top: 40, width: 780, height: 520 });

  // Within 300 ms of the page's own view only the newest report counts: a late report of the old
  // size followed by the echo of the new one is no resize.
  await p.page.waitForTimeout(350);
  await p.clearSent();
  await p.page.dblclick("#grip");                                      // back to its own size: 600 x 400
  assert.deepEqual(await p.waitSent("view"), { type: "view", mode: "page", top: 40, width: 600, height: 400 });
  await p.play({ type: "window", width: 780, height: 560 });
  await p.play({ type: "window", width: 600, height: 440 });
  await p.page.waitForTimeout(700);
  assert.deepEqual(await p.sent("view"), [{ type: "view", mode: "page", top: 40, width: 600, height: 400 }]);
  assert.equal(await p.page.evaluate(() => localStorage.getItem("scale:quorvane.tapeechodeluxe")), null, "the scale stays 1");

  // A report without sizes says nothing of the window.
  await p.play({ type: "window" });
  await p.play({ type: "window", width: "780", height: null });
  await p.play({ type: "window", width: 0, height: -4 });
  await p.page.waitForTimeout(700);
  assert.deepEqual((await p.sent("view")).length, 1);
  assert.equal(await p.page.evaluate(() => localStorage.getItem("scale:quorvane.tapeechodeluxe")), null);
  await p.close();

  // A new window opens the page at its kept scale, held to what the screen allows.
  const again = await H.openPage(browser, server.url, { viewport: { width: 700, height: 500 } });
  await again.page.evaluate(() => localStorage.setItem("scale:quorvane.tapeechodeluxe", "3"));
  await again.play(H.stateMessage({ chain: [paged(TAPE, 7, { width: 600, height: 400 })], selected: 0 }));
  const view = await again.waitSent("view", m => m.mode === "page");
  assert.deepEqual([view.width, view.height], [600, 400], "a 500 px high screen holds the scale at 1");
  assert.equal(await again.page.evaluate(() => localStorage.getItem("scale:quorvane.tapeechodeluxe")), "3", "the stored scale stays for the larger screen");
  await again.close();
});

test("a fill page takes the window's area and keeps it; the grip resizes the browser and fills", async () => {
  const p = await H.openPage(browser, server.url);
  await p.play(H.stateMessage({ chain: [paged(TAPE, 7, { width: 600, height: 400 })], selected: 0 }));
  const frame = await effectFrame(p, 7);
  await frame.evaluate(() => post({ pageFill: true }));
  await p.waitSent("view", m => m.mode === "page");
  await p.page.waitForTimeout(350);
  await p.clearSent();
  await p.play({ type: "window", width: 900, height: 600 });
  assert.deepEqual(await p.waitSent("view"), { type: "view", mode: "page", top: 40, width: 900, height: 560 });
  // The host echoes that view within its 300 ms: the new size is still kept.
  await p.play({ type: "window", width: 900, height: 600 });
  await p.page.waitForFunction(() => localStorage.getItem("fill:quorvane.tapeechodeluxe") !== null);
  assert.deepEqual(JSON.parse(await p.page.evaluate(() => localStorage.getItem("fill:quorvane.tapeechodeluxe"))), { width: 900, height: 560 });
  assert.equal(await p.page.$eval("#pages iframe", f => f.style.transform), "", "a fill page is never scaled");

  // The grip drags the fill area; a double-click returns the page to its design size.
  const grip = await p.page.locator("#grip").boundingBox();
  await p.clearSent();
  await p.page.mouse.move(grip.x + 8, grip.y + 8);
  await p.page.mouse.down();
  await p.page.mouse.move(grip.x - 92, grip.y - 42, { steps: 4 });
  await p.page.mouse.up();
  assert.deepEqual((await p.waitSent("view", m => m.width === 800)), { type: "view", mode: "page", top: 40, width: 800, height: 510 });
  await p.page.dblclick("#grip");
  assert.deepEqual((await p.sent("view")).pop(), { type: "view", mode: "page", top: 40, width: 600, height: 400 });

  // With the browser open, the grip asks for a window size.
  await p.page.click("#add");
  await p.clearSent();
  const g2 = await p.page.locator("#grip").boundingBox();
  await p.page.mouse.move(g2.x + 8, g2.y + 8);
  await p.page.mouse.down();
  await p.page.mouse.move(g2.x + 108, g2.y + 58, { steps: 3 });
  await p.page.mouse.up();
  assert.deepEqual(await p.waitSent("setSize", m => m.width === 1140), { type: "setSize", width: 1140, height: 730 });
  await p.close();
});
