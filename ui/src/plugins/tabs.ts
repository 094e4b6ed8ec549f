// The Connectors page's sections.
export const CONNECTOR_TABS = [
  { id: "plugins", label: "Plugins" },
  { id: "skills", label: "Skills" },
  { id: "routines", label: "Routines" },
] as const;

export type ConnectorTab = (typeof CONNECTOR_TABS)[number]["id"];
