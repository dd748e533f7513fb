// Records of the server's JSON interface, with the fields the client reads.

export type PanelSide = "left" | "right";
