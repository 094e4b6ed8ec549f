// The back end's rules for the names of projects and workspaces, checked in
// the page before a request is sent, so that a refusal names the field and
// the rule rather than "The project request is invalid.".

const FOLDER_FORBIDDEN = ["<", ">", ":", '"', "/", "\\", "|", "?", "*"];
const MAX = 80;

const characters = (text: string) => [...text].length;
const bytes = (text: string) => new TextEncoder().encode(text).length;
// Below U+0020, and U+007F to U+009F.
const hasControl = (text: string) => [...text].some((char) => char.codePointAt(0)! < 0x20 || (char.codePointAt(0)! >= 0x7f && char.codePointAt(0)! <= 0x9f));

/** A new workspace's name, which also names its folder: null when it holds. */
export function workspaceNameProblem(name: string): string | null {
  const trimmed = name.trim();
  if (!trimmed) return "Give the workspace a name.";
  if (characters(trimmed) > MAX) return `A workspace name holds at most ${MAX} characters; this one has ${characters(trimmed)}.`;
  if (trimmed.startsWith(".") || trimmed.endsWith("."))
    return "A workspace name cannot begin or end with a dot: it is also the name of the workspace's folder.";
  const found = FOLDER_FORBIDDEN.filter((char) => trimmed.includes(char));
  if (found.length) return `A workspace name cannot contain ${found.join(" ")}; none of ${FOLDER_FORBIDDEN.join(" ")} may appear in it.`;
  if (hasControl(trimmed)) return "A workspace name cannot contain control characters.";
  return null;
}

/** A new project's name: null when it holds. */
export function projectNameProblem(name: string): string | null {
  const trimmed = name.trim();
  if (!trimmed) return "Give the project a name.";
  if (characters(trimmed) > MAX) return `A project name holds at most ${MAX} characters; this one has ${characters(trimmed)}.`;
  return null;
}

/** A new name for a stored project or workspace, which the back end counts in bytes: null when it holds. */
export function renameProblem(kind: "project" | "workspace", name: string): string | null {
  const trimmed = name.trim();
  if (!trimmed) return `Give the ${kind} a name: an empty name is not saved.`;
  if (bytes(trimmed) > MAX) return `A ${kind} name holds at most ${MAX} bytes; this one has ${bytes(trimmed)}.`;
  return null;
}
