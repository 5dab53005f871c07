// Keeps the rest of the page working when one part cannot show a note (a note from another device
// or version with members this page cannot read); showing another note tries again.
import { Component, type ReactNode } from "react";

interface Props {
  children: ReactNode;
}

export default class NoteBoundary extends Component<Props, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  render() {
    return this.state.failed ? <p className="note-none">Không hiển thị được ghi chú này.</p> : this.props.children;
  }
}
