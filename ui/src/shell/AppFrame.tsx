import { isDesktop, OUTSIDE_APP_TEXT } from "./bridge";

// Root of the main window's page.
export default function AppFrame() {
  return (
    <div className="app-frame">
      <h1 className="app-frame-name">Quorvane</h1>
      {!isDesktop && (
        <p className="app-frame-status" role="status">
          {OUTSIDE_APP_TEXT}
        </p>
      )}
    </div>
  );
}
