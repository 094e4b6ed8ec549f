import { expect, test } from "vitest";
import { DEFAULT_RECORDING, readRecordingSettings, recordRequest } from "../../src/voice/recording";

test.each([
  ["nothing stored", null, DEFAULT_RECORDING],
  ["a damaged entry", "{not json", DEFAULT_RECORDING],
  ["an array", "[1,false,3]", DEFAULT_RECORDING],
  ["a chosen microphone, no chime, the last sound", '{"device":3,"chime":false,"sound":7}', { device: 3, chime: false, sound: 7 }],
  ["the default input named as null", '{"device":null,"chime":true,"sound":0}', { device: null, chime: true, sound: 0 }],
  ["a sound past the eight styles", '{"sound":8}', DEFAULT_RECORDING],
  ["a negative or fractional device", '{"device":-1}', DEFAULT_RECORDING],
  ["a device given as text", '{"device":"2","sound":2.5,"chime":"no"}', DEFAULT_RECORDING],
])("%s reads as the settings it holds, defaults elsewhere", (_name, text, settings) => {
  expect(readRecordingSettings(text)).toEqual(settings);
});

test("the record request carries the microphone, the chime and the sound", () => {
  expect(recordRequest({ device: 2, chime: false, sound: 5 })).toEqual({ operation: "record", device: 2, chime: false, sound: 5 });
  expect(recordRequest(DEFAULT_RECORDING)).toEqual({ operation: "record", device: null, chime: true, sound: 2 });
});
