// Images picked or dropped into the composer, checked against the limits the back end
// enforces so the user learns of a refusal before sending, not after.
import type { ChatAttachmentUpload } from '../../chatCommands';

export const MAX_IMAGES_PER_MESSAGE = 4;
export const MAX_IMAGE_BYTES = 8 * 1024 * 1024;
export const MAX_MESSAGE_IMAGE_BYTES = 24 * 1024 * 1024;
export const MAX_FILENAME_CHARS = 200;
export const IMAGE_TYPES = ['image/png', 'image/jpeg', 'image/gif', 'image/webp'] as const;

export const LIMITS_TEXT = 'Up to 4 images per message (PNG, JPEG, GIF or WebP), 8 MB each and 24 MB together.';

export interface PendingImage {
  /** Local key for the composer's list. */
  key: number;
  filename: string;
  mediaType: string;
  bytes: Uint8Array;
  /** A blob: address for the preview; revoke it when the image leaves the composer. */
  previewUrl: string | null;
}

const startsWith = (bytes: Uint8Array, prefix: number[], at = 0) =>
  bytes.length >= at + prefix.length && prefix.every((b, i) => bytes[at + i] === b);

const ascii = (text: string) => [...text].map((c) => c.charCodeAt(0));

/** The image type the bytes really hold, whatever the file claims; null when none we take. */
export function sniffImageType(bytes: Uint8Array): (typeof IMAGE_TYPES)[number] | null {
  if (startsWith(bytes, [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])) return 'image/png';
  if (startsWith(bytes, [0xff, 0xd8, 0xff])) return 'image/jpeg';
  if (startsWith(bytes, ascii('GIF87a')) || startsWith(bytes, ascii('GIF89a'))) return 'image/gif';
  if (startsWith(bytes, ascii('RIFF')) && startsWith(bytes, ascii('WEBP'), 8)) return 'image/webp';
  return null;
}

const megabytes = (n: number) => `${(n / (1024 * 1024)).toFixed(1)} MB`;

/**
 * Checks one more image against what the composer already holds; gives the reason it cannot
 * be added, or null.
 */
export function refusal(
  file: { name: string; size: number },
  bytes: Uint8Array | null,
  held: { count: number; bytes: number },
): string | null {
  const name = file.name || 'image';
  if (held.count >= MAX_IMAGES_PER_MESSAGE) return `${name}: a message holds at most 4 images.`;
  if (!file.name || [...file.name].length > MAX_FILENAME_CHARS) return `${name}: the file name must be 1 to 200 characters.`;
  if (file.size === 0) return `${name} is empty.`;
  if (file.size > MAX_IMAGE_BYTES) return `${name} is ${megabytes(file.size)}; each image may be at most 8 MB.`;
  if (held.bytes + file.size > MAX_MESSAGE_IMAGE_BYTES) {
    return `${name} would bring this message to ${megabytes(held.bytes + file.size)}; images may total at most 24 MB.`;
  }
  if (bytes && !sniffImageType(bytes)) return `${name} is not a PNG, JPEG, GIF or WebP image.`;
  return null;
}

/**
 * The upload the attachment store takes. The reader writes the data URL with the blob's type,
 * which is the type the bytes were found to hold, so prefix and bytes always agree.
 */
export async function toUpload(image: PendingImage): Promise<ChatAttachmentUpload> {
  const blob = new Blob([image.bytes as BlobPart], { type: image.mediaType });
  const dataUrl = await new Promise<string>((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result as string);
    reader.onerror = () => reject(reader.error ?? new Error(`${image.filename} could not be read`));
    reader.readAsDataURL(blob);
  });
  return { filename: image.filename, mediaType: image.mediaType, dataUrl };
}

export async function readBytes(file: Blob): Promise<Uint8Array> {
  if (typeof file.arrayBuffer === 'function') return new Uint8Array(await file.arrayBuffer());
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(new Uint8Array(reader.result as ArrayBuffer));
    reader.onerror = () => reject(reader.error ?? new Error('the file could not be read'));
    reader.readAsArrayBuffer(file);
  });
}

let nextKey = 1;

/**
 * Adds files to what the composer holds, in order, taking each one that fits. Gives the new
 * list and the reasons for each file left out.
 */
export async function addFiles(
  held: PendingImage[],
  files: File[],
): Promise<{ images: PendingImage[]; refused: string[] }> {
  const images = [...held];
  const refused: string[] = [];
  for (const file of files) {
    const total = { count: images.length, bytes: images.reduce((n, i) => n + i.bytes.length, 0) };
    const early = refusal(file, null, total);
    if (early) {
      refused.push(early);
      continue;
    }
    let bytes: Uint8Array;
    try {
      bytes = await readBytes(file);
    } catch (error) {
      refused.push(`${file.name}: ${error instanceof Error ? error.message : String(error)}`);
      continue;
    }
    const late = refusal({ name: file.name, size: bytes.length }, bytes, total);
    if (late) {
      refused.push(late);
      continue;
    }
    const mediaType = sniffImageType(bytes)!;
    const previewUrl = typeof URL.createObjectURL === 'function' ? URL.createObjectURL(new Blob([bytes as BlobPart], { type: mediaType })) : null;
    images.push({ key: nextKey++, filename: file.name, mediaType, bytes, previewUrl });
  }
  return { images, refused };
}

export function releasePreview(image: PendingImage): void {
  if (image.previewUrl && typeof URL.revokeObjectURL === 'function') URL.revokeObjectURL(image.previewUrl);
}
