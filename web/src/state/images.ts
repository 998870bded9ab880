// The image library's parts that need no page: the name a pasted picture is saved under, and the one owner of the
// library's list.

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

export interface LibraryImage {
  path: string;
  name: string;
}

// A change to the library's list: pictures saved into the cache (each listed once, at the end, by its path), or one
// taken out by its path.
export type ImageChange = { add: LibraryImage[] } | { remove: string };

export function applyImageChange(list: readonly LibraryImage[], change: ImageChange): LibraryImage[] {
  if ("remove" in change) return list.filter((i) => i.path !== change.remove);
  const paths = new Set(change.add.map((i) => i.path));
  return [...list.filter((i) => !paths.has(i.path)), ...change.add];
}

// The one owner of the library's list (its store file, and what the page shows): read once, then every change applied
// in turn to the list the change before left, and written before the next is applied, so that no change is lost
// whatever the timing of pastes, drops, adds and deletes, and the file is written in the order they came. A change
// that comes before the list could be read reads it first, and fails when it still cannot be read: the file is
// never written over without the entries it holds.
export class ImageList {
  private list: LibraryImage[] | null = null;
  private queue: Promise<unknown> = Promise.resolve();

  constructor(
    private readonly read: () => Promise<LibraryImage[]>,
    private readonly write: (list: LibraryImage[]) => Promise<unknown>,
    private readonly shown: (list: LibraryImage[]) => void,
  ) {}

  // The list as last read or changed (empty until read).
  current(): readonly LibraryImage[] {
    return this.list ?? [];
  }

  load(): Promise<void> {
    return this.next(async () => {
      await this.loaded();
    });
  }

  // Applies the change once those before it are written; answers the list before and after it.
  change(change: ImageChange): Promise<{ before: LibraryImage[]; after: LibraryImage[] }> {
    return this.next(async () => {
      const before = await this.loaded();
      const after = applyImageChange(before, change);
      this.list = after;
      this.shown(after);
      await this.write(after);
      return { before, after };
    });
  }

  private async loaded(): Promise<LibraryImage[]> {
    if (this.list === null) {
      this.list = await this.read();
      this.shown(this.list);
    }
    return this.list;
  }

  // Runs the step after every step before it has ended, whether that one succeeded or not.
  private next<T>(step: () => Promise<T>): Promise<T> {
    const run = this.queue.then(step, step);
    this.queue = run.catch(() => {});
    return run;
  }
}
