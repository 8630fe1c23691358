// The name rule of a new note and the path it is created at.

export const fileNameError = "파일 이름은 .md로 끝나야 하며 경로 문자를 포함할 수 없습니다.";

/** The trimmed name when it is a plain Markdown file name, else null. */
export function checkedNoteName(input: string): string | null {
  const name = input.trim();
  if (name === "" || name.startsWith(".")) return null;
  if (/[\u0000-\u001f<>:"/\\|?*]/.test(name)) return null;
  return /\.(?:md|markdown)$/i.test(name) ? name : null;
}

export function newNotePath(folder: string, name: string): string {
  return folder ? `${folder}/${name}` : name;
}
