// Images picked while a note is open, kept in memory until the note is saved.

export const MAX_IMAGE_BYTES = 5_242_880;
export const MAX_SESSION_IMAGES = 30;
export const MAX_SESSION_BYTES = 26_214_400;

export const IMAGE_TOO_LARGE = "이미지는 5 MiB 이하로 선택하세요.";
export const IMAGE_WRONG_TYPE = "PNG, JPEG, GIF, WebP 이미지 파일을 선택하세요.";
export const IMAGE_SESSION_FULL = "이번 세션의 이미지 한도(30개, 25 MiB)에 도달했습니다.";

export interface ImageType {
  extension: "png" | "jpg" | "gif" | "webp";
  mime: string;
}

/** The image type by the first bytes alone; names and declared types lie. */
export function sniffImageType(bytes: Uint8Array): ImageType | null {
  const at = (i: number) => bytes[i];
  const ascii = (from: number, text: string) => [...text].every((c, i) => at(from + i) === c.charCodeAt(0));
  if (at(0) === 137 && at(1) === 80 && at(2) === 78 && at(3) === 71) return { extension: "png", mime: "image/png" };
  if (at(0) === 255 && at(1) === 216 && at(2) === 255) return { extension: "jpg", mime: "image/jpeg" };
  if (ascii(0, "GIF8") && (at(4) === 55 || at(4) === 57) && at(5) === 97) return { extension: "gif", mime: "image/gif" };
  if (ascii(0, "RIFF") && ascii(8, "WEBP")) return { extension: "webp", mime: "image/webp" };
  return null;
}

export interface ImageEntry {
  path: string;
  /** True when the image is already in the vault; false when it still has to be saved. */
  persisted: boolean;
  name: string;
  bytes: Uint8Array;
  url: string;
}

/** The part of a picked file the store reads. */
export interface ImageFile {
  name: string;
  size: number;
  arrayBuffer(): Promise<ArrayBuffer>;
}

export class ImageStoreError extends Error {}

export class SessionImageStore {
  private readonly items = new Map<string, ImageEntry>();
  private readonly listeners = new Set<() => void>();
  private version = 0;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  snapshot = (): number => this.version;

  get(path: string): ImageEntry | undefined {
    return this.items.get(path);
  }

  all(): ImageEntry[] {
    return [...this.items.values()];
  }

  /**
   * Adds a picked or loaded image; rejects with an `ImageStoreError` carrying the user's message.
   * An image given a path counts as already in the vault unless `persisted` says otherwise.
   */
  async add(file: ImageFile, path?: string, persisted = path !== undefined): Promise<ImageEntry> {
    if (file.size > MAX_IMAGE_BYTES) throw new ImageStoreError(IMAGE_TOO_LARGE);
    const bytes = new Uint8Array(await file.arrayBuffer());
    if (bytes.length > MAX_IMAGE_BYTES) throw new ImageStoreError(IMAGE_TOO_LARGE);
    const type = sniffImageType(bytes);
    if (!type) throw new ImageStoreError(IMAGE_WRONG_TYPE);
    const replaced = path === undefined ? undefined : this.items.get(path);
    const count = this.items.size - (replaced ? 1 : 0);
    const total = this.totalBytes() - (replaced?.bytes.length ?? 0);
    if (count >= MAX_SESSION_IMAGES || total + bytes.length > MAX_SESSION_BYTES) throw new ImageStoreError(IMAGE_SESSION_FULL);
    const entryPath = path ?? `assets/${crypto.randomUUID()}.${type.extension}`;
    const entry: ImageEntry = {
      path: entryPath,
      persisted,
      name: path === undefined ? file.name : path,
      bytes,
      url: URL.createObjectURL(new Blob([bytes], { type: type.mime })),
    };
    if (replaced) URL.revokeObjectURL(replaced.url);
    this.items.set(entryPath, entry);
    this.changed();
    return entry;
  }

  dispose(): void {
    for (const entry of this.items.values()) URL.revokeObjectURL(entry.url);
    this.items.clear();
    this.changed();
  }

  private totalBytes(): number {
    let sum = 0;
    for (const entry of this.items.values()) sum += entry.bytes.length;
    return sum;
  }

  private changed(): void {
    this.version++;
    for (const listener of [...this.listeners]) listener();
  }
}
