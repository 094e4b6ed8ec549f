// The history page's export: in the desktop window the export command shows
// its own save dialog; a browser has none, so the same document is offered
// as a download.

import { attempt } from "../base/attempt";
import { downloadOf, type Download } from "../base/download";
import { inNativeWindow } from "../transport/bridge";
import type { TimelineExportFormat } from "../transport/wire.generated";
import { timeline, type ExportDocument } from "./store.svelte";

export class HistoryExport {
  format = $state<TimelineExportFormat>("json");
  download = $state.raw<Download | null>(null);
  exporting = $state(false);
  /** What the last export came to, in words. */
  exported = $state("");

  async run(): Promise<void> {
    this.exporting = true;
    this.exported = "";
    await attempt("The history could not be exported", async () => {
      if (inNativeWindow()) {
        const written = await timeline.exportTo(this.format);
        this.exported = written ? `Exported to ${written}` : "The export was not saved.";
      } else {
        this.offerDownload(await timeline.exportDocument(this.format));
      }
    });
    this.exporting = false;
  }

  private offerDownload(document: ExportDocument): void {
    const type = document.format === "json" ? "application/json" : "text/markdown";
    this.download = downloadOf(document.content, type, document.defaultName);
    timeline.reportCut(document);
    this.exported = `${document.count.toLocaleString("en")} ${document.count === 1 ? "event" : "events"} ready to download`;
  }
}
