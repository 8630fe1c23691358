// Filled in at build time from the installed packages' licence files (scripts/notices.mjs).
declare module "open-source-notices" {
  export interface NoticeEntry {
    id: string;
    name: string;
    package: string;
    version: string;
    licence: string;
    group: string;
    url: string;
    role: string;
    /** The id whose licence text this entry shares. */
    shared?: string;
  }
  export interface Credit {
    id: string;
    name: string;
    licence: string;
    holder: string;
    url: string;
    role: string;
  }
  export const entries: NoticeEntry[];
  export const texts: Record<string, string>;
  export const credits: Credit[];
  export const featured: string[];
}
