// Entry of the page's script: mounts the application root into the page's element "root".
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";

import { WebApp } from "./components/WebApp";

const container = document.getElementById("root");
if (container) {
  createRoot(container).render(
    <StrictMode>
      <WebApp />
    </StrictMode>,
  );
}
