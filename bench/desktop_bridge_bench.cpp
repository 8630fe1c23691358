// The bridge between the page and the program, measured from the page in the
// running desktop program: a small call, and 5 MiB of image bytes each way.
#include <cstdio>

#include "e2e/driver.h"
#include "testing/temp.h"
#include "vault/store/vault.h"

using namespace mindloft::desktop::e2e;

int main() {
  Display display;
  if (display.name.empty()) return 1;
  knowledge_core::testing::TempDir home;
  knowledge_core::testing::TempDir notes;
  notes.write("그림.md", "# 그림\n");
  std::filesystem::create_directories(home.path() / "home");
  auto vault = knowledge_core::Vault::open(notes.path(), home.path() / "state");
  if (!vault || !vault->remember()) return 1;
  Driver driver({{"DISPLAY", display.name},
                 {"HOME", (home.path() / "home").string()},
                 {"MINDLOFT_STATE_DIR", (home.path() / "state").string()},
                 {"GDK_BACKEND", "x11"},
                 {"NO_AT_BRIDGE", "1"}});
  if (driver.start(MINDLOFT_APP).empty() || !driver.until("document.querySelector('.titlebar-title')")) return 1;
  const auto figures = driver.script(R"(
    const done = arguments[arguments.length - 1];
    (async () => {
      const b = window.__MINDLOFT__;
      const times = [];
      for (let i = 0; i < 200; i++) {
        const t = performance.now();
        await b.invoke('core_status');
        times.push(performance.now() - t);
      }
      times.sort((x, y) => x - y);
      const v = await b.invoke('restore_folder');
      const bytes = new Uint8Array(5 * 1024 * 1024 - 64);
      for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 131) & 255;
      bytes.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
      // The command client's encoder and decoder (src/api/base64.ts).
      const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
      const enc = new Uint8Array(64).map((_, i) => alphabet.charCodeAt(i));
      const dec = new Int16Array(128).fill(-1); for (let i = 0; i < 64; i++) dec[alphabet.charCodeAt(i)] = i;
      const latin1 = new TextDecoder('latin1');
      const toBase64 = (u) => { const out = new Uint8Array(Math.ceil(u.length / 3) * 4); const whole = u.length - u.length % 3; let o = 0;
        for (let i = 0; i < whole; i += 3) { const n = (u[i] << 16) | (u[i + 1] << 8) | u[i + 2]; out[o++] = enc[n >> 18]; out[o++] = enc[(n >> 12) & 63]; out[o++] = enc[(n >> 6) & 63]; out[o++] = enc[n & 63]; }
        const r = u.length - whole; if (r > 0) { const n = (u[whole] << 16) | (r === 2 ? u[whole + 1] << 8 : 0); out[o++] = enc[n >> 18]; out[o++] = enc[(n >> 12) & 63]; out[o++] = r === 2 ? enc[(n >> 6) & 63] : 61; out[o++] = 61; }
        return latin1.decode(out); };
      const fromBase64 = (t) => { let end = t.length; while (end > 0 && t.charCodeAt(end - 1) === 61) end--; const out = new Uint8Array(Math.floor(end * 3 / 4)); let o = 0, bits = 0, c = 0;
        for (let i = 0; i < end; i++) { bits = (bits << 6) | dec[t.charCodeAt(i)]; if (++c === 4) { out[o++] = bits >> 16; out[o++] = (bits >> 8) & 255; out[o++] = bits & 255; bits = 0; c = 0; } }
        if (c === 3) { out[o++] = bits >> 10; out[o++] = (bits >> 2) & 255; } else if (c === 2) { out[o++] = bits >> 4; } return out.subarray(0, o); };
      let t = performance.now();
      const text = toBase64(bytes);
      const encode = performance.now() - t;
      await b.invoke('put_image', {vaultId: v.vaultId, document: '그림.md', path: 'assets/big.png', bytes: text});
      const put = performance.now() - t;
      t = performance.now();
      await b.invoke('put_image_x', {bytes: text}).catch(() => {});
      const unknown = performance.now() - t;
      t = performance.now();
      const back = fromBase64(await b.invoke('read_image', {vaultId: v.vaultId, document: '그림.md', path: 'assets/big.png'}));
      const read = performance.now() - t;
      return {p50: times[100], p95: times[190], put, read, encode, unknown, same: back.length === bytes.length && back[4000] === bytes[4000]};
    })().then(done, (e) => done({failed: e}));
  )", true);
  if (!figures.contains("p50")) {
    std::fprintf(stderr, "bridge bench failed: %s\n", figures.dump().c_str());
    return 1;
  }
  std::printf("%-44s %9.2f ms   goal <= 5 ms (p95 %.2f ms)\n", "small call (core_status) p50 of 200",
              figures["p50"].get<double>(), figures["p95"].get<double>());
  std::printf("%-44s %9.1f ms   goal <= 300 ms (base64 in the page %.1f ms; the same text to an unknown name %.1f ms)\n",
              "put_image 5 MiB (base64 included)", figures["put"].get<double>(), figures["encode"].get<double>(),
              figures["unknown"].get<double>());
  std::printf("%-44s %9.1f ms   goal <= 300 ms%s\n", "read_image 5 MiB (base64 included)", figures["read"].get<double>(),
              figures["same"].get<bool>() ? "" : "   (bytes differ!)");
  return 0;
}
