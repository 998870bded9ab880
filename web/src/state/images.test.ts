import { describe, expect, it } from "vitest";
import { ImageList, imageTaskId, pastedPictureName } from "./images";

// 17 December 2026, 09:04:05 local time.
const AT = new Date(2026, 11, 17, 9, 4, 5);

describe("a pasted picture's name", () => {
  it.each([
    ["image/png", "Pasted picture 2026-12-17 09.04.05.png"],
    ["image/jpeg", "Pasted picture 2026-12-17 09.04.05.jpg"],
    ["image/WEBP", "Pasted picture 2026-12-17 09.04.05.webp"],
    ["image/gif", "Pasted picture 2026-12-17 09.04.05.gif"],
    ["image/x-portable-pixmap", "Pasted picture 2026-12-17 09.04.05.png"],
  ])("of a %s reads as the time of the paste: %s", (type, name) => {
    expect(pastedPictureName(AT, type, () => false)).toBe(name);
  });

  it("is numbered when the library has that name already", () => {
    const taken = new Set(["Pasted picture 2026-12-17 09.04.05.png", "Pasted picture 2026-12-17 09.04.05 (2).png"]);
    expect(pastedPictureName(AT, "image/png", (n) => taken.has(n))).toBe("Pasted picture 2026-12-17 09.04.05 (3).png");
  });

  // What the native save keeps of a name: the last part of a path, and an extension after the last dot.
  it("is a file name the save keeps whole", () => {
    const name = pastedPictureName(AT, "image/png", () => false);
    expect(name).not.toMatch(/[/\\:\0]/);
    expect(name.slice(name.lastIndexOf(".") + 1)).toBe("png");
    expect(name.trim()).toBe(name);
  });

  it("is filed under the paste's date", () => {
    expect(imageTaskId(AT)).toBe("task-20261217-090405");
  });
});

describe("the library's list", () => {
  const img = (n: string) => ({ path: `/h/${n}.png`, name: `${n}.png` });

  // A list whose readings (answered in turn by answers) and writes wait until the test lets them end.
  function held(...answers: Array<Array<ReturnType<typeof img>> | Error>) {
    const writes: Array<{ list: string[]; done: () => void }> = [];
    let read: () => void = () => {};
    const shown: string[][] = [];
    const list = new ImageList(
      () =>
        new Promise((resolve, reject) => {
          const answer = answers.shift()!;
          read = () => (answer instanceof Error ? reject(answer) : resolve(answer));
        }),
      (l) => new Promise<void>((done) => writes.push({ list: l.map((i) => i.name), done })),
      (l) => shown.push(l.map((i) => i.name)),
    );
    return { list, writes, shown, read: () => read() };
  }
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

  it("applies each change to the list the one before left, read first, and writes one list at a time in order", async () => {
    const { list, writes, shown, read } = held([img("a")]);
    const changes = [
      list.change({ add: [img("p1")] }),
      list.change({ remove: "/h/a.png" }),
      list.change({ add: [img("p2"), img("p1")] }),
    ];
    await settle();
    expect(writes).toEqual([]);
    read();
    for (const expected of [["a.png", "p1.png"], ["p1.png"], ["p2.png", "p1.png"]]) {
      await settle();
      expect(writes.map((w) => w.list)).toEqual([expected]);
      writes.shift()!.done();
    }
    expect((await Promise.all(changes)).map((c) => c.after.map((i) => i.name))).toEqual([
      ["a.png", "p1.png"],
      ["p1.png"],
      ["p2.png", "p1.png"],
    ]);
    expect(shown.at(-1)).toEqual(["p2.png", "p1.png"]);
  });

  it("writes nothing over a list it could not read, and reads it again for the next change", async () => {
    const { list, writes, shown, read } = held(new Error("store locked"), [img("a")]);
    const first = list.change({ add: [img("p1")] });
    await settle();
    read();
    await expect(first).rejects.toThrow("store locked");
    expect(writes).toEqual([]);
    expect(shown).toEqual([]);

    const second = list.change({ add: [img("p2")] });
    await settle();
    read();
    await settle();
    expect(writes.map((w) => w.list)).toEqual([["a.png", "p2.png"]]);
    writes[0].done();
    await second;
  });
});
