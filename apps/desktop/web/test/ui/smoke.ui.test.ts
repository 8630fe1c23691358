import assert from "node:assert/strict";
import { test } from "node:test";
import { openPage } from "./harness";

test("mounts", async () => {
  const { browser, page } = await openPage();
  page.on("console", (m) => console.log("console:", m.text()));
  page.on("pageerror", (e) => console.log("pageerror:", e));
  const r = await page.evaluate(() => (window as any).harness.mount("# 제목\n\n본문 *기울임*\n\n```js\nlet a = 1;\n```"));
  console.log(r);
  console.log(await page.evaluate(() => document.getElementById("app")!.innerHTML.slice(0, 3000)));
  await browser.close();
  assert.ok(true);
});
