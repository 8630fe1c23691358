// A state record replaced whole on every change, so React can read it with useSyncExternalStore.

export class Store<S extends object> {
  private listeners = new Set<() => void>();

  constructor(protected current: S) {}

  get state(): S {
    return this.current;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  protected set(patch: Partial<S>): void {
    this.current = { ...this.current, ...patch };
    for (const listener of [...this.listeners]) listener();
  }

  protected replace(next: S): void {
    this.current = next;
    for (const listener of [...this.listeners]) listener();
  }
}
