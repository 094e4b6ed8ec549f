// Load made for the busy figures, as another program's work makes it.
import { spawn } from "node:child_process";

/**
 * Starts `count` busy loops, each in a session of its own as `setsid` starts
 * them (with autogroup scheduling each session gets a fair share of the
 * cores, so the window's processes compete with `count` groups), each ended
 * by `timeout` after `seconds` at the latest. `stop()` ends them at once.
 */
export function busySessions(count: number, seconds: number): { stop(): void } {
  const loops = Array.from({ length: count }, () =>
    spawn("timeout", [String(seconds), "sh", "-c", "while :; do :; done"], { detached: true, stdio: "ignore" }),
  );
  const stop = () => {
    for (const loop of loops) {
      try {
        // The session's leader leads its group too: the group is the loop and its timeout.
        process.kill(-loop.pid!, "SIGKILL");
      } catch {
        // Ended already.
      }
    }
    process.off("exit", stop);
  };
  process.on("exit", stop);
  return { stop };
}
