// Reading a long text a slice at a time from the parts it is made of (see state/chat.ts TextParts), without making
// the whole text.

// Where a reading stands: the part, and the offset in it.
export interface PartsAt {
  part: number;
  offset: number;
}

// Up to budget characters of the text made of parts[0..count), from at on, as slices of the parts (the engine copies
// no slice), and where the reading stands after them. A slice never ends between the halves of a character inside a
// part; a budget too small for the character at hand takes that character whole.
export function sliceParts(
  parts: string[],
  count: number,
  at: PartsAt,
  budget: number,
): { slices: string[]; at: PartsAt } {
  let { part, offset } = at;
  const slices: string[] = [];
  while (part < count && budget > 0) {
    const p = parts[part];
    let end = Math.min(p.length, offset + budget);
    const c = p.charCodeAt(end - 1);
    if (end < p.length && c >= 0xd800 && c <= 0xdbff) end--;
    if (end <= offset) end = Math.min(p.length, offset + 2);
    slices.push(p.slice(offset, end));
    budget -= end - offset;
    if (end === p.length) {
      part++;
      offset = 0;
    } else offset = end;
  }
  return { slices, at: { part, offset } };
}
