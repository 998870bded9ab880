// The image library's pure parts: the name a pasted picture is saved under.

// The extension for a picture's type; the native save names any other type ".png" itself.
const EXTENSIONS: Record<string, string> = {
  "image/png": "png",
  "image/jpeg": "jpg",
  "image/jpg": "jpg",
  "image/webp": "webp",
  "image/gif": "gif",
  "image/bmp": "bmp",
  "image/x-icon": "ico",
  "image/vnd.microsoft.icon": "ico",
};

const pad = (n: number) => String(n).padStart(2, "0");

// "Pasted picture 2026-12-17 10.42.05.png", from the local time of the paste, with " (2)", " (3)" … after the
// time while taken says the name is in use. It is a safe file name as the native save takes it: no "/" or "\" (the
// save keeps only the last part of a path), no ":" (which file managers and other systems refuse), and always an
// extension, since the save reads what follows the name's last dot as its extension and adds one only where there
// is none.
export function pastedPictureName(at: Date, mimeType: string, taken: (name: string) => boolean): string {
  const ext = EXTENSIONS[mimeType.toLowerCase()] ?? "png";
  const stem =
    `Pasted picture ${at.getFullYear()}-${pad(at.getMonth() + 1)}-${pad(at.getDate())} ` +
    `${pad(at.getHours())}.${pad(at.getMinutes())}.${pad(at.getSeconds())}`;
  for (let n = 1; ; n++) {
    const name = n === 1 ? `${stem}.${ext}` : `${stem} (${n}).${ext}`;
    if (!taken(name)) return name;
  }
}

// A task id that files a picture under the date folder of the given time ("task-20261217-104205").
export function imageTaskId(at: Date): string {
  return (
    `task-${at.getFullYear()}${pad(at.getMonth() + 1)}${pad(at.getDate())}-` +
    `${pad(at.getHours())}${pad(at.getMinutes())}${pad(at.getSeconds())}`
  );
}
