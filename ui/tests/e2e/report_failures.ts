// A failed journey prints what the page showed, so that a failure in CI
// tells a refused command (its toast) from a page that was still on its way.
import { afterEach } from "vitest";
import { failureReport } from "./harness";

afterEach(async (context) => {
  if (context.task.result?.state !== "fail") return;
  console.error(`What the page showed when "${context.task.name}" failed:\n${await failureReport()}`);
});
