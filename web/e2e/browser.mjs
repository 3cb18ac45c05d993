// Drives Debian's Chromium with playwright-core for the end-to-end tests: one command per line on standard input,
// {"id": n, "op": name, ...arguments}, one answer per line on standard output, {"id": n, "result": ...} or
// {"id": n, "error": text}. The browser starts on the first command ("launch") with a new, empty profile folder.
import { chromium } from "playwright-core";
import { createInterface } from "node:readline";

// Headless, a fresh profile, none of the background traffic a closed network refuses; the last two let WebRTC
// gather plain host candidates in the test's loopback-only network namespace.
const FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
  "--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns"];

let context = null;
let page = null;
const log = [];

const ops = {
  async launch({ profile, origin }) {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: "/usr/bin/chromium", headless: true, args: FLAGS, acceptDownloads: true,
      viewport: { width: 1400, height: 900 },
    });
    if (origin) await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin });
    page = context.pages()[0] ?? await context.newPage();
    page.on("console", (message) => log.push(`${message.type()}: ${message.text()}`));
    page.on("pageerror", (error) => log.push(`page error: ${error.message}`));
    return true;
  },
  goto: ({ url }) => page.goto(url).then(() => true),
  fill: ({ selector, value }) => page.fill(selector, value).then(() => true),
  click: ({ selector }) => page.click(selector).then(() => true),
  // Waits until the element's text (or an input's value) contains `text`.
  async waitText({ selector, text, ms = 20000 }) {
    await page.waitForFunction(([s, t]) => {
      const found = document.querySelector(s);
      if (!found) return false;
      const value = "value" in found && typeof found.value === "string" ? found.value : found.textContent;
      return value !== null && value.includes(t);
    }, [selector, text], { timeout: ms });
    return true;
  },
  waitFor: ({ selector, state = "visible", ms = 20000 }) =>
    page.waitForSelector(selector, { state, timeout: ms }).then(() => true),
  text: ({ selector }) => page.$eval(selector, (found) =>
    "value" in found && typeof found.value === "string" ? found.value : found.textContent),
  evaluate: ({ expression }) => page.evaluate(expression),
  screenshot: ({ path }) => page.screenshot({ path }).then(() => path),
  // A point of the element given as fractions of its box, in page coordinates.
  async point({ selector, x, y }) {
    const box = await page.locator(selector).boundingBox();
    return { x: box.x + box.width * x, y: box.y + box.height * y };
  },
  async mouse({ action, x = 0, y = 0, dy = 0 }) {
    if (action === "move") await page.mouse.move(x, y);
    else if (action === "down") await page.mouse.down();
    else if (action === "up") await page.mouse.up();
    else if (action === "wheel") await page.mouse.wheel(0, dy);
    return true;
  },
  type: ({ text }) => page.keyboard.type(text, { delay: 30 }).then(() => true),
  press: ({ key }) => page.keyboard.press(key).then(() => true),
  setFile: ({ selector, path }) => page.setInputFiles(selector, path).then(() => true),
  // Clicks `selector` and saves the download it starts to `path`.
  async download({ selector, path, ms = 30000 }) {
    const [download] = await Promise.all([page.waitForEvent("download", { timeout: ms }), page.click(selector)]);
    await download.saveAs(path);
    return { path, name: download.suggestedFilename() };
  },
  log: () => log.splice(0),
  async close() {
    if (context) await context.close();
    context = null;
    return true;
  },
};

const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  const { id, op, ...args } = JSON.parse(line);
  let answer;
  try {
    if (!ops[op]) throw new Error(`unknown op ${op}`);
    answer = { id, result: (await ops[op](args)) ?? null };
  } catch (error) {
    answer = { id, error: String(error?.stack ?? error) };
  }
  process.stdout.write(JSON.stringify(answer) + "\n");
}
if (context) await context.close();
