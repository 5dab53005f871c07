// Images attached to a question: each file is decoded, drawn onto white and encoded as JPEG twice,
// a large copy for the service and a small one shown in the chat and stored with the note.
import { useCallback, useEffect, useRef, useState, type ClipboardEvent, type DragEvent } from "react";
import { newId } from "../notes";
import { MAX_IMAGES } from "./chat-history";

export interface ImageAttachment {
  id: string;
  url: string;
  thumb: string;
}

export const UNREADABLE_IMAGE = "Không đọc được ảnh này.";
export const TOO_MANY_IMAGES = "Tối đa 3 ảnh cho một câu hỏi.";
export const IMAGE_TYPES = "image/png,image/jpeg,image/webp,image/gif";
const LARGE = { side: 1600, quality: 0.85 };
const SMALL = { side: 320, quality: 0.7 };

interface Decoded {
  source: CanvasImageSource;
  width: number;
  height: number;
  close(): void;
}

async function decode(file: Blob): Promise<Decoded> {
  if (!file.type.startsWith("image/")) throw new Error("not an image");
  if (typeof createImageBitmap === "function") {
    const bitmap = await createImageBitmap(file);
    return { source: bitmap, width: bitmap.width, height: bitmap.height, close: () => bitmap.close() };
  }
  const url = URL.createObjectURL(file);
  try {
    const img = new Image();
    img.src = url;
    await img.decode();
    return { source: img, width: img.naturalWidth, height: img.naturalHeight, close: () => undefined };
  } finally {
    URL.revokeObjectURL(url);
  }
}

/** Draws the image scaled down (never up) to `side` on white and encodes it as a JPEG data URL. */
export function encodeJpeg(image: Decoded, side: number, quality: number): string {
  const scale = Math.min(1, side / Math.max(image.width, image.height));
  const width = Math.max(1, Math.round(image.width * scale));
  const height = Math.max(1, Math.round(image.height * scale));
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  const ctx = canvas.getContext("2d");
  if (!ctx) throw new Error("no canvas");
  ctx.fillStyle = "#ffffff";
  ctx.fillRect(0, 0, width, height);
  ctx.drawImage(image.source, 0, 0, width, height);
  const url = canvas.toDataURL("image/jpeg", quality);
  if (!url.startsWith("data:image/jpeg")) throw new Error("no jpeg");
  return url;
}

/** One file as an attachment; fails with "Không đọc được ảnh này." for anything that is not a readable image. */
export async function convertImage(file: Blob): Promise<ImageAttachment> {
  let image: Decoded;
  try {
    image = await decode(file);
  } catch {
    throw new Error(UNREADABLE_IMAGE);
  }
  try {
    if (!(image.width > 0 && image.height > 0)) throw new Error("empty");
    return { id: newId(), url: encodeJpeg(image, LARGE.side, LARGE.quality), thumb: encodeJpeg(image, SMALL.side, SMALL.quality) };
  } catch {
    throw new Error(UNREADABLE_IMAGE);
  } finally {
    image.close();
  }
}

export interface ImageAttachments {
  images: ImageAttachment[];
  error: string;
  add(files: Iterable<File> | ArrayLike<File>): Promise<void>;
  remove(id: string): void;
  clear(): void;
  onPaste(event: ClipboardEvent): void;
  onDragOver(event: DragEvent): void;
  onDrop(event: DragEvent): void;
}

const imageFiles = (list: FileList | null | undefined) => [...(list ?? [])].filter((f) => f.type.startsWith("image/"));

export function useImageAttachments(convert: (file: File) => Promise<ImageAttachment> = convertImage): ImageAttachments {
  const [images, setImagesState] = useState<ImageAttachment[]>([]);
  const [error, setError] = useState("");
  // The list as it is now, also between renders: several adds may overlap.
  const current = useRef<ImageAttachment[]>([]);
  const reserved = useRef(0);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => void (alive.current = false);
  }, []);
  const setImages = (next: ImageAttachment[]) => {
    current.current = next;
    setImagesState(next);
  };

  const add = useCallback(
    async (files: Iterable<File> | ArrayLike<File>) => {
      const given = Array.from(files as ArrayLike<File>);
      setError("");
      const free = MAX_IMAGES - current.current.length - reserved.current;
      if (free <= 0) {
        setError(TOO_MANY_IMAGES);
        return;
      }
      const chosen = given.slice(0, free);
      reserved.current += chosen.length;
      let failure = given.length > chosen.length ? TOO_MANY_IMAGES : "";
      const converted: ImageAttachment[] = [];
      for (const file of chosen) {
        try {
          converted.push(await convert(file));
        } catch (e) {
          failure = e instanceof Error ? e.message : UNREADABLE_IMAGE;
        }
      }
      reserved.current -= chosen.length;
      if (!alive.current) return;
      setImages([...current.current, ...converted].slice(0, MAX_IMAGES));
      if (failure) setError(failure);
    },
    [convert],
  );

  return {
    images,
    error,
    add,
    remove: (id) => setImages(current.current.filter((i) => i.id !== id)),
    clear() {
      setImages([]);
      setError("");
    },
    onPaste(event) {
      const files = imageFiles(event.clipboardData?.files);
      if (files.length === 0) return;
      event.preventDefault();
      void add(files);
    },
    onDragOver(event) {
      if ([...(event.dataTransfer?.types ?? [])].includes("Files")) event.preventDefault();
    },
    onDrop(event) {
      const files = imageFiles(event.dataTransfer?.files);
      if (files.length === 0) return;
      event.preventDefault();
      void add(files);
    },
  };
}
