import { describe, expect, test } from "vitest";
import { pageOf } from "../../src/base/paging";
import { deviceCode } from "../../src/github/device_code";
import { formatBytes } from "../../src/integrations/format";
import { readiness } from "../../src/plugins/readiness";
import { intervalProblem, localTime, offReason, readTimeOfDay, scheduleFields, scheduleValue, timeZones } from "../../src/routines/schedule";

describe("routine schedules", () => {
  test("the form's fields and the stored value agree both ways", () => {
    const cases: [string, string][] = [
      ["manual", ""],
      ["interval", "45"],
      ["daily", "07:00"],
      ["weekly", "fri@18:30"],
    ];
    for (const [kind, value] of cases) {
      const fields = scheduleFields(kind, value);
      expect(fields.kind).toBe(kind);
      expect(scheduleValue(fields)).toBe(value);
    }
  });

  test("fire times read in the routine's own zone, across a clock change", () => {
    // 05:00 UTC is 07:00 in Berlin in summer and 06:00 in winter.
    expect(localTime("2026-03-29T05:00:00+00:00", "Europe/Berlin")).toBe("2026-03-29 07:00");
    expect(localTime("2026-03-28T05:00:00+00:00", "Europe/Berlin")).toBe("2026-03-28 06:00");
    expect(localTime("2026-03-28T05:00:00.5+00:00", "America/New_York")).toBe("2026-03-28 01:00");
    expect(timeZones()[0]).toBe("UTC");
    expect(timeZones()).toContain("Europe/Berlin");
  });

  test.each([
    [1, "Interval must be between 5 minutes and one year."],
    [4, "Interval must be between 5 minutes and one year."],
    [5, null],
    [525_600, null],
    [525_601, "Interval must be between 5 minutes and one year."],
    [7.5, "Interval must be a number of minutes."],
    [Number.NaN, "Interval must be a number of minutes."],
  ])("an interval of %s minutes is refused as the back end refuses it", (minutes, expected) => {
    expect(intervalProblem(minutes)).toBe(expected);
  });

  test.each([
    ["18:00", "18:00"],
    ["6:00", "06:00"],
    ["  07:30 ", "07:30"],
    ["18.00", "18:00"],
    ["1800", "18:00"],
    ["930", "09:30"],
    ["18:00:00", "18:00"],
    ["6:00 PM", "18:00"],
    ["06:00 pm", "18:00"],
    ["6:00\u202fPM", "18:00"],
    ["6:15p.m.", "18:15"],
    ["6 pm", "18:00"],
    ["6PM", "18:00"],
    ["0600 am", "06:00"],
    ["12:00 AM", "00:00"],
    ["12:30 pm", "12:30"],
    ["11:59 p", "23:59"],
    ["0:00", "00:00"],
  ])("the time %j is stored as %j", (typed, stored) => {
    expect(readTimeOfDay(typed)).toEqual({ ok: true, time: stored });
  });

  test.each([
    ["", "Write a time of day, such as 18:00 or 6:00 PM."],
    ["18", '"18" is not a time of day: write it such as 18:00 or 6:00 PM.'],
    ["six", '"six" is not a time of day: write it such as 18:00 or 6:00 PM.'],
    ["18:0", '"18:0" is not a time of day: write it such as 18:00 or 6:00 PM.'],
    ["-1:00", '"-1:00" is not a time of day: write it such as 18:00 or 6:00 PM.'],
    ["24:00", '"24:00": the hour is 0 to 23.'],
    ["18:60", '"18:60": the minutes are 00 to 59.'],
    ["13:00 PM", '"13:00 PM": with AM or PM the hour is 1 to 12.'],
    ["0:30 am", '"0:30 am": with AM or PM the hour is 1 to 12.'],
    ["18:00:30", '"18:00:30": a schedule keeps whole minutes; leave the seconds out.'],
  ])("the time %j is refused, in words", (typed, error) => {
    expect(readTimeOfDay(typed)).toEqual({ ok: false, error });
  });

  test("why a routine does not fire by itself", () => {
    expect(offReason({ enabled: true, consecutiveFailures: 0, scheduleKind: "daily" })).toBeNull();
    expect(offReason({ enabled: true, consecutiveFailures: 0, scheduleKind: "manual" })).toBe("Runs only when started by hand");
    expect(offReason({ enabled: false, consecutiveFailures: 2, scheduleKind: "daily" })).toBe("Turned off");
    expect(offReason({ enabled: false, consecutiveFailures: 3, scheduleKind: "daily" })).toBe("Turned off after 3 failed runs in a row");
  });
});

describe("connectors", () => {
  test("a connection's readiness is a word", () => {
    expect(readiness("configured", true).word).toBe("Ready");
    expect(readiness("error", true).word).toBe("Needs attention");
    expect(readiness("configured", false).word).toBe("Turned off");
    expect(readiness("disconnected", true).word).toBe("Not connected");
    // A connection no agent is offered does not read as ready.
    expect(readiness("configured", true, "Left out of agent terminals, runs, threads and personal agents: …")).toEqual({
      word: "Left out of agents",
      tone: "warn",
    });
  });

  test("the device code is taken from the sign-in status", () => {
    expect(deviceCode("Enter one-time code WXYZ-1234 at https://github.com/login/device to finish")).toBe("WXYZ-1234");
    expect(deviceCode("Opening GitHub device login…")).toBeNull();
  });

  test("bytes", () => {
    expect(formatBytes(512)).toBe("512 B");
    expect(formatBytes(1536)).toBe("1.5 KB");
    expect(formatBytes(3 * 1024 ** 3)).toBe("3.0 GB");
  });
});

describe("paging", () => {
  test("a page of the items that hold every word, with the count of all that match", () => {
    const items = Array.from({ length: 120 }, (_, i) => `Routine ${i} ${i % 2 ? "odd" : "even"}`);
    const text = (item: string) => item;
    expect(pageOf(items, "", text, 50)).toEqual({ shown: items.slice(0, 50), matching: 120 });
    expect(pageOf(items, "ODD routine", text, 50).matching).toBe(60);
    expect(pageOf(items, "routine 11", text, 50).shown).toEqual([
      "Routine 11 odd",
      "Routine 110 even",
      "Routine 111 odd",
      "Routine 112 even",
      "Routine 113 odd",
      "Routine 114 even",
      "Routine 115 odd",
      "Routine 116 even",
      "Routine 117 odd",
      "Routine 118 even",
      "Routine 119 odd",
    ]);
  });
});
