import qrcode from "qrcode-generator";
import { useMemo } from "react";

const QUIET_ZONE = 2;

/** The dark modules of the text's QR code (version chosen by its length, error correction "M"). */
export function qrModules(text: string): { size: number; dark: [column: number, row: number][] } {
  const code = qrcode(0, "M");
  code.addData(text);
  code.make();
  const size = code.getModuleCount();
  const dark: [number, number][] = [];
  for (let row = 0; row < size; row++) {
    for (let column = 0; column < size; column++) if (code.isDark(row, column)) dark.push([column, row]);
  }
  return { size, dark };
}

/** The text as a QR code: black squares on white, with a quiet zone of two modules. */
export default function QrCode({ text, size = 176 }: { text: string; size?: number }) {
  const modules = useMemo(() => qrModules(text), [text]);
  const side = modules.size + 2 * QUIET_ZONE;
  return (
    <svg
      className="qr-code"
      role="img"
      aria-label="Mã QR của link"
      width={size}
      height={size}
      viewBox={`0 0 ${side} ${side}`}
      shapeRendering="crispEdges"
    >
      <rect width={side} height={side} fill="#fff" />
      {modules.dark.map(([column, row]) => (
        <rect key={row * side + column} x={column + QUIET_ZONE} y={row + QUIET_ZONE} width={1} height={1} fill="#000" />
      ))}
    </svg>
  );
}
