// Toasts: failures with the command's own text, and finished background work.

import { errorText } from "../transport/errors";

export interface Toast {
  id: number;
  kind: "error" | "info";
  title: string;
  detail: string;
}

const INFO_SECONDS = 6;

class Toasts {
  items = $state<Toast[]>([]);
  private next = 1;

  /** Shows a failure and returns its text (the error's own words). */
  failure(title: string, error: unknown): string {
    const detail = errorText(error);
    this.push({ kind: "error", title, detail });
    return detail;
  }

  info(title: string, detail = ""): void {
    const id = this.push({ kind: "info", title, detail });
    setTimeout(() => this.dismiss(id), INFO_SECONDS * 1000);
  }

  dismiss(id: number): void {
    this.items = this.items.filter((toast) => toast.id !== id);
  }

  private push(toast: Omit<Toast, "id">): number {
    const id = this.next++;
    // The newest few stay; older failures are still in the log of the back end.
    this.items = [...this.items.slice(-4), { ...toast, id }];
    return id;
  }
}

export const toasts = new Toasts();
