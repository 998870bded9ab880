import { describe, expect, it } from "vitest";
import { imageTaskId, pastedPictureName } from "./images";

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
