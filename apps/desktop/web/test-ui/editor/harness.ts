// Headless Chromium (Debian's /usr/bin/chromium) on the editors' test page.
import { chromium, type Browser, type Page } from "playwright-core";
import { existsSync } from "node:fs";
import { pathToFileURL } from "node:url";

const CHROMIUM = "/usr/bin/chromium";
/** Built by scripts/editorPage.mjs; the test and bench scripts pass its place. */
const PAGE = process.env.MINDLOFT_UI_EDITOR_PAGE ?? "";

export async function openPage(): Promise<{ browser: Browser; page: Page }> {
  if (!existsSync(CHROMIUM)) throw new Error(`no Chromium at ${CHROMIUM}; scripts/setup installs it`);
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ["--no-sandbox", "--disable-gpu"] });
  try {
    const page = await browser.newPage();
    page.on("pageerror", (e) => console.error(`page error: ${String(e)}`));
    await page.goto(pathToFileURL(PAGE).href);
    await page.waitForFunction(() => "harness" in window, undefined, { timeout: 10_000 });
    return { browser, page };
  } catch (e) {
    await browser.close();
    throw e;
  }
}
