// The one way the typed command modules call the back end: a command's
// request and reply types come from the records that describe the wire
// (wire.generated.ts), so a module cannot send what the back end would not
// read.

import { invoke } from "./bridge";
import type { Commands } from "./wire.generated";

export type CommandName = keyof Commands;
export type RequestOf<K extends CommandName> = Commands[K]["request"];
export type ReplyOf<K extends CommandName> = Commands[K]["reply"];

// A reply the back end writes as a plain JSON value is `unknown` in the
// generated module: the calling module names its type. Otherwise a module
// may only narrow the generated type (a word the back end keeps as a plain
// string, say); a type that does not fit it is not taken.
type Answer<K extends CommandName, Declared> = unknown extends ReplyOf<K> ? Declared : Declared extends ReplyOf<K> ? Declared : ReplyOf<K>;

/** Calls `command` with its request as the one argument `{request}`. */
export function call<K extends CommandName, Declared = ReplyOf<K>>(command: K, request: RequestOf<K>): Promise<Answer<K, Declared>> {
  return invoke<Answer<K, Declared>>(command, { request });
}
