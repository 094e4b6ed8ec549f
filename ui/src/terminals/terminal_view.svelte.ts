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
import { firstScreen } from "../base/first_screen.svelte";
import { toasts, type Toasts } from "../base/toasts.svelte";
import { changedOptions, wantsWebgl, xtermLook, type WindowLook } from "./xterm_options";
import { inNativeWindow } from "../transport/bridge";
import { terminals, type TerminalsStore } from "./store.svelte";
import { ScreenWriter, type NextFrame } from "./screen_writer";
import { clipboardText, terminalSize, windowKeeps } from "./text";
import { disposeTerminal, loadXterm, parseNextWriteAtOnce, type XtermModules } from "./xterm_modules";
import { whenIdle } from "../base/idle";
import { terminalPanes, type PaneMeasure, type TerminalPanes } from "../document/terminal_panes";

const GESTURE_ENDS = ["pointerup", "pointercancel", "keyup"];

// The window's own look, for the terminal theme that follows it.
function ownWindowLook(): WindowLook {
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

type Box = { width: number; height: number };
const hasArea = (box: Box) => box.width > 0 && box.height > 0;

// A pane whose size changes in a run (a divider dragged) is measured this
// long after the last change.
export const RESIZE_PAUSE_MS = 60;

const ownTheme = () => document.documentElement.dataset.theme ?? "";

function watchOwnTheme(changed: () => void): () => void {
  const watch = new MutationObserver(changed);
  watch.observe(document.documentElement, { attributes: true, attributeFilter: ["data-theme"] });
  return () => watch.disconnect();
}

function watchOwnSize(host: HTMLElement, changed: (box: Box) => void): () => void {
  const observer = new ResizeObserver((entries) => changed(entries[entries.length - 1]?.contentRect ?? host.getBoundingClientRect()));
  observer.observe(host);
  return () => observer.disconnect();
}

/** What a terminal view works with; each defaults to the window's own. */
/** Marked when the page is first idle after a terminal was drawn: the first screen is complete. */
export const FIRST_TERMINAL_IDLE_MARK = "quillmarrow:first-terminal-idle";
let firstTerminalIdle: Promise<void> | null = null;

/**
 * Resolves once the page has been idle after the first terminal opened.
 * What showing a terminal does not need waits for it, so that the first
 * screen fetches only what it shows: the WebGL add-on (xterm.js's own
 * renderer draws until it takes over) and the finding of plain links. Later
 * terminals find it resolved.
 */
function idleAfterFirstTerminal(): Promise<void> {
  return (firstTerminalIdle ??= new Promise((done) =>
    whenIdle(() => {
      performance.mark(FIRST_TERMINAL_IDLE_MARK);
      done();
      firstScreen.settle();
    }),
  ));
}

export interface TerminalViewOptions {
  terminals?: Pick<TerminalsStore, "settings" | "liveOf" | "resize" | "inputOf" | "follow" | "writeClipboard">;
  toasts?: Pick<Toasts, "failure">;
  copyText?: (what: string, text: string) => Promise<{ ok: boolean }>;
  readClipboard?: () => Promise<string>;
  openLink?: (address: string) => void;
  inNativeWindow?: () => boolean;
  /** xterm.js and its add-ons. */
  loadXterm?: () => Promise<XtermModules>;
  /** The window's look and the name of its theme, which the terminal theme "quillmarrow" follows. */
  windowLook?: () => WindowLook;
  windowTheme?: () => string;
  /** Calls `changed` whenever the window's theme changes; returns what stops it. */
  watchTheme?: (changed: () => void) => () => void;
  /** Calls `changed` with the host's box whenever its size changes; returns what stops it. */
  watchSize?: (host: HTMLElement, changed: (box: Box) => void) => () => void;
  /** Resolves once the window's fonts are in. */
  fontsReady?: () => Promise<unknown>;
  nextFrame?: NextFrame;
  /** Where the end of a user's gesture is heard (it may end outside the terminal). */
  gestures?: EventTarget;
  /** Where the view tells the size it fits its pane with, which a start of its terminal begins at. */
  panes?: Pick<TerminalPanes, "opening">;
}

export class TerminalViewState {
  loadError = $state<string | null>(null);
  webglNote = $state<string | null>(null);
  renderer = $state<"dom" | "webgl">("dom");

  private readonly terminals: NonNullable<TerminalViewOptions["terminals"]>;
  private readonly toasts: Pick<Toasts, "failure">;
  private readonly copyText: NonNullable<TerminalViewOptions["copyText"]>;
  private readonly readClipboard: () => Promise<string>;
  private readonly openLink: (address: string) => void;
  private readonly inNativeWindow: () => boolean;
  private readonly loadXterm: () => Promise<XtermModules>;
  private readonly windowLook: () => WindowLook;
  private readonly themeOf: () => string;
  private readonly watchTheme: NonNullable<TerminalViewOptions["watchTheme"]>;
  private readonly watchSize: NonNullable<TerminalViewOptions["watchSize"]>;
  private readonly fontsReady: () => Promise<unknown>;
  private readonly nextFrame: NextFrame;
  private readonly gestures: EventTarget;
  private readonly panes: Pick<TerminalPanes, "opening">;
  private measure: PaneMeasure | null = null;

  // Which theme of the window is shown: the terminal theme "quillmarrow" follows it.
  private windowTheme = $state("");
  private readonly look = $derived.by(() => {
    void this.windowTheme;
    return xtermLook(this.terminals.settings ?? {}, this.windowLook());
  });
  private readonly webglWanted = $derived.by(() => wantsWebgl(this.terminals.settings ?? {}, this.inNativeWindow()));
  // Set once xterm.js is open, so that the settings apply to it from then on.
  private opened = $state(false);

  private term: Terminal | null = null;
  private search: SearchAddon | null = null;
  private fit: FitAddon | null = null;
  private webgl: { dispose(): void } | null = null;
  // The size this view asked for last; a read that reports another one is corrected.
  private wanted: { cols: number; rows: number } | null = null;
  // The size last sent, and the terminal's process, status and size as read then.
  private told: { cols: number; rows: number; seen: string | null } | null = null;
  // Whether the view keeps to the newest line as output arrives: only the
  // user's own scrolling turns it off, and while a scroll of theirs is under
  // way (a wheel turn, a drag of the scroll bar, a key held) the view does not
  // pull them back.
  private following = true;
  private userScrolling = false;

  constructor(
    readonly terminalId: string,
    options: TerminalViewOptions = {},
  ) {
    firstScreen.expectTerminal();
    this.terminals = options.terminals ?? terminals;
    this.toasts = options.toasts ?? toasts;
    this.copyText = options.copyText ?? ((what, text) => desktop.copyText(what, text));
    this.readClipboard = options.readClipboard ?? (() => navigator.clipboard.readText());
    this.openLink = options.openLink ?? openLink;
    this.inNativeWindow = options.inNativeWindow ?? inNativeWindow;
    this.loadXterm = options.loadXterm ?? loadXterm;
    this.windowLook = options.windowLook ?? ownWindowLook;
    this.themeOf = options.windowTheme ?? ownTheme;
    this.watchTheme = options.watchTheme ?? watchOwnTheme;
    this.watchSize = options.watchSize ?? watchOwnSize;
    this.fontsReady = options.fontsReady ?? (() => document.fonts?.ready ?? Promise.resolve());
    this.nextFrame = options.nextFrame ?? nextFrame;
    this.gestures = options.gestures ?? window;
    this.panes = options.panes ?? terminalPanes;
    this.windowTheme = this.themeOf();
  }

  private sendSize(): void {
    const { term, fit } = this;
    if (!term || !fit) return;
    const proposed = fit.proposeDimensions();
    const size = proposed ? terminalSize(proposed.cols, proposed.rows) : null;
    if (!size) return;
    if (size.cols !== term.cols || size.rows !== term.rows) term.resize(size.cols, size.rows);
    this.wanted = size;
    this.measure?.measured(size);
    this.tell(size);
  }

  /**
   * Tells the terminal `size` unless it has it already, or was told it and
   * has reported nothing new since (its reads lag behind the change): each
   * change of size makes the shell draw its prompt again.
   */
  private tell(size: { cols: number; rows: number }): void {
    const live = this.terminals.liveOf(this.terminalId);
    if (live && live.cols === size.cols && live.rows === size.rows) {
      this.told = null;
      return;
    }
    const seen = live ? `${live.pid}:${live.status}:${live.cols}x${live.rows}` : null;
    const told = this.told;
    if (told && told.cols === size.cols && told.rows === size.rows && told.seen === seen) return;
    this.told = { ...size, seen };
    this.terminals.resize(this.terminalId, size.cols, size.rows);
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
    return (await this.copyText("The selection could not be copied", text)).ok;
  }

  /** Types the clipboard's text into the terminal, as a paste. */
  async paste(): Promise<void> {
    let text: string;
    try {
      text = await this.readClipboard();
    } catch {
      this.toasts.failure("Nothing could be pasted", "The clipboard cannot be read here; use the keyboard's paste instead.");
      return;
    }
    this.term?.paste(text);
  }

  /** Opens xterm.js in `host` once its modules are in; returns what lets it all go. */
  mount(host: HTMLElement): () => void {
    let disposed = false;
    let userScrolled: (() => void) | null = null;
    let unwatchSize: (() => void) | null = null;
    let unwatchTheme: (() => void) | null = null;
    let resizeTimer: ReturnType<typeof setTimeout> | undefined;
    let writer: ScreenWriter | null = null;
    const gestures = this.gestures;
    const measure = this.panes.opening(this.terminalId);
    this.measure = measure;

    // Reading starts at once, while xterm.js is made: the first output is in
    // hand when there is a screen to write it on. The feed hands output over
    // while earlier output is still being parsed; the writer keeps the order
    // and merges a frame's output.
    let screenMade: (made: ScreenWriter) => void = () => {};
    const screen = new Promise<ScreenWriter>((done) => (screenMade = done));
    let keepToTheEnd = () => {};
    const unfollow = this.terminals.follow(this.terminalId, {
      output: async (data, replace) => {
        await (await screen).output(data, replace);
        if (!disposed) keepToTheEnd();
      },
      failed: (error) => {
        this.toasts.failure("The terminal's output could not be read", error);
      },
    });

    void (async () => {
      try {
        const { Terminal, FitAddon } = await this.loadXterm();
        if (disposed) return;
        const created = new Terminal({
          allowProposedApi: true,
          ...this.look,
          // OSC 8 links: their address may differ from the text they mark, so
          // it is shown on hover; they open through the opener as plain ones do.
          linkHandler: {
            activate: (_event, address) => {
              const web = webAddress(address);
              if (web) this.openLink(web);
              else this.toasts.failure("The link could not be opened", "Only http and https links open from a terminal.");
            },
            hover: (_event, address) => host.setAttribute("title", address),
            leave: () => host.removeAttribute("title"),
          },
        });
        this.term = created;
        const fit = new FitAddon();
        this.fit = fit;
        created.loadAddon(fit);
        // Plain addresses become links once the first screen is complete: showing the terminal does not wait for them.
        void idleAfterFirstTerminal()
          .then(() => import("@xterm/addon-web-links"))
          .then(({ WebLinksAddon }) => {
            if (!disposed && this.term === created) created.loadAddon(new WebLinksAddon((_event, uri) => this.openLink(uri)));
          })
          .catch((error: unknown) => console.warn("The terminal's links could not be found", error));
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
          const allowed = this.terminals.settings?.osc52ClipboardWrite;
          if (text !== null && allowed === true) {
            this.terminals.writeClipboard(text);
          }
          return true;
        });
        const input = this.terminals.inputOf(this.terminalId);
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
          this.nextFrame(() => {
            const buffer = created.buffer.active;
            this.following = buffer.viewportY >= buffer.baseY;
            this.userScrolling = false;
          });
        };
        userScrolled = scrolled;
        for (const type of ["wheel", "pointerdown", "keydown"]) host.addEventListener(type, userScrolls, { passive: true });
        host.addEventListener("wheel", scrolled, { passive: true });
        for (const type of GESTURE_ENDS) gestures.addEventListener(type, scrolled, { passive: true });
        // Under a flood of output xterm.js can take the late scroll events of
        // its own scroll area for the user's and stop at an older line after
        // the last output was written; each drawing puts a following view
        // back at the end.
        keepToTheEnd = () => {
          const buffer = created.buffer.active;
          if (this.following && !this.userScrolling && buffer.viewportY < buffer.baseY) created.scrollToBottom();
        };
        created.onRender(keepToTheEnd);
        this.sendSize();

        writer = new ScreenWriter(
          {
            write: (data, parsed, atOnce) => {
              if (atOnce) parseNextWriteAtOnce(created);
              created.write(data, parsed);
            },
            reset: () => {
              created.reset();
              // A new session replaced the whole screen: the place the view was scrolled to is gone.
              this.following = true;
            },
            redraw: () => created.refresh(0, created.rows - 1),
          },
          this.nextFrame,
        );
        screenMade(writer);

        // The pane is measured at once when it first gets an area (a pane
        // laid out after the terminal opened, a tab shown again), and a
        // moment after the last of a run of changes (a divider dragged).
        let hadArea = hasArea(host.getBoundingClientRect());
        unwatchSize = this.watchSize(host, (box) => {
          const appeared = !hadArea && hasArea(box);
          hadArea = hasArea(box);
          clearTimeout(resizeTimer);
          if (appeared) this.fitAndRedraw();
          else resizeTimer = setTimeout(() => this.sendSize(), RESIZE_PAUSE_MS);
        });
        // The monospace font may arrive after xterm.js measured its cells;
        // a start of the terminal waits for the size measured with it.
        void this.fontsReady().then(() => {
          if (!disposed) this.fitAndRedraw();
          measure.settled();
        });
        this.opened = true;
        unwatchTheme = this.watchTheme(() => (this.windowTheme = this.themeOf()));
      } catch (error) {
        unfollow();
        measure.close();
        this.loadError = String(error);
      }
    })();

    return () => {
      disposed = true;
      measure.close();
      if (userScrolled) for (const type of GESTURE_ENDS) gestures.removeEventListener(type, userScrolled);
      clearTimeout(resizeTimer);
      unwatchSize?.();
      unwatchTheme?.();
      unfollow();
      writer?.close();
      this.webgl?.dispose();
      this.webgl = null;
      if (this.term) disposeTerminal(this.term);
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
    if ("fontFamily" in changes || "fontSize" in changes || "lineHeight" in changes) this.nextFrame(() => this.sendSize());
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
    void idleAfterFirstTerminal()
      .then(() => import("@xterm/addon-webgl"))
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
    const live = this.terminals.liveOf(this.terminalId);
    const wanted = this.wanted;
    if (!live || !wanted || live.status === "exited" || live.status === "unavailable") return;
    this.tell(wanted);
  }
}
