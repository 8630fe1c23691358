export const sidebarStartWidth = 400;
export const sidebarMinWidth = 200;
export const sidebarMaxWidth = 400;

export function clampSidebarWidth(width: number): number {
  return Math.min(sidebarMaxWidth, Math.max(sidebarMinWidth, width));
}
