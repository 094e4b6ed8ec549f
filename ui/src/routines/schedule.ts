// How routines read in the window: schedule values made from the form's
// fields and back, fire times in the routine's own time zone, and why a
// routine is off. Pure functions, so the unit tests reach them.

export const SCHEDULE_KINDS = [
  { id: "manual", label: "Manually only" },
  { id: "interval", label: "Every N minutes" },
  { id: "daily", label: "Daily" },
  { id: "weekly", label: "Weekly" },
] as const;
export type ScheduleKind = (typeof SCHEDULE_KINDS)[number]["id"];

export const WEEKDAYS = [
  { id: "mon", label: "Monday" },
  { id: "tue", label: "Tuesday" },
  { id: "wed", label: "Wednesday" },
  { id: "thu", label: "Thursday" },
  { id: "fri", label: "Friday" },
  { id: "sat", label: "Saturday" },
  { id: "sun", label: "Sunday" },
] as const;

/** The bounds of an interval schedule, the back end's for routines and personal agents alike. */
export const INTERVAL_MINUTES = { min: 5, max: 525_600 } as const;
export const INTERVAL_LABEL = "Minutes (5 to 525,600)";

/** The back end's refusal of an interval, said before the form is sent; null when it holds. */
export function intervalProblem(minutes: number): string | null {
  if (!Number.isInteger(minutes)) return "Interval must be a number of minutes.";
  if (minutes < INTERVAL_MINUTES.min || minutes > INTERVAL_MINUTES.max) return "Interval must be between 5 minutes and one year.";
  return null;
}

/** A time of day as stored ("18:00"), or why the text typed cannot be read as one. */
export type TimeOfDay = { ok: true; time: string } | { ok: false; error: string };

const TIME_EXAMPLES = "such as 18:00 or 6:00 PM";
// An hour, its minutes (after ":" or "." or run together: "1800", "930"),
// seconds, and AM or PM ("pm", "p.m.", "P"); an hour alone only with AM or PM.
const TIME_OF_DAY = /^(\d{1,2})(?:[:.]?(\d{2})(?::(\d{2}))?)?(?: ?([ap])\.? ?(?:m\.?)?)?$/;

/**
 * Reads a time of day as a person writes it, in a 24-hour or a 12-hour
 * form, the same whatever the page's locale (a browser's own time field
 * follows the locale and, without one, takes neither form): "18:00",
 * "6:00 PM" and "06:00 pm" are all 18:00 or 06:00 as written. What cannot be
 * read is said, never taken as midnight.
 */
export function readTimeOfDay(typed: string): TimeOfDay {
  const text = typed.trim();
  if (!text) return { ok: false, error: `Write a time of day, ${TIME_EXAMPLES}.` };
  // Any run of spaces (a copied "6:00 PM" holds a narrow no-break space) is one.
  const plain = text.toLowerCase().replace(/\s+/gu, " ");
  const found = TIME_OF_DAY.exec(plain);
  if (!found || (found[2] === undefined && found[4] === undefined)) return { ok: false, error: `"${text}" is not a time of day: write it ${TIME_EXAMPLES}.` };
  const [, hour = "", minute = "00", second, half] = found;
  let hours = Number(hour);
  const minutes = Number(minute);
  if (half) {
    if (hours < 1 || hours > 12) return { ok: false, error: `"${text}": with AM or PM the hour is 1 to 12.` };
    hours = (hours % 12) + (half === "p" ? 12 : 0);
  } else if (hours > 23) return { ok: false, error: `"${text}": the hour is 0 to 23.` };
  if (minutes > 59) return { ok: false, error: `"${text}": the minutes are 00 to 59.` };
  if (second !== undefined && Number(second) !== 0) return { ok: false, error: `"${text}": a schedule keeps whole minutes; leave the seconds out.` };
  return { ok: true, time: `${String(hours).padStart(2, "0")}:${String(minutes).padStart(2, "0")}` };
}

/** The failures in a row after which the runner turns a routine off. */
export const FAILURES_TO_DISABLE = 3;

export interface ScheduleFields {
  kind: ScheduleKind;
  minutes: number;
  time: string;
  weekday: string;
}

/** The stored schedule value of the form's fields ("" for manual). */
export function scheduleValue(fields: ScheduleFields): string {
  switch (fields.kind) {
    case "manual":
      return "";
    case "interval":
      return String(fields.minutes);
    case "daily":
      return fields.time;
    case "weekly":
      return `${fields.weekday}@${fields.time}`;
  }
}

/** The form's fields for a stored schedule. */
export function scheduleFields(kind: string, value: string): ScheduleFields {
  const fields: ScheduleFields = { kind: "daily", minutes: 60, time: "09:00", weekday: "mon" };
  if (kind === "manual") fields.kind = "manual";
  else if (kind === "interval") {
    fields.kind = "interval";
    fields.minutes = Number(value) || 60;
  } else if (kind === "weekly") {
    fields.kind = "weekly";
    const [day, time] = value.split("@");
    fields.weekday = day ?? "mon";
    fields.time = time ?? "09:00";
  } else fields.time = value || "09:00";
  return fields;
}

/** "Daily at 07:00", "Every 30 minutes", … */
export function describeSchedule(kind: string, value: string): string {
  if (kind === "manual") return "Manually only";
  if (kind === "interval") return `Every ${value} minutes`;
  if (kind === "daily") return `Daily at ${value}`;
  if (kind === "weekly") {
    const [day, time] = value.split("@");
    const name = WEEKDAYS.find((entry) => entry.id === day)?.label ?? day;
    return `${name}s at ${time}`;
  }
  return `${kind} ${value}`;
}

// One formatter per zone: making one costs far more than using it.
const formatters = new Map<string, Intl.DateTimeFormat>();

function formatter(timeZone: string): Intl.DateTimeFormat {
  let found = formatters.get(timeZone);
  if (!found) {
    found = new Intl.DateTimeFormat("en-CA", {
      timeZone,
      year: "numeric",
      month: "2-digit",
      day: "2-digit",
      hour: "2-digit",
      minute: "2-digit",
      hourCycle: "h23",
    });
    formatters.set(timeZone, found);
  }
  return found;
}

/** An instant as local wall time in `timeZone`: "2026-03-29 07:00". */
export function localTime(instant: string, timeZone: string): string {
  const parts = formatter(timeZone).formatToParts(new Date(instant));
  const part = (type: string) => parts.find((entry) => entry.type === type)?.value ?? "";
  return `${part("year")}-${part("month")}-${part("day")} ${part("hour")}:${part("minute")}`;
}

/** The IANA time zones this engine knows, with UTC first. */
export function timeZones(): string[] {
  const intl = Intl as unknown as { supportedValuesOf?: (key: string) => string[] };
  const zones = intl.supportedValuesOf ? intl.supportedValuesOf("timeZone") : [];
  return ["UTC", ...zones.filter((zone) => zone !== "UTC")];
}

/** Why a routine does not fire by itself, or null when it does. */
export function offReason(routine: { enabled: boolean; consecutiveFailures: number; scheduleKind: string }): string | null {
  if (routine.enabled) return routine.scheduleKind === "manual" ? "Runs only when started by hand" : null;
  if (routine.consecutiveFailures >= FAILURES_TO_DISABLE) return `Turned off after ${routine.consecutiveFailures} failed runs in a row`;
  return "Turned off";
}

/** A run's outcome as a word. */
export function runOutcome(status: string): string {
  const words: Record<string, string> = {
    starting: "Starting",
    running: "Running",
    "needs-review": "Needs review",
    completed: "Completed",
    failed: "Failed",
    cancelled: "Cancelled",
    skipped: "Skipped",
  };
  return words[status] ?? status;
}
