import { LifeBuoy } from "lucide-react";
import { SITE_ORIGIN } from "../lib/platform";
import { bridge } from "../shell/bridge";
import { shellOps } from "../shell/shell-ops";

export function userAgentOs(ua: string): string {
  if (ua.includes("Mac")) return "macOS";
  if (ua.includes("Windows")) return "Windows";
  if (ua.includes("Linux")) return "Linux";
  return "";
}

/** The support page address with the user's details; empty values are left out. */
export async function supportUrl(userAgent: string = navigator.userAgent): Promise<string> {
  const [account, version] = await Promise.all([
    bridge.accountStatus().catch(() => null),
    shellOps.appVersion().catch(() => ""),
  ]);
  const query = new URLSearchParams();
  for (const [key, value] of [
    ["email", account?.email ?? ""],
    ["v", version ?? ""],
    ["os", userAgentOs(userAgent)],
  ] as const)
    if (value) query.set(key, value);
  const text = query.toString();
  return `${SITE_ORIGIN}/ho-tro` + (text ? "?" + text : "");
}

export default function SupportButton() {
  const open = async () => {
    bridge.openLink(await supportUrl()).catch(() => undefined);
  };
  return (
    <button type="button" className="support-button" aria-label="Phản ánh" onClick={() => void open()}>
      <LifeBuoy size={16} />
      <span className="support-label">Phản ánh</span>
    </button>
  );
}
