// The console page in a real chromium: the served demo steered as its
// operator would (keyboard and mouse, through the buttons' accessible
// names), an observer who sees no buttons and whose forged command is
// refused, a command from another site's origin refused, and the page at
// 400 px, and typed input on parameters of every kind. Arguments:
// SERVED_DEMO SERVED_PROGRAM (prog_consoleServed) SCREENS_DIR. Each step
// leaves a screenshot in SCREENS_DIR.
"use strict";
const { spawn } = require("child_process");
const fs = require("fs");
const http = require("http");
const os = require("os");
const path = require("path");

const puppeteer = require(require.resolve("puppeteer-core", { paths: [process.env.QUARN_NODE_MODULES || __dirname] }));

const [demo, served, screens] = process.argv.slice(2);
const chromium = process.env.QUARN_CHROMIUM;
const WAIT = 30000;  // generous: CI is two busy cores
const OPERATOR = { username: "shift", password: "op-secret" };
const OBSERVER = { username: "watch", password: "obs-secret" };

let passed = 0;
let failed = 0;
const children = [];

function step(name) { console.log("--- " + name); }
function ok(what) { ++passed; console.log("ok: " + what); }
function check(cond, what) {
  if (!cond) throw new Error("failed: " + what);
  ok(what);
}

// Starts a served program and resolves with its address once it says it serves.
function serve(exe, args, env, log) {
  return new Promise((resolve, reject) => {
    const out = fs.openSync(log, "w");
    const child = spawn(exe, args, { env: Object.assign({}, process.env, env), stdio: ["pipe", "pipe", out] });
    children.push(child);
    let text = "";
    const timer = setTimeout(() => reject(new Error(exe + " did not say where it serves: " + text)), WAIT);
    child.stdout.on("data", (d) => {
      fs.appendFileSync(log, d);
      text += d;
      const m = /serving on ([0-9.]+:[0-9]+)/.exec(text);
      if (m) {
        clearTimeout(timer);
        resolve({ child, address: m[1] });
      }
    });
    child.on("exit", (code) => reject(new Error(exe + " ended with " + code + ": " + text)));
  });
}

// One request from node, outside any browser: {status, body}.
function request(address, method, p, headers, body) {
  const [host, port] = address.split(":");
  return new Promise((resolve, reject) => {
    const r = http.request({ host, port: Number(port), method, path: p, headers }, (res) => {
      let b = "";
      res.on("data", (d) => (b += d));
      res.on("end", () => resolve({ status: res.statusCode, body: b }));
    });
    r.on("error", reject);
    r.end(body);
  });
}
function basic(c) { return "Basic " + Buffer.from(c.username + ":" + c.password).toString("base64"); }

let shot = 0;
let current = null;  // the page of the step under way, shown when it fails
async function screenshot(page, name) {
  current = page;
  const file = path.join(screens, String(++shot).padStart(2, "0") + "-" + name + ".png");
  await page.screenshot({ path: file, fullPage: true });
}

// The page's figures, read as the operator reads them.
async function shown(page, id, field) {
  return page.$eval(`[data-id="${id}"][data-field="${field}"]`, (e) => e.textContent);
}
async function countOf(page, id, field) {
  const t = await shown(page, id, field);
  if (!/^\d{1,3}(,\d{3})*$/.test(t)) throw new Error(`${field} of ${id} is "${t}", not a count with separators`);
  return Number(t.replace(/,/g, ""));
}
async function waitStatus(page, id, status) {
  await page.waitForFunction((i, s) => {
    const b = document.querySelector(`.badge[data-id="${i}"][data-field="status"]`);
    return b && b.textContent === s;
  }, { timeout: WAIT }, id, status);
}
async function refreshes(page) { return page.$eval("body", (b) => Number(b.dataset.refreshes)); }
async function waitRefresh(page) {
  const n = await refreshes(page);
  await page.waitForFunction((k) => Number(document.body.dataset.refreshes) > k, { timeout: WAIT }, n);
}
// The button whose accessible name is name (chromium's own accessibility tree).
async function button(page, name) { return page.waitForSelector(`::-p-aria(${name})`, { timeout: WAIT }); }
async function press(page, name) {
  const b = await button(page, name);
  await page.waitForFunction((e) => !e.disabled, { timeout: WAIT }, b);
  await b.click();
}
async function setParameter(page, obj, name, type, value) {
  const input = await page.waitForSelector(`::-p-aria(New value of ${name} on ${obj} (${type}))`, { timeout: WAIT });
  await input.evaluate((e) => (e.value = ""));
  await input.focus();
  await input.type(value);
  await input.press("Enter");
}
async function paramSaid(page, obj, name, pattern) {
  await page.waitForFunction((o, n, p) => {
    const s = document.querySelector(`.refusal[data-id="${o}"][data-param="${n}"]`);
    return s && new RegExp(p).test(s.textContent);
  }, { timeout: WAIT }, obj, name, pattern);
  return page.$eval(`.refusal[data-id="${obj}"][data-param="${name}"]`, (e) => e.textContent);
}
async function paramValue(page, obj, name) {
  return page.$eval(`td[data-id="${obj}"][data-param="${name}"]`, (e) => e.textContent);
}
async function noOverflow(page, what) {
  const w = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
  check(w[0] <= w[1], `${what}: nothing wider than the window (${w[0]} <= ${w[1]})`);
}

async function operatorSteps(browser, address) {
  const url = `http://${address}/`;
  const page = await browser.newPage();
  current = page;
  await page.authenticate(OPERATOR);  // as the browser's prompt would
  await page.setViewport({ width: 1100, height: 900 });
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));

  step("the operator opens the console");
  await page.goto(url, { waitUntil: "load" });
  await page.waitForFunction(() => Number(document.body.dataset.refreshes) >= 1, { timeout: WAIT });
  check((await page.$eval("#program", (e) => e.textContent)).startsWith("quarn_daq_serve"), "the header names the program");
  check((await page.$eval("#address", (e) => e.textContent)) === address, "the header gives the address");
  check(/\d+ s/.test(await page.$eval("#uptime", (e) => e.textContent)), "the header gives the uptime");
  check((await page.$eval("#role", (e) => e.textContent)) === "operator", "the page knows the operator");
  for (const name of ["Get ready daq", "Start daq", "Reset daq"])
    check(!(await (await button(page, name)).evaluate((e) => e.disabled)), `"${name}" is enabled at rest`);
  for (const name of ["Stop daq", "Pause daq", "Continue daq"])
    check(await (await button(page, name)).evaluate((e) => e.disabled), `"${name}" is disabled at rest`);
  check((await shown(page, "pipe", "written")) === "–", "a module's written count shows as a dash");
  check((await shown(page, "pipe", "throughput")) === "–", "a module's throughput shows as a dash");
  await screenshot(page, "operator-at-rest");

  step("a refused command shows its reason beside the buttons");
  // As a page whose reading is a moment old would: the button enabled in a
  // state that no longer allows it.
  await (await button(page, "Pause daq")).evaluate((b) => { b.disabled = false; b.click(); });
  await page.waitForFunction(() => /refused/.test(document.querySelector('[data-id="daq"][data-field="refusal"]').textContent),
                             { timeout: WAIT });
  const reason = await shown(page, "daq", "refusal");
  check(/^Pause daq refused: .*daq/.test(reason), `the service's reason is shown: ${reason}`);
  await page.waitForFunction(() => document.querySelector('[aria-label="Pause daq"]').disabled, { timeout: WAIT });
  ok('"Pause daq" is disabled again at the next reading');
  await screenshot(page, "command-refused");

  step("max events through its field");
  const max = await page.waitForSelector("::-p-aria(Max events of daq (0: no limit))");
  await max.click({ count: 3 });
  await max.type("4000000000");
  await max.press("Enter");
  await page.waitForFunction(() => /of 4,000,000,000 events/.test(document.querySelector(".progress .label").textContent),
                             { timeout: WAIT });
  ok("the progress bar counts toward the maximum, with separators");

  step('"Start daq" from the keyboard');
  let found = false;
  for (let i = 0; i < 60 && !found; ++i) {
    await page.keyboard.press("Tab");
    found = await page.evaluate(() => document.activeElement && document.activeElement.getAttribute("aria-label") === "Start daq");
  }
  check(found, 'Tab reaches "Start daq"');
  const ring = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
  check(ring !== "none", "the focused button shows a focus ring");
  await page.keyboard.press("Enter");
  await waitStatus(page, "daq", "Running");
  ok("the status becomes Running");
  // The catalogue numbers the run; the header and the card say which.
  await page.waitForFunction(() => !document.getElementById("run-fact").hidden, { timeout: WAIT });
  const header = await page.$eval("#run", (e) => e.textContent);
  check(/^1, started \d\d:\d\d:\d\d on \d{4}-\d\d-\d\d$/.test(header), `the header gives the catalogue's run: ${header}`);
  check(/run 1, started /.test(await page.$eval('section.rm[data-id="daq"] h2', (e) => e.textContent)), "and so does the card");
  check(!(await (await button(page, "Pause daq")).evaluate((e) => e.disabled)), '"Pause daq" is enabled while running');
  check(await (await button(page, "Start daq")).evaluate((e) => e.disabled), '"Start daq" is disabled while running');
  // The command's answer may come after a reading that showed Running already.
  await page.waitForFunction(() => document.activeElement && document.activeElement.closest("section.rm"), { timeout: WAIT });
  ok("the focus stays in the card");

  step("the count and the plot grow");
  await waitRefresh(page);
  const first = await countOf(page, "daq", "triggered");
  await page.waitForFunction(() => Number(document.querySelector('canvas[data-id="daq"][data-plot="rate"]').dataset.last) > 0,
                             { timeout: WAIT });
  const samples = await page.$eval('canvas[data-id="daq"][data-plot="rate"]', (c) => Number(c.dataset.samples));
  await page.waitForFunction((n) => Number(document.querySelector('canvas[data-id="daq"][data-plot="rate"]').dataset.samples) > n + 1,
                             { timeout: WAIT }, samples);
  const later = await countOf(page, "daq", "triggered");
  check(later > first, `the count grows (${first} -> ${later})`);
  ok("the rate plot grows by a sample a second");
  check(/^[\d.]+ (|k|M|G)Hz$/.test(await shown(page, "daq", "rate")), "the rate is scaled in Hz, kHz or MHz");
  check(/^[\d.]+ (|k|M|G)B\/s$/.test(await shown(page, "daq", "throughput")), "the throughput is scaled in B/s, kB/s or MB/s");
  check(/^[\d.]+ %$/.test(await shown(page, "daq", "efficiency")), "the efficiency is a percentage");
  await screenshot(page, "running");

  step('"Pause daq" and the count holds');
  await press(page, "Pause daq");
  await waitStatus(page, "daq", "Paused");
  await waitRefresh(page);
  const held = await countOf(page, "daq", "triggered");
  await new Promise((r) => setTimeout(r, 2500));
  await waitRefresh(page);
  check((await countOf(page, "daq", "triggered")) === held, `the count holds at ${held} while paused`);
  await screenshot(page, "paused");

  step('"Continue daq"');
  await press(page, "Continue daq");
  await waitStatus(page, "daq", "Running");
  await page.waitForFunction((h) => Number(document.querySelector('[data-id="daq"][data-field="triggered"]').textContent.replace(/,/g, "")) > h,
                             { timeout: WAIT }, held);
  ok("running again, the count grows past the pause");

  step("parameters: typed input checked, the service's refusal shown");
  await setParameter(page, "pipe", "record_bytes", "int", "lots");
  check(/^Not sent: a whole number is needed/.test(await paramSaid(page, "pipe", "record_bytes", "Not sent")),
        "a word for an int is refused by the page, not sent");
  await setParameter(page, "daq", "max_file_kb", "uint", "2048");
  const refusal = await paramSaid(page, "daq", "max_file_kb", "Refused");
  check(/Refused: .*while "daq" is Running/.test(refusal), `the service's refusal is shown: ${refusal}`);
  await screenshot(page, "parameter-refused");

  step('"Stop daq"');
  await press(page, "Stop daq");
  await page.waitForFunction(() => {
    const b = document.querySelector('.badge[data-id="daq"][data-field="status"]');
    return b && b.textContent !== "Running" && b.textContent !== "Stopping";
  }, { timeout: WAIT });
  ok("the run has ended: " + (await shown(page, "daq", "status")));
  await page.waitForFunction(() => !document.querySelector('[aria-label="Start daq"]').disabled, { timeout: WAIT });
  ok('"Start daq" is enabled again');
  // The catalogue's record of the run just ended, in the last runs.
  await page.waitForFunction(() => {
    const rows = [...document.querySelectorAll("#runs-rows tr")];
    return !document.getElementById("runs").hidden && rows.length >= 1 &&
        rows[0].querySelector('[data-label="Run"]')?.textContent === "1" &&
        rows[0].querySelector('[data-label="Ended"]')?.textContent !== "open";
  }, { timeout: WAIT });
  const why = await page.$eval('#runs-rows tr [data-label="Why"]', (e) => e.textContent);
  check(/^operator/.test(why), `the last runs show run 1 ended by the operator: ${why}`);
  await screenshot(page, "last-runs");

  step("a parameter set between runs");
  await setParameter(page, "daq", "max_file_kb", "uint", "2048");
  check(/^Set to 2048$/.test(await paramSaid(page, "daq", "max_file_kb", "Set to")), "the new value is confirmed");
  await waitRefresh(page);
  check((await paramValue(page, "daq", "max_file_kb")) === "2048", "the table shows the new value");
  // The demo puts a value out of its range back and says so in the log.
  await setParameter(page, "pipe", "record_bytes", "int", "4");
  check(/^Not taken: the program kept \d+/.test(await paramSaid(page, "pipe", "record_bytes", "Not taken")),
        "a value the program does not take is shown as not taken");
  await page.waitForFunction(() => [...document.querySelectorAll("#log-lines li")].some(
      (li) => /record_bytes 4 refused/.test(li.textContent) && li.querySelector(".lvl").textContent === "error"),
                             { timeout: WAIT });
  ok("the log shows the program's refusal with its level");
  const times = await page.$$eval("#log-lines time", (ts) => ts.map((t) => Date.parse(t.dateTime)));
  check(times.every((t, i) => i === 0 || t <= times[i - 1]), "the log is newest first");
  await screenshot(page, "parameter-set");

  step("the monitor's data on request");
  await page.click("details.monitor summary");
  await page.waitForFunction(() => /events checked/.test(document.querySelector('pre[data-id="daq"][data-field="monitor"]').textContent),
                             { timeout: WAIT });
  ok("the monitor's text is shown");
  await screenshot(page, "monitor");

  step("a command from another site's page");
  const foreign = await request(address, "POST", "/api/objects/daq/start",
                                { Authorization: basic(OPERATOR), "Content-Type": "application/json", Origin: "http://elsewhere.example" }, "{}");
  check(foreign.status === 403, `a POST with a foreign Origin is refused with 403 (${foreign.status} ${foreign.body})`);
  await waitRefresh(page);
  check(!/Running|Starting/.test(await shown(page, "daq", "status")), "and nothing was started");

  step("400 px wide, light and dark");
  await page.setViewport({ width: 400, height: 900 });
  await page.reload({ waitUntil: "load" });
  await page.waitForFunction(() => Number(document.body.dataset.refreshes) >= 2, { timeout: WAIT });
  await noOverflow(page, "operator at 400 px");
  await screenshot(page, "narrow-light");
  await page.emulateMediaFeatures([{ name: "prefers-color-scheme", value: "dark" }]);
  await waitRefresh(page);
  const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  check(bg !== "rgb(244, 245, 247)", `the dark scheme is followed (${bg})`);
  await noOverflow(page, "dark at 400 px");
  await screenshot(page, "narrow-dark");
  check(errors.length === 0, "no script errors: " + errors.join("; "));
  await page.close();
  current = null;
}

async function observerSteps(browser, address) {
  const context = await browser.createBrowserContext();  // no credential cached from the operator
  const page = await context.newPage();
  current = page;
  await page.setViewport({ width: 400, height: 900 });
  step("the observer opens the console with the credential in the URL");
  await page.goto(`http://${OBSERVER.username}:${OBSERVER.password}@${address}/`, { waitUntil: "load" });
  await page.waitForFunction(() => Number(document.body.dataset.refreshes) >= 1, { timeout: WAIT });
  check((await page.$eval("#role", (e) => e.textContent)).startsWith("observer"), "the page knows the observer");
  // The run of the program's records, at the browser's local time.
  const started = await page.evaluate(() => {
    const d = new Date("2027-01-04T11:43:20Z"), two = (n) => String(n).padStart(2, "0");
    return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())} on ${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
  });
  const run = await page.$eval("#run", (e) => (e.closest("[hidden]") ? "(hidden)" : e.textContent));
  check(run === "7, started " + started, `the header gives the run and its start: ${run}`);
  // Reading the monitor changes nothing: its button stays.
  const visible = await page.$$eval("button, input", (es) => es.filter((e) => e.checkVisibility() && !e.closest("details.monitor"))
                                                              .map((e) => e.getAttribute("aria-label") || e.textContent));
  check(visible.length === 0, "the observer sees no buttons or fields that change anything: " + visible.join(", "));
  check((await page.$$("::-p-aria(Start daq)")).length === 0, 'no "Start daq" in the accessibility tree');
  check((await paramValue(page, "pipe", "threshold")) === "10", "the parameters are shown");
  const forged = await page.evaluate(async () => {
    const r = await fetch(location.origin + "/api/objects/daq/start", { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" });
    return { status: r.status, body: await r.text() };
  });
  check(forged.status === 403, `a forged POST from the observer's page is refused with 403 (${forged.body})`);
  const put = await request(address, "PUT", "/api/objects/pipe/parameters/threshold",
                            { Authorization: basic(OBSERVER), "Content-Type": "application/json" }, '{"value": 3}');
  check(put.status === 403, `an observer's PUT from node is refused with 403 (${put.body})`);
  await waitRefresh(page);
  check((await paramValue(page, "pipe", "threshold")) === "10", "and the parameter is unchanged");
  await noOverflow(page, "observer at 400 px");
  await screenshot(page, "observer");
  current = null;
  await context.close();
}

// Typed input on parameters of each kind: what the page refuses before
// sending, and what it sends whole and shows back as the program holds it.
const TYPED = [
  ["mask", "ulong", "18446744073709551615", /^Set to 18446744073709551615$/],
  ["mask", "ulong", "-1", /^Not sent: out of range for ulong/],
  ["mask", "ulong", "18446744073709551616", /^Not sent: out of range for ulong/],
  ["offset", "short", "-32768", /^Set to -32768$/],
  ["offset", "short", "32768", /^Not sent: out of range for short/],
  ["offset", "short", "1.5", /^Not sent: a whole number is needed/],
  ["gain", "float", "0.1", /^Set to 0.1$/],
  ["gain", "float", "1e39", /^Not sent: out of range for float/],
  ["gain", "float", "NaN", /^Not sent: a number is needed/],
  ["enabled", "bool", "off", /^Set to false$/],
  ["enabled", "bool", "maybe", /^Not sent: true or false/],
  ["mode", "char", "é", /^Not sent: one ASCII character/],
  ["mode", "char", "x", /^Set to x$/],
  ["label", "string", "beam <b>off</b>", /^Set to beam <b>off<\/b>$/],
  ["channels", "vector<int>", "1, 2,3", /^Set to 1, 2, 3$/],
  ["channels", "vector<int>", "1, x", /^Not sent: element 2: a whole number/],
  ["channels", "vector<int>", "4, 5", /^Refused: .*channels.* 3 int/],  // its length is the program's
];

async function typedSteps(browser, address) {
  const context = await browser.createBrowserContext();
  const page = await context.newPage();
  current = page;
  await page.authenticate(OPERATOR);
  await page.setViewport({ width: 1100, height: 900 });
  step("typed parameters");
  await page.goto(`http://${address}/`, { waitUntil: "load" });
  await page.waitForFunction(() => Number(document.body.dataset.refreshes) >= 1, { timeout: WAIT });
  for (const [name, type, input, want] of TYPED) {
    // Cleared first, so each case waits for its own answer.
    await page.$eval(`.refusal[data-id="pipe"][data-param="${name}"]`, (e) => (e.textContent = ""));
    await setParameter(page, "pipe", name, type, input);
    const said = await paramSaid(page, "pipe", name, ".");
    check(want.test(said), `${type} "${input}": ${said}`);
    if (/^Set to/.test(said)) {
      await waitRefresh(page);
      const now = await paramValue(page, "pipe", name);
      check(now === said.slice("Set to ".length), `${type} "${input}" shows as "${now}" in the table`);
    }
  }
  check((await page.$$("main b")).length === 0, "a value is never taken as markup");
  await screenshot(page, "typed-parameters");
  current = null;
  await context.close();
}

async function main() {
  fs.mkdirSync(screens, { recursive: true });
  for (const f of fs.readdirSync(screens)) if (f.endsWith(".png")) fs.unlinkSync(path.join(screens, f));
  console.log("screenshots in " + screens);
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "quarn-console-"));
  let browser = null;
  try {
    const op = await serve(demo, ["--serve", "127.0.0.1:0", "-n", "0", "-b", "16", "-o", path.join(work, "data"),
                                  "--catalog", "sqlite:" + path.join(work, "runs.db"), "--experiment", "console"],
                           { QUARN_USER: OPERATOR.username, QUARN_PASSWORD: OPERATOR.password }, path.join(screens, "demo.log"));
    const obs = await serve(served, [], {
      QUARN_USER: OPERATOR.username, QUARN_PASSWORD: OPERATOR.password,
      QUARN_OBSERVER_USER: OBSERVER.username, QUARN_OBSERVER_PASSWORD: OBSERVER.password
    }, path.join(screens, "served.log"));
    const args = ["--disable-gpu", "--disable-dev-shm-usage", "--no-first-run", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync"];
    if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
    browser = await puppeteer.launch({ executablePath: chromium, headless: true, args,
                                       userDataDir: path.join(work, "profile"), protocolTimeout: 120000 });
    await operatorSteps(browser, op.address);
    await observerSteps(browser, obs.address);
    await typedSteps(browser, obs.address);
  } catch (e) {
    ++failed;
    console.log("FAILED: " + (e && e.stack ? e.stack : e));
    if (current) await screenshot(current, "failed").catch(() => {});
  } finally {
    if (browser) await browser.close().catch(() => {});
    for (const c of children) {
      c.removeAllListeners("exit");
      c.stdin.end();
      c.kill("SIGTERM");
    }
    await Promise.all(children.map((c) => new Promise((r) => (c.exitCode !== null || c.signalCode !== null ? r() : c.on("exit", r)))));
    fs.rmSync(work, { recursive: true, force: true });
  }
  console.log("screenshots in " + screens);
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}

main();
