import { StrictMode } from "react";
import { createRoot, type Root } from "react-dom/client";
import IslandApp from "../island/IslandApp";
import { currentShell, type QuorvaneShell } from "../shell/shell-api";
import { applyTheme, pageStartTheme } from "../themes/themes";
import AppFrame from "./AppFrame";

/**
 * Marks the document with the host classes the style sheet reads and tells
 * whether this page is the island overlay.
 */
export function markHost(html: HTMLElement, shell: QuorvaneShell | undefined): boolean {
  if (!shell) return false;
  html.classList.add("desktop-host");
  if (shell.label !== "island") return false;
  html.classList.add("island-host");
  html.setAttribute("data-theme", "dark");
  return true;
}

/** Renders the page's root: the island app in the island window, else the main frame. */
export function bootstrap(doc: Document = document): Root {
  const island = markHost(doc.documentElement, currentShell());
  // The stored theme goes on the root now, before React draws anything, so the first paint is
  // already themed.
  if (!island) applyTheme(pageStartTheme().theme, doc.documentElement);
  const container = doc.getElementById("root");
  if (!container) throw new Error('The page has no element with the id "root"');
  const Page = island ? IslandApp : AppFrame;
  const root = createRoot(container);
  root.render(
    <StrictMode>
      <Page />
    </StrictMode>,
  );
  return root;
}
