// Which link and image targets the editor accepts and which it may open.

const WEB_SCHEME = /^https?:\/\//i;
const MAILTO = /^mailto:/i;
const ANY_SCHEME = /^[A-Za-z][A-Za-z0-9+.-]*:/;
const CONTROL = /[\u0000-\u001f\u007f]/;

function percentDecoded(value: string): string | null {
  try {
    return decodeURIComponent(value);
  } catch {
    return null;
  }
}

export function isAllowedLinkTarget(href: string): boolean {
  if (href.length === 0 || href !== href.trim()) return false;
  const decoded = percentDecoded(href);
  if (decoded === null) return false;
  if (decoded !== decoded.trim() || CONTROL.test(decoded) || decoded.includes("\\")) return false;
  if (WEB_SCHEME.test(href)) {
    try {
      return new URL(href).hostname.length > 0;
    } catch {
      return false;
    }
  }
  if (MAILTO.test(href)) return href.length > "mailto:".length;
  return !decoded.startsWith("/") && !ANY_SCHEME.test(decoded);
}

export function isAllowedImageSource(src: string): boolean {
  return isAllowedLinkTarget(src) && !MAILTO.test(src) && !src.startsWith("#");
}

export function isOpenableLink(href: string): boolean {
  return WEB_SCHEME.test(href) && isAllowedLinkTarget(href);
}
