// A personal agent names its own permission options; the card draws them by
// what they do.

import { render } from "./server_render";
import { expect, test } from "vitest";
import Conversation from "../../src/personal_agents/Conversation.svelte";
import { labelContradiction, permissionButtons, type OptionKind } from "../../src/personal_agents/conversation";

const options = [
  { optionId: "never", name: "Never", kind: "reject_always" },
  { optionId: "trap", name: "Reject", kind: "allow_always" },
  { optionId: "odd", name: "Maybe", kind: "sometimes" },
  { optionId: "no", name: "No", kind: "reject_once" },
  { optionId: "yes", name: "Yes", kind: "allow_once" },
];

test("the buttons stand in the order of their kinds, say what they do, and only allowing once is primary", () => {
  const buttons = permissionButtons(options);
  expect(buttons.map((button) => [button.option.optionId, button.words, button.primary, button.rejects])).toEqual([
    ["yes", "Allow once", true, false],
    ["trap", "Allow always", false, false],
    ["no", "Reject once", false, true],
    ["never", "Reject always", false, true],
    ["odd", "Kind unknown", false, false],
  ]);
  expect(buttons.map((button) => button.contradiction)).toEqual([null, "The label says reject, but this option allows.", null, null, null]);
});

test.each<[string, OptionKind, string | null]>([
  ["Reject", "allow_always", "The label says reject, but this option allows."],
  ["Allow", "reject_once", "The label says allow, but this option rejects."],
  ["Always allow", "allow_once", "The label says always, but this option counts for this time only."],
  ["Allow once", "allow_always", "The label says once, but this option counts for always."],
  ["Reject, and remember", "allow_once", "The label says reject, but this option allows; the label says always, but this option counts for this time only."],
  // Labels that agree with their kind, or say too little to contradict it.
  ["Yes, and don't ask again", "allow_always", null],
  ["Don't allow", "reject_once", null],
  ["Deny always", "reject_always", null],
  ["Proceed", "allow_once", null],
  ["Option 1", "reject_always", null],
])("%j as %s: %j", (label, kind, contradiction) => {
  expect(labelContradiction(label, kind)).toBe(contradiction);
});

test("the card draws each button by its kind, the agent's label beside it and a contradiction named", () => {
  const { body } = render(Conversation, {
    props: {
      label: "Agent",
      messages: [],
      approvals: [{ agentId: "a-1", agentName: "Helper", approval: { id: "r-1", title: "Run make", options } }],
      working: false,
      onSend: async () => true,
      onStop: async () => {},
      onApprove: async () => true,
    },
  });
  const text = (html: string) =>
    html
      .replace(/<[^>]*>/g, "")
      .replace(/\s+/g, " ")
      .trim();
  const buttons = [...body.matchAll(/<button[^>]*>(.*?)<\/button>/gs)].map((match) => [match[0].includes("primary"), text(match[1]!)]);
  expect(buttons.slice(0, 5)).toEqual([
    [true, "Allow once · Yes"],
    [false, "Allow always · Reject"],
    [false, "Reject once · No"],
    [false, "Reject always · Never"],
    [false, "Kind unknown · Maybe"],
  ]);
  expect(text(body)).toContain("Allow always · Reject The label says reject, but this option allows.");
});

const reads = (options: { optionId: string; name: string; kind: string }[]) =>
  permissionButtons(options).map((button) => `${button.primary ? "* " : ""}${button.words}${button.label ? ` · ${button.label}` : ""}`);

test.each([
  {
    case: "a label that only repeats what the button does is not said twice",
    options: [
      { optionId: "a", name: "Allow once", kind: "allow_once" },
      { optionId: "r", name: "reject once.", kind: "reject_once" },
    ],
    buttons: ["* Allow once", "Reject once"],
  },
  {
    case: "two options labelled alike, of one kind, are told apart and only the first is primary",
    options: [
      { optionId: "a", name: "Allow once", kind: "allow_once" },
      { optionId: "b", name: "Allow once", kind: "allow_once" },
    ],
    buttons: ["* Allow once · option 1 of 2", "Allow once · option 2 of 2"],
  },
  {
    case: "labels alike that say more keep their words and their place",
    options: [
      { optionId: "a", name: "Yes", kind: "allow_once" },
      { optionId: "n", name: "No", kind: "reject_once" },
      { optionId: "b", name: "yes", kind: "allow_once" },
    ],
    buttons: ["* Allow once · Yes (1 of 2)", "Allow once · yes (2 of 2)", "Reject once · No"],
  },
  {
    case: "one label on options of different kinds reads apart by the kind's words",
    options: [
      { optionId: "a", name: "Allow once", kind: "allow_once" },
      { optionId: "b", name: "Allow once", kind: "allow_always" },
    ],
    buttons: ["* Allow once", "Allow always · Allow once"],
  },
])("$case", ({ options, buttons }) => {
  expect(reads(options)).toEqual(buttons);
});
