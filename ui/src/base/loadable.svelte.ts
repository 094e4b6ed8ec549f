// What a store's views show of its read: whether one is under way, and the
// failure of the last one. Only the store that reads changes them.

export class Loadable {
  #loading = $state(false);
  get loading() {
    return this.#loading;
  }
  #loadError = $state<string | null>(null);
  get loadError() {
    return this.#loadError;
  }

  /** A read has begun. */
  protected loadBegan(): void {
    this.#loading = true;
  }

  /** The read has ended, with the text of its failure or null. */
  protected loadEnded(error: string | null): void {
    this.#loadError = error;
    this.#loading = false;
  }
}
