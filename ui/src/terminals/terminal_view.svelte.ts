// One terminal drawn by xterm.js: its output followed and drawn in order, the
// user's keys sent, the pane's size kept, the settings' look and renderer
// applied as they change, links and the clipboard handled. The component
// gives it the element to draw in and runs its effects.

import type { Terminal } from "@xterm/xterm";
import type { FitAddon } from "@xterm/addon-fit";
import type { SearchAddon } from "@xterm/addon-search";
import { desktop } from "../desktop_shell/desktop.svelte";
import { openLink } from "../desktop_shell/open_link";
import { webAddress } from "../base/links";
import { toasts } from "../base/toasts.svelte";
import { changedOptions, wantsWebgl, xtermLook, type WindowLook } from "./xterm_options";
import { inNativeWindow } from "../transport/bridge";
import { terminals } from "./store.svelte";
import { ScreenWriter } from "./screen_writer";
import { clipboardText, terminalSize, windowKeeps } from "./text";

const GESTURE_ENDS = ["pointerup", "pointercancel", "keyup"];

// The window's own look, for the terminal theme that follows it.
function windowLook(): WindowLook {
  const style = getComputedStyle(document.documentElement);
  const read = (name: string) => style.getPropertyValue(name).trim();
  return { mono: read("--mono"), background: read("--bg-sunken"), foreground: read("--fg"), selection: read("--bg-selected") };
}

// The page's next frame; a page whose frames are held back (a hidden tab)
// still writes its output within a moment, so that reading goes on.
const FRAME_FALLBACK_MS = 100;
function nextFrame(draw: () => void): void {
  let drawn = false;
  const once = () => {
    if (drawn) return;
    drawn = true;
    clearTimeout(fallback);
    draw();
  };
  const fallback = setTimeout(once, FRAME_FALLBACK_MS);
  requestAnimationFrame(once);
}

const hasArea = (box: { width: number; height: number }) => box.width > 0 && box.height > 0;

export class TerminalViewState {
  loadError = $state<string | null>(null);
  webglNote = $state<string | null>(null);
  renderer = $state<"dom" | "webgl">("dom");

  // Which theme of the window is shown: the terminal theme "quillmarrow" follows it.
  private windowTheme = $state(document.documentElement.dataset.theme ?? "");
  private readonly look = $derived.by(() => {
    void this.windowTheme;
    return xtermLook(terminals.settings ?? {}, windowLook());
  });
  private readonly webglWanted = $derived(wantsWebgl(terminals.settings ?? {}, inNativeWindow()));
  // Set once xterm.js is open, so that the settings apply to it from then on.
  private opened = $state(false);

  private term: Terminal | null = null;
  private search: SearchAddon | null = null;
  private fit: FitAddon | null = null;
  private webgl: { dispose(): void } | null = null;
  // The size this view asked for last; a read that reports another one is corrected.
  private wanted: { cols: number; rows: number } | null = null;
  // Whether the view keeps to the newest line as output arrives: only the
  // user's own scrolling turns it off, and while a scroll of theirs is under
  // way (a wheel turn, a drag of the scroll bar, a key held) the view does not
  // pull them back.
  private following = true;
  private userScrolling = false;

  constructor(readonly terminalId: string) {}

  private sendSize(): void {
    const { term, fit } = this;
    if (!term || !fit) return;
    const proposed = fit.proposeDimensions();
    const size = proposed ? terminalSize(proposed.cols, proposed.rows) : null;
    if (!size) return;
    if (size.cols !== term.cols || size.rows !== term.rows) term.resize(size.cols, size.rows);
    this.wanted = size;
    const live = terminals.live[this.terminalId];
    if (live && live.cols === size.cols && live.rows === size.rows) return;
    terminals.resize(this.terminalId, size.cols, size.rows);
  }

  /** Fits the grid to the pane and draws every row again. */
  private fitAndRedraw(): void {
    this.sendSize();
    this.term?.refresh(0, this.term.rows - 1);
  }

  /** Moves the keyboard into the terminal. */
  focus(): void {
    this.term?.focus();
  }

  /** Finds text in the output; false when there is no (further) match. The search add-on is fetched on the first find. */
  async find(query: string, backwards = false): Promise<boolean> {
    if (!this.term || !query) return false;
    if (!this.search) {
      const { SearchAddon } = await import("@xterm/addon-search");
      if (!this.term) return false;
      this.search ??= new SearchAddon();
      this.term.loadAddon(this.search);
    }
    return backwards ? this.search.findPrevious(query) : this.search.findNext(query);
  }

  clearFind(): void {
    this.search?.clearDecorations();
  }

  /** Puts the selected text on the clipboard; false when nothing is selected. */
  async copySelection(): Promise<boolean> {
    const text = this.term?.getSelection() ?? "";
    if (!text) return false;
    return (await desktop.copyText("The selection could not be copied", text)).ok;
  }

  /** Types the clipboard's text into the terminal, as a paste. */
  async paste(): Promise<void> {
    let text: string;
    try {
      text = await navigator.clipboard.readText();
    } catch {
      toasts.failure("Nothing could be pasted", "The clipboard cannot be read here; use the keyboard's paste instead.");
      return;
    }
    this.term?.paste(text);
  }

  /** Opens xterm.js in `host` once its modules are in; returns what lets it all go. */
  mount(host: HTMLElement): () => void {
    let disposed = false;
    let userScrolled: (() => void) | null = null;
    let unfollow: (() => void) | null = null;
    let observer: ResizeObserver | null = null;
    let themeWatch: MutationObserver | null = null;
    let resizeTimer: ReturnType<typeof setTimeout> | undefined;
    let writer: ScreenWriter | null = null;

    void (async () => {
      try {
        const [{ Terminal }, { FitAddon }, { WebLinksAddon }] = await Promise.all([
          import("@xterm/xterm"),
          import("@xterm/addon-fit"),
          import("@xterm/addon-web-links"),
          import("@xterm/xterm/css/xterm.css"),
        ]);
        if (disposed) return;
        const created = new Terminal({
          allowProposedApi: true,
          ...this.look,
          // OSC 8 links: their address may differ from the text they mark, so
          // it is shown on hover; they open through the opener as plain ones do.
          linkHandler: {
            activate: (_event, address) => {
              const web = webAddress(address);
              if (web) openLink(web);
              else toasts.failure("The link could not be opened", "Only http and https links open from a terminal.");
            },
            hover: (_event, address) => host.setAttribute("title", address),
            leave: () => host.removeAttribute("title"),
          },
        });
        this.term = created;
        const fit = new FitAddon();
        this.fit = fit;
        created.loadAddon(fit);
        created.loadAddon(new WebLinksAddon((_event, uri) => openLink(uri)));
        created.attachCustomKeyEventHandler((event) => {
          if (!windowKeeps(event)) return true;
          if (event.type === "keydown" && (event.ctrlKey || event.metaKey) && event.shiftKey) {
            const key = event.key.toLowerCase();
            if (key === "c") void this.copySelection();
            if (key === "v") void this.paste();
            if (key === "c" || key === "v") event.preventDefault();
          }
          return false;
        });
        // Programs put text on the clipboard with OSC 52; the back end writes
        // it only when the user allowed it in the terminal preferences.
        created.parser.registerOscHandler(52, (payload) => {
          const text = clipboardText(payload);
          const allowed = terminals.settings?.osc52ClipboardWrite;
          if (text !== null && allowed === true) {
            terminals.writeClipboard(text);
          }
          return true;
        });
        const input = terminals.inputOf(this.terminalId);
        created.onData((data) => {
          this.following = true;
          input.push(data);
        });
        created.open(host);
        // Only the user's own scrolling (wheel, scroll bar, keys) decides
        // whether the view follows new output: it follows while they are at the end.
        // A gesture may end outside the terminal (a drag released beside it,
        // a key that moved the focus away): its end is heard on the window.
        const userScrolls = () => (this.userScrolling = true);
        const scrolled = () => {
          if (!this.userScrolling) return;
          requestAnimationFrame(() => {
            const buffer = created.buffer.active;
            this.following = buffer.viewportY >= buffer.baseY;
            this.userScrolling = false;
          });
        };
        userScrolled = scrolled;
        for (const type of ["wheel", "pointerdown", "keydown"]) host.addEventListener(type, userScrolls, { passive: true });
        host.addEventListener("wheel", scrolled, { passive: true });
        for (const type of GESTURE_ENDS) window.addEventListener(type, scrolled, { passive: true });
        // Under a flood of output xterm.js can take the late scroll events of
        // its own scroll area for the user's and stop at an older line after
        // the last output was written; each drawing puts a following view
        // back at the end.
        const keepToTheEnd = () => {
          const buffer = created.buffer.active;
          if (this.following && !this.userScrolling && buffer.viewportY < buffer.baseY) created.scrollToBottom();
        };
        created.onRender(keepToTheEnd);
        this.sendSize();

        // The feed hands output over while earlier output is still being
        // parsed; the writer keeps the order and merges a frame's output.
        writer = new ScreenWriter(
          {
            write: (data, parsed) => created.write(data, parsed),
            reset: () => {
              created.reset();
              // A new session replaced the whole screen: the place the view was scrolled to is gone.
              this.following = true;
            },
            redraw: () => created.refresh(0, created.rows - 1),
          },
          nextFrame,
        );
        const screen = writer;
        unfollow = terminals.follow(this.terminalId, {
          output: async (data, replace) => {
            await screen.output(data, replace);
            if (!disposed) keepToTheEnd();
          },
          failed: (error) => {
            toasts.failure("The terminal's output could not be read", error);
          },
        });

        // The pane is measured at once when it first gets an area (a pane
        // laid out after the terminal opened, a tab shown again), and a
        // moment after the last of a run of changes (a divider dragged).
        let hadArea = hasArea(host.getBoundingClientRect());
        observer = new ResizeObserver((entries) => {
          const box = entries[entries.length - 1]?.contentRect ?? host.getBoundingClientRect();
          const appeared = !hadArea && hasArea(box);
          hadArea = hasArea(box);
          clearTimeout(resizeTimer);
          if (appeared) this.fitAndRedraw();
          else resizeTimer = setTimeout(() => this.sendSize(), 60);
        });
        observer.observe(host);
        // The monospace font may arrive after xterm.js measured its cells.
        void document.fonts?.ready.then(() => {
          if (!disposed) this.fitAndRedraw();
        });
        this.opened = true;
        themeWatch = new MutationObserver(() => (this.windowTheme = document.documentElement.dataset.theme ?? ""));
        themeWatch.observe(document.documentElement, { attributes: true, attributeFilter: ["data-theme"] });
      } catch (error) {
        this.loadError = String(error);
      }
    })();

    return () => {
      disposed = true;
      if (userScrolled) for (const type of GESTURE_ENDS) window.removeEventListener(type, userScrolled);
      clearTimeout(resizeTimer);
      observer?.disconnect();
      themeWatch?.disconnect();
      unfollow?.();
      writer?.close();
      this.webgl?.dispose();
      this.webgl = null;
      this.term?.dispose();
      this.term = null;
    };
  }

  /** A change of the terminal settings reaches the open terminal at once (run as an effect). */
  applyLook(): void {
    const next = this.look;
    const term = this.term;
    if (!this.opened || !term) return;
    const changes = changedOptions(term.options, next);
    Object.assign(term.options, changes);
    // The cell size changed: the grid that fits the pane is measured again once drawn.
    if ("fontFamily" in changes || "fontSize" in changes || "lineHeight" in changes) requestAnimationFrame(() => this.sendSize());
  }

  // WebGL draws when the setting asks for it and the page can give it a
  // context; otherwise, or when the context is lost, xterm.js's own DOM
  // renderer draws, and the view says so.
  /** Applies the setting's renderer (run as an effect). */
  applyRenderer(): void {
    const wanted = this.webglWanted;
    if (!this.opened || !this.term) return;
    if (!wanted) {
      this.webgl?.dispose();
      this.webgl = null;
      this.renderer = "dom";
      this.webglNote = null;
      return;
    }
    if (this.webgl) return;
    const target = this.term;
    void import("@xterm/addon-webgl")
      .then(({ WebglAddon }) => {
        if (this.term !== target || this.webgl || !this.webglWanted) return;
        const addon = new WebglAddon();
        try {
          target.loadAddon(addon);
        } catch (error) {
          addon.dispose();
          this.webglNote = "WebGL is not available here: the terminal is drawn without it.";
          console.warn("WebGL renderer could not start", error);
          return;
        }
        this.webgl = addon;
        this.renderer = "webgl";
        this.webglNote = null;
        addon.onContextLoss(() => {
          addon.dispose();
          if (this.webgl !== addon) return;
          this.webgl = null;
          this.renderer = "dom";
          this.webglNote = "WebGL stopped working: the terminal is drawn without it.";
        });
      })
      .catch((error) => {
        this.webglNote = "WebGL is not available here: the terminal is drawn without it.";
        console.warn("WebGL renderer could not be loaded", error);
      });
  }

  /**
   * A live terminal whose size differs from the pane's (it was just started
   * or restarted at its old size) is told the pane's size (run as an effect).
   */
  keepSize(): void {
    const live = terminals.live[this.terminalId];
    const wanted = this.wanted;
    if (!live || !wanted || live.status === "exited" || live.status === "unavailable") return;
    if (live.cols !== wanted.cols || live.rows !== wanted.rows) {
      terminals.resize(this.terminalId, wanted.cols, wanted.rows);
    }
  }
}
