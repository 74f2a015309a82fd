// The demo plug-ins' own pages in headless Chromium, in a sandboxed frame as the rack shows them: what
// a press, a drag, a release and the keyboard send the plug-in (gesture begin, values, end), the
// host's moves, and the synthesizer's keyboard.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");
const { chromium } = require("playwright-core");

const DEMO = process.env.QUORVANE_DEMO_DIR;
const CHROMIUM = process.env.QUORVANE_CHROMIUM || "/usr/bin/chromium";
const ARTIFACTS = process.env.QUORVANE_PAGE_ARTIFACTS || path.join(DEMO, "..", "test-artifacts", "demo");

// The rack's side: the demo page in a frame sandboxed as the rack's are, every message it posts kept
// in window.sent (bytes as text, objects as JSON), and window.play(text) to send it bytes.
const rack = (demo) => `<!doctype html><body style="margin:0;background:#0a0a10">
<iframe id="fx" src="/fx/${demo}/index.html" sandbox="allow-scripts allow-forms" style="border:0;width:560px;height:460px"></iframe>
<script>
  window.sent = [];
  const frame = document.getElementById("fx");
  window.addEventListener("message", (e) => {
    if (e.source !== frame.contentWindow) return;
    window.sent.push(e.data instanceof ArrayBuffer ? new TextDecoder().decode(e.data) : JSON.stringify(e.data));
  });
  window.play = (text) => frame.contentWindow.postMessage(new TextEncoder().encode(text).buffer, "*");
</script></body>`;

let server, url, browser;
test.before(async () => {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  // "/rack/<demo>": the rack's side; "/fx/<demo>/index.html": the demo's page as the build made it.
  server = http.createServer((req, res) => {
    const [, kind, demo] = req.url.split("/");
    const body = kind === "rack" ? rack(demo) : kind === "fx" && /^\w+$/.test(demo)
      ? fs.readFileSync(path.join(DEMO, demo, "index.html")) : null;
    res.writeHead(body ? 200 : 404, { "Content-Type": "text/html; charset=utf-8" });
    res.end(body || "");
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  url = `http://127.0.0.1:${server.address().port}`;
  browser = await chromium.launch({ executablePath: CHROMIUM, args: ["--no-sandbox", "--disable-gpu"] });
});
test.after(async () => { await browser.close(); await new Promise((r) => server.close(r)); });

const param = (id, name, min, max, value, unit = "") => ({ id, name, unit, min, max, value, stepped: false });
const DELAY = { name: "Quorvane Delay", instrument: false,
  params: [param(0, "Time", 1, 2000, 350, "ms"), param(1, "Feedback", 0, 0.95, 0.4), param(2, "Mix", 0, 1, 0.3)] };
const SYNTH = { name: "Quorvane Synth", instrument: true,
  params: [param(0, "Level", -48, 0, -6, "dB"), param(1, "Attack", 1, 2000, 6, "ms"), param(2, "Release", 10, 5000, 450, "ms"),
           param(3, "Tone", 0, 1, 0.45)] };

async function open(demo, description) {
  const page = await browser.newPage({ viewport: { width: 600, height: 500 } });
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(`${url}/rack/${demo}`);
  await page.waitForFunction(() => window.sent.includes("get"));
  await page.evaluate((text) => window.play(text), "params " + JSON.stringify(description));
  const fx = page.frameLocator("#fx");
  await fx.locator("input[type=range]").first().waitFor();
  // What the page sent so far: a marker posted from inside the frame comes after all of it.
  const frame = page.frames().find((f) => f.url().includes("/fx/"));
  const sent = async () => {
    await frame.evaluate(() => window.parent.postMessage("flushed", "*"));
    await page.waitForFunction(() => window.sent.includes('"flushed"'));
    return (await page.evaluate(() => window.sent.splice(0))).filter((m) => m !== '"flushed"');
  };
  await sent();
  return { page, fx, sent, errors };
}

async function until(check) {
  for (let i = 0; i < 200; ++i) {
    if (await check()) return true;
    await new Promise((r) => setTimeout(r, 25));
  }
  return false;
}

// The messages for parameter `id`, with the values dropped: "begin 2", "set", "end 2".
const shape = (messages, id) => messages.filter((m) => / \d/.test(m) && m.split(" ")[1] === String(id))
  .map((m) => (m.startsWith("set ") ? "set" : m)).filter((m, i, all) => m !== "set" || all[i - 1] !== "set");

test("a drag on a slider is one gesture: begin on the press, its values, end on the release", async () => {
  const { page, fx, sent, errors } = await open("delay", DELAY);
  const mix = fx.locator("input[type=range]").nth(2);
  const box = await mix.boundingBox();
  await page.mouse.move(box.x + box.width * 0.3, box.y + box.height / 2);
  await page.mouse.down();
  assert.deepEqual(await sent(), ["begin 2"]);
  for (let i = 1; i <= 5; ++i) await page.mouse.move(box.x + box.width * (0.3 + i * 0.1), box.y + box.height / 2);
  // The host's echo while the hand holds the slider doesn't pull it back (the move of another
  // slider sent after it shows when both arrived).
  await page.evaluate(() => { window.play("value 2 0.1"); window.play("value 1 0.5"); });
  assert.ok(await until(async () => Math.abs(Number(await fx.locator("input[type=range]").nth(1).inputValue()) - 0.5) < 0.01));
  assert.ok(Math.abs(Number(await mix.inputValue()) - 0.8) < 0.02, await mix.inputValue());
  await page.mouse.move(box.x + box.width * 0.85, box.y + box.height / 2);
  await page.mouse.up();
  const messages = await sent();
  assert.deepEqual(shape(messages, 2), ["set", "end 2"], messages.join(" | "));
  const last = Number(messages.filter((m) => m.startsWith("set 2 ")).pop().split(" ")[2]);
  assert.ok(last > 0.75 && last <= 0.9, `the last value follows the pointer: ${last}`);
  assert.equal(messages.filter((m) => m === "end 2").length, 1);

  // Released outside the frame: the slider keeps the pointer while it is pressed, but the frame may
  // never hear the release (Chromium doesn't tell it); the end comes with the first move it hears.
  await page.mouse.move(box.x + box.width * 0.5, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.6, box.y + 300);
  await page.mouse.move(590, 490);
  await page.mouse.up();
  await page.mouse.move(300, 400, { steps: 3 });
  assert.deepEqual(shape(await sent(), 2), ["begin 2", "set", "end 2"]);

  // The host's move while nobody holds it moves the slider.
  await page.evaluate(() => window.play("value 2 0.25"));
  assert.ok(await until(async () => (await mix.inputValue()) === "0.25"));
  assert.match(await fx.locator(".row output").nth(2).textContent(), /^0\.25/);
  assert.deepEqual(errors, []);
  await page.screenshot({ path: path.join(ARTIFACTS, "delay-page.png") });
  await page.close();
});

test("keys that step a slider make a gesture of each press; a rebuild ends a gesture that is held", async () => {
  const { page, fx, sent } = await open("delay", DELAY);
  const feedback = fx.locator("input[type=range]").nth(1);
  await feedback.focus();
  await page.keyboard.press("ArrowRight");
  await page.keyboard.press("End");
  const messages = await sent();
  assert.deepEqual(messages.map((m) => (m.startsWith("set 1 ") ? "set" : m)),
    ["begin 1", "set", "end 1", "begin 1", "set", "end 1"], messages.join(" | "));
  assert.equal(messages[4], "set 1 0.95");

  const time = fx.locator("input[type=range]").nth(0);
  const box = await time.boundingBox();
  await page.mouse.move(box.x + 20, box.y + box.height / 2);
  await page.mouse.down();
  assert.equal((await sent())[0], "begin 0"); // and the value the press jumped to
  await page.evaluate((text) => window.play(text), "params " + JSON.stringify(DELAY)); // the plug-in restored a state
  assert.ok(await until(async () => page.evaluate(() => window.sent.includes("end 0"))));
  assert.deepEqual((await sent()).filter((m) => !m.startsWith("{")), ["end 0"]);
  await page.mouse.up();
  assert.deepEqual((await sent()).filter((m) => !m.startsWith("{")), [], "nothing more ends");
  await page.close();
});

test("the synthesizer's page has a keyboard whose keys play notes, softer at their back", async () => {
  const { page, fx, sent, errors } = await open("synth", SYNTH);
  const keys = fx.locator("#keys .key");
  assert.equal(await keys.count(), 25);
  assert.equal(await fx.locator("#keys .white").count(), 15);
  const c4 = fx.locator('#keys .key[data-key="60"]'), cSharp = fx.locator('#keys .key[data-key="61"]');
  const white = await c4.boundingBox(), black = await cSharp.boundingBox();
  await page.mouse.move(white.x + white.width / 2, white.y + white.height - 4);
  await page.mouse.down();
  await page.mouse.move(black.x + black.width / 2, black.y + 5); // the key keeps the pointer: no glissando
  await page.mouse.up();
  await page.mouse.move(black.x + black.width / 2, black.y + 4);
  await page.mouse.down();
  await page.mouse.up();
  const messages = await sent();
  assert.equal(messages.length, 4, messages.join(" | "));
  assert.match(messages[0], /^noteon 60 (0\.9\d\d|1\.000)$/);
  assert.equal(messages[1], "noteoff 60");
  const velocity = Number(messages[2].split(" ")[2]);
  assert.ok(messages[2].startsWith("noteon 61 ") && velocity < 0.5, messages[2]);
  assert.equal(messages[3], "noteoff 61");
  assert.deepEqual(errors, []);
  await page.screenshot({ path: path.join(ARTIFACTS, "synth-page.png") });
  await page.close();
});

test("an effect's page has no keyboard, and each page states its size once built", async () => {
  for (const [demo, description, width] of [["delay", DELAY, 480], ["synth", SYNTH, 560]]) {
    const page = await browser.newPage({ viewport: { width: 600, height: 500 } });
    await page.goto(`${url}/rack/${demo}`);
    await page.waitForFunction(() => window.sent.includes("get"));
    await page.evaluate((text) => window.play(text), "params " + JSON.stringify(description));
    await page.waitForFunction(() => window.sent.some((m) => m.startsWith('{"pageSize"')));
    const size = JSON.parse((await page.evaluate(() => window.sent)).find((m) => m.startsWith('{"pageSize"'))).pageSize;
    assert.equal(size.width, width, demo);
    const keys = page.frameLocator("#fx").locator("#keys");
    assert.equal(await keys.isVisible(), demo === "synth", demo);
    const main = await page.frameLocator("#fx").locator("main").boundingBox();
    assert.ok(Math.abs(size.height - main.height) <= 1 && size.height > (demo === "synth" ? 330 : 180), `${demo}: ${size.height}`);
    await page.close();
  }
});
