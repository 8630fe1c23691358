// Headless Chromium (the system's /usr/bin/chromium) driving the test page.
import { chromium, type Browser, type Page } from "playwright-core";
import { existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

export const CHROMIUM = process.env.MINDLOFT_CHROMIUM ?? "/usr/bin/chromium";
const here = dirname(fileURLToPath(import.meta.url));

export async function openPage(): Promise<{ browser: Browser; page: Page }> {
  if (!existsSync(CHROMIUM)) throw new Error(`no Chromium at ${CHROMIUM}; scripts/setup installs it`);
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ["--no-sandbox", "--disable-gpu"] });
  try {
    const page = await browser.newPage();
    page.on("pageerror", (e) => console.error(`page error: ${String(e)}`));
    await page.goto(pathToFileURL(join(here, "index.html")).href);
    await page.waitForFunction(() => "harness" in window, undefined, { timeout: 10_000 });
    return { browser, page };
  } catch (e) {
    await browser.close();
    throw e;
  }
}
