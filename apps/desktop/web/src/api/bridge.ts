// The page's view of the native bridge that the desktop shell installs before load.

export interface NativeBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  openChannel(callback: (message: unknown) => void): number;
  closeChannel(id: number): void;
  onCloseRequested(listener: () => void): () => void;
}

declare global {
  interface Window {
    __MINDLOFT__?: NativeBridge;
  }
}

export function nativeBridge(): NativeBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__MINDLOFT__;
}

/** True only inside the desktop shell. */
export function insideShell(): boolean {
  return nativeBridge() !== undefined;
}
