import { useId } from "react";

// The product mark: a folded ribbon of three facets on a white rounded tile. Each instance
// prefixes its gradient ids with its own id so several logos never share gradients.
export default function AppLogo({ size }: { size: number }) {
  const id = useId().replace(/:/g, "");
  const g = (n: number) => `${id}-g${n}`;
  return (
    <svg className="app-logo" width={size} height={size} viewBox="0 0 512 512" aria-hidden="true" focusable="false">
      <defs>
        <linearGradient id={g(1)} x1="0" y1="1" x2="1" y2="0">
          <stop offset="0" stopColor="#EF3184" />
          <stop offset="1" stopColor="#EF46DB" />
        </linearGradient>
        <linearGradient id={g(2)} x1="0" y1="1" x2="1" y2="0">
          <stop offset="0" stopColor="#F07799" />
          <stop offset="1" stopColor="#F283D4" />
        </linearGradient>
        <linearGradient id={g(3)} x1="0" y1="1" x2="1" y2="0">
          <stop offset="0" stopColor="#CC2630" />
          <stop offset="1" stopColor="#DF3CD6" />
        </linearGradient>
      </defs>
      <rect width="512" height="512" rx="96" fill="#fff" />
      <g transform="translate(10 66) scale(1.1)">
        <path d="M92 96 L172 76 L172 316 L92 336 Z" fill={`url(#${g(1)})`} />
        <path d="M172 76 L300 164 L300 244 L172 156 Z" fill={`url(#${g(2)})`} />
        <path d="M300 164 L380 144 L380 330 L300 350 Z" fill={`url(#${g(3)})`} />
      </g>
    </svg>
  );
}
