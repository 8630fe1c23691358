// The open-source notices of the About page, gathered at build time from what is installed:
// each npm package's own licence file and package.json, and Debian's copyright file of each
// native library the application shell links. Nothing is fetched; a file that is missing
// leaves that notice's text empty.
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";

const screen = "화면과 편집";
const fonts = "글꼴";
const shell = "앱 셸";

/** What the page lists; versions, licences and texts come from the installed packages. */
export const noticeSources = [
  { id: "tiptap", name: "Tiptap", npm: "@tiptap/core", group: screen, role: "서식 있는 Markdown 편집기" },
  { id: "prosemirror", name: "ProseMirror", npm: "prosemirror-model", group: screen, role: "편집기의 문서 모델", url: "https://prosemirror.net" },
  { id: "fluentui", name: "Fluent UI", npm: "@fluentui/react-components", group: screen, role: "버튼, 대화상자 같은 화면 요소", url: "https://react.fluentui.dev" },
  { id: "fluentui-icons", name: "Fluent UI System Icons", npm: "@fluentui/react-icons", group: screen, role: "아이콘", shared: "fluentui", url: "https://github.com/microsoft/fluentui-system-icons" },
  { id: "react", name: "React", npm: "react", group: screen, role: "화면 구성" },
  { id: "react-dom", name: "React DOM", npm: "react-dom", group: screen, role: "화면 그리기", shared: "react" },
  { id: "codemirror", name: "CodeMirror", npm: "@codemirror/view", group: screen, role: "큰 노트의 원문 편집기", url: "https://codemirror.net" },
  { id: "markdown-it", name: "markdown-it", npm: "markdown-it", group: screen, role: "Markdown 읽기", url: "https://github.com/markdown-it/markdown-it" },
  { id: "highlight-js", name: "highlight.js", npm: "highlight.js", group: screen, role: "코드 블록 강조" },
  { id: "lowlight", name: "lowlight", npm: "lowlight", group: screen, role: "코드 강조를 편집기에 연결", url: "https://github.com/wooorm/lowlight" },
  { id: "yaml", name: "YAML", npm: "yaml", group: screen, role: "머리말 읽기" },
  { id: "entities", name: "entities", npm: "entities", group: screen, role: "HTML 문자 참조", url: "https://github.com/fb55/entities" },
  { id: "pretendard", name: "Pretendard", npm: "pretendard", group: fonts, role: "화면과 본문의 고딕 글꼴", licenceFile: "dist/LICENSE.txt", url: "https://github.com/orioncactus/pretendard" },
  { id: "nanum-myeongjo", name: "나눔명조", npm: "@fontsource/nanum-myeongjo", group: fonts, role: "본문의 명조 글꼴" },
  { id: "gtk", name: "GTK", debian: "libgtk-3-0", group: shell, licence: "LGPL-2.1-or-later", role: "창과 메뉴", url: "https://www.gtk.org" },
  { id: "webkitgtk", name: "WebKitGTK", debian: "libwebkit2gtk-4.1-0", group: shell, licence: "LGPL-2.1-or-later, BSD-2-Clause", role: "화면을 보여 주는 웹 엔진", url: "https://webkitgtk.org" },
];

/** The three entries the About page names first. */
export const featuredNames = ["Tiptap", "Fluent UI", "GTK와 WebKitGTK (LGPL)"];

/** Outside projects the program works with, credited without shipping their code in the page. */
export const credits = [
  { id: "sqlite", name: "SQLite", licence: "Public Domain", holder: "SQLite 개발진", url: "https://sqlite.org", role: "노트 상태와 검색 색인 저장" },
  { id: "onnxruntime", name: "ONNX Runtime", licence: "MIT", holder: "Microsoft", url: "https://onnxruntime.ai", role: "내 컴퓨터에서 모델 실행" },
  { id: "mecab-ko-dic", name: "mecab-ko-dic", licence: "Apache-2.0", holder: "은전한닢 프로젝트", url: "https://bitbucket.org/eunjeon/mecab-ko-dic", role: "한국어 형태소 사전" },
  { id: "multilingual-e5-small", name: "multilingual-e5-small", licence: "MIT", holder: "intfloat", url: "https://huggingface.co/intfloat/multilingual-e5-small", role: "의미 검색 모델" },
  { id: "bge-reranker-v2-m3", name: "bge-reranker-v2-m3", licence: "Apache-2.0", holder: "BAAI", url: "https://huggingface.co/BAAI/bge-reranker-v2-m3", role: "맥락 판단 모델" },
];

const licenceNames = /^(licen[cs]e|copying)(\.(md|txt))?$/i;

function readText(path) {
  try {
    return readFileSync(path, "utf8");
  } catch {
    return "";
  }
}

function packageUrl(json) {
  if (typeof json.homepage === "string" && /^https:\/\//.test(json.homepage)) return json.homepage;
  const repository = typeof json.repository === "string" ? json.repository : json.repository?.url ?? "";
  const github = /github(?:\.com)?[:/]([^/]+\/[^/.]+)/.exec(repository);
  return github ? `https://github.com/${github[1]}` : "";
}

function debianVersion(pkg) {
  try {
    return execFileSync("dpkg-query", ["-W", "-f", "${Version}", pkg], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] }).trim();
  } catch {
    return "";
  }
}

/**
 * Entries and licence texts from the installed files.
 * `nodeModules` and `docRoot` (Debian's /usr/share/doc) can be moved for a test.
 */
export function collectNotices({ nodeModules = "node_modules", docRoot = "/usr/share/doc", sources = noticeSources, version = debianVersion } = {}) {
  const entries = [];
  const texts = {};
  for (const source of sources) {
    const entry = { id: source.id, name: source.name, package: "", version: "", licence: source.licence ?? "", group: source.group, url: source.url ?? "", role: source.role };
    if (source.shared) entry.shared = source.shared;
    let text = "";
    if (source.npm) {
      const folder = join(nodeModules, source.npm);
      let json = {};
      try {
        json = JSON.parse(readFileSync(join(folder, "package.json"), "utf8"));
      } catch {
        // Not installed: the entry stays with what the list itself says.
      }
      entry.package = source.npm;
      entry.version = typeof json.version === "string" ? json.version : "";
      entry.licence ||= typeof json.license === "string" ? json.license : "";
      entry.url ||= packageUrl(json);
      const file = source.licenceFile ?? (existsSync(folder) ? readdirSync(folder).find((name) => licenceNames.test(name)) : undefined);
      if (file) text = readText(join(folder, file));
    } else if (source.debian) {
      entry.package = source.debian;
      entry.version = version(source.debian);
      text = readText(join(docRoot, source.debian, "copyright"));
    }
    if (text) texts[source.id] = text;
    entries.push(entry);
  }
  return { entries, texts, credits, featured: featuredNames };
}

export const noticesModule = "open-source-notices";

/** An esbuild plugin that answers `import ... from "open-source-notices"` with the collected notices. */
export function noticesPlugin(options = {}) {
  return {
    name: "open-source-notices",
    setup(build) {
      build.onResolve({ filter: /^open-source-notices$/ }, () => ({ path: noticesModule, namespace: "notices" }));
      build.onLoad({ filter: /.*/, namespace: "notices" }, () => {
        const notices = collectNotices(options);
        const lines = Object.entries(notices).map(([name, value]) => `export const ${name} = ${JSON.stringify(value)};`);
        return { contents: lines.join("\n"), loader: "js" };
      });
    },
  };
}
