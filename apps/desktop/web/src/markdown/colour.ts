// Highlight colours are stored as "#" and six lower-case hex digits.

const HEX6 = /^#([0-9a-f]{6})$/i;
const HEX3 = /^#([0-9a-f]{3})$/i;
const RGB = /^rgb\(\s*(\d{1,3})(?:\s*,\s*|\s+)(\d{1,3})(?:\s*,\s*|\s+)(\d{1,3})\s*\)$/i;

export function normaliseColour(value: string | null | undefined): string | null {
  if (!value) return null;
  const v = value.trim();
  let m = HEX6.exec(v);
  if (m) return "#" + m[1]!.toLowerCase();
  m = HEX3.exec(v);
  if (m) return "#" + [...m[1]!.toLowerCase()].map((d) => d + d).join("");
  m = RGB.exec(v);
  if (m) {
    const parts = [m[1], m[2], m[3]].map(Number);
    if (parts.some((n) => n > 255)) return null;
    return "#" + parts.map((n) => n.toString(16).padStart(2, "0")).join("");
  }
  return null;
}
