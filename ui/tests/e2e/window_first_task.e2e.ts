// The application's own window, as a person gets it (its page from the
// application's scheme, its commands over the web view's message channel),
// driven by WebDriver only because this start asked for automation, in a
// network namespace of its own (tests/support/private_network.sh): the first
// task after a start whose agent ends at once shows completed with its
// events, at each of a few starts (how soon is a benchmark's figure:
// bench/ui_first_task.bench.ts). A start without the automation argument
// gives no WebDriver session, and no account outside the namespace reaches
// the ports of one that has it.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, readlinkSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, expect, test } from "vitest";
import { agentThatEndsAtOnce, firstTask, makeShopWorkspace } from "./first_task";
import { pageSettled, startApp, startInWindow, type BrowserSession } from "./harness";

const scratch = mkdtempSync(join(tmpdir(), "qm-window-"));
// Each round starts the application twice, once with a web engine: a bound for a loaded machine, within CTest's.
const ROUNDS = 3;
const ROUNDS_TIMEOUT_MS = 400_000;
// How long the driver is given to open a session that must not open.
const SESSION_TIMEOUT_MS = 30_000;
// An account of the system that is not the application's.
const OTHER_ACCOUNT = "65534";
let session: BrowserSession | undefined;

afterAll(async () => {
  await session?.stop();
});

/** The TCP ports that process `pid` listens on: its namespace's socket tables, matched against its descriptors. */
function listeningPorts(pid: number): number[] {
  const sockets = new Set(
    readdirSync(`/proc/${pid}/fd`)
      .map((fd) => {
        try {
          return readlinkSync(`/proc/${pid}/fd/${fd}`);
        } catch {
          return "";
        }
      })
      .filter((target) => target.startsWith("socket:["))
      .map((target) => target.slice("socket:[".length, -1)),
  );
  const LISTEN = "0A";
  return ["tcp", "tcp6"].flatMap((table) =>
    readFileSync(`/proc/${pid}/net/${table}`, "utf8")
      .trim()
      .split("\n")
      .slice(1)
      .map((line) => line.trim().split(/\s+/))
      .filter((fields) => fields[3] === LISTEN && sockets.has(fields[9]!))
      .map((fields) => parseInt(fields[1]!.split(":").pop()!, 16)),
  );
}

/** The processes descended from `ancestor`, as /proc shows them now. */
function descendants(ancestor: number): number[] {
  const parents = new Map<number, number>();
  for (const name of readdirSync("/proc").filter((entry) => /^\d+$/.test(entry))) {
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      parents.set(Number(name), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
    } catch {
      // Ended meanwhile.
    }
  }
  const found = [ancestor];
  for (let i = 0; i < found.length; i++) for (const [pid, parent] of parents) if (parent === found[i]) found.push(pid);
  return found.slice(1);
}

/** Whether the other account, from the network namespace `namespace` (this one when none), connects to 127.0.0.1:`port`. */
function otherAccountConnects(port: number, namespace?: string): boolean {
  const asOther = ["setpriv", `--reuid=${OTHER_ACCOUNT}`, `--regid=${OTHER_ACCOUNT}`, "--clear-groups", "bash", "-c", `exec 3<>/dev/tcp/127.0.0.1/${port}`];
  const command = namespace ? ["nsenter", `--net=${namespace}`, ...asOther] : asOther;
  try {
    execFileSync(command[0]!, command.slice(1), { stdio: "ignore", timeout: 30_000 });
    return true;
  } catch {
    return false;
  }
}

test("a start without the automation argument lets no WebDriver session drive the window", async () => {
  const home = mkdtempSync(join(scratch, "person-"));
  // The window opens as a person's does; the driver's inspector address is
  // dropped, so the driver finds no browser to talk to and waits until the
  // client gives up (the bound only shortens that wait).
  await expect(startInWindow({ home, args: [], sessionTimeout: SESSION_TIMEOUT_MS })).rejects.toThrow(/\(the application had started\)/);
  expect(readFileSync(join(home, ".local/state/com.quillmarrow.desktop/quillmarrow.log"), "utf8")).not.toContain("automation is on");
});

/** Why no process can run as the other account here (only root can start one), or null when it can. */
function noOtherAccount(): string | null {
  try {
    execFileSync("setpriv", [`--reuid=${OTHER_ACCOUNT}`, `--regid=${OTHER_ACCOUNT}`, "--clear-groups", "true"], { stdio: "pipe", timeout: 30_000 });
    return null;
  } catch (error) {
    return `no process can run as a second account (uid ${OTHER_ACCOUNT}) here, as only root can start one: ${String((error as { stderr?: Buffer }).stderr ?? error).trim()}`;
  }
}

test("no account outside the window's network namespace reaches its inspector port or its bridge, and no child gets the port's address", async (context) => {
  const outside = process.env.QUILLMARROW_OUTER_NETWORK;
  expect(outside, "run under tests/support/private_network.sh").toBeTruthy();
  const unusable = noOtherAccount();
  if (unusable) {
    console.warn(`skipped: ${unusable}`);
    context.skip(unusable);
  }
  const started = await startInWindow({ home: mkdtempSync(join(scratch, "reach-")) });
  session = started.session;
  await pageSettled(session.browser);

  const ports = listeningPorts(started.app.pid);
  // The bridge, and the inspector port that the driver's session came through.
  expect(ports).toContain(started.app.port);
  expect(ports.length, `ports: ${ports.join(", ")}`).toBeGreaterThanOrEqual(2);
  for (const port of ports) {
    // Inside, where only the driver and the application run, the account would; outside it does not.
    expect(otherAccountConnects(port), `port ${port} from inside`).toBe(true);
    expect(otherAccountConnects(port, outside), `port ${port} from outside`).toBe(false);
  }

  // The engine's own processes, started after it read the inspector's address, do not get it.
  const children = descendants(started.app.pid);
  expect(children.length).toBeGreaterThan(0);
  for (const child of children) expect(readFileSync(`/proc/${child}/environ`, "latin1"), `process ${child}`).not.toContain("WEBKIT_INSPECTOR_");
  await session.stop();
  session = undefined;
});

test(
  "a few times in a row, the first task after a start in the window completes on screen with its events",
  async () => {
    for (let round = 1; round <= ROUNDS; round += 1) {
      const home = mkdtempSync(join(scratch, `start-${round}-`));
      const { env, repository } = agentThatEndsAtOnce(home);
      // The workspace is there before the start, as a person's is.
      const before = await startApp({ home, env });
      await makeShopWorkspace(before, repository);
      await before.stop();

      const started = await startInWindow({ home, env });
      session = started.session;
      await pageSettled(session.browser);
      // Fails unless the run completes and the page shows it so with its events.
      await firstTask(session.browser, started.app, round);
      await session.stop();
      session = undefined;
    }
  },
  ROUNDS_TIMEOUT_MS,
);
