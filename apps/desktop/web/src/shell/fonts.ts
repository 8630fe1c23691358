// The font check: Pretendard must load in the two weights the interface leans on.
import type { FontProfile } from "./preferences";

export const fontSample = "한글 Aa";

interface FontLoader {
  load(font: string, text?: string): Promise<unknown[]>;
}

export async function checkFonts(fonts: FontLoader | undefined = document.fonts): Promise<FontProfile> {
  if (!fonts) return "system";
  try {
    const loaded = await Promise.all([
      fonts.load(`400 17px Pretendard`, fontSample),
      fonts.load(`600 17px Pretendard`, fontSample),
    ]);
    return loaded.every((faces) => faces.length > 0) ? "pretendard" : "system";
  } catch {
    return "system";
  }
}
