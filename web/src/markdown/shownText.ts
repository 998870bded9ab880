// The words a piece of an answer shows, without its Markdown: what the chat's search looks in, and what a piece that
// holds no text in the view yet gives assistive technologies. Formatting a piece to read its text costs far more
// than this (a 10 MB answer takes seconds to format), so this reads the Markdown line by line as the formatter does
// for the common cases: headings, quotes and list markers, emphasis, code spans and fences, links (their text, not
// their address), pictures (their description), footnote references (their number), tables (their cells), escapes
// and entities; definition lines show nothing. The text of a closed piece is made once and kept.
import type { Definitions } from "../state/segments";
import { normalizeLabel, type Piece } from "../state/segments";

const fenceOpen = /^ {0,3}(`{3,}|~{3,})(.*)$/;
const heading = /^ {0,3}#{1,6}(?:[ \t]+|$)/;
const closingHashes = /[ \t]+#+[ \t]*$/;
const rule = /^ {0,3}([-*_])(?:[ \t]*\1){2,}[ \t]*$/;
const setext = /^ {0,3}(?:=+|-+)[ \t]*$/;
const quote = /^ {0,3}>[ \t]?/;
const listItem = /^[ \t]*(?:[-*+]|\d{1,9}[.)])(?:[ \t]+|$)/;
const task = /^\[[ xX]\][ \t]+/;
const tableDelimiter = /^ {0,3}\|?[ \t]*:?-+:?[ \t]*(?:\|[ \t]*:?-+:?[ \t]*)*\|?[ \t]*$/;
const linkDefinition = /^ {0,3}\[(?:[^\]\\]|\\.){1,999}\]:[ \t]*\S/;
const noteDefinition = /^ {0,3}\[\^[^\]\s]+\]:/;

const ENTITIES: Record<string, string> = { amp: "&", lt: "<", gt: ">", quot: '"', apos: "'", nbsp: "\u00a0" };

function entity(whole: string, name: string): string {
  if (name[0] === "#") {
    const code = name[1] === "x" || name[1] === "X" ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10);
    return Number.isFinite(code) && code > 0 && code <= 0x10ffff ? String.fromCodePoint(code) : whole;
  }
  return ENTITIES[name] ?? whole;
}

// Emphasis, strike-through and escapes taken off text that holds no code span or link.
function plainInline(text: string): string {
  return (
    text
      // Runs of * and ~ that touch a word on one side at least are emphasis; "2 * 3" keeps its star.
      .replace(/(^|[^\s*\\])\*+|\*+(?=[^\s*])/g, "$1")
      .replace(/~~/g, "")
      .replace(/(^|[^\w\\])_+(?=\S)|(?<=\S)_+(?=[^\w]|$)/g, "$1")
      .replace(/\\([!-/:-@[-`{-~])/g, "$1")
      .replace(/&(#[0-9]{1,7}|#[xX][0-9a-fA-F]{1,6}|[a-zA-Z]{2,8});/g, entity)
      .replace(/ {2,}$|\\$/, "")
  );
}

// A line's inline Markdown as shown.
function inline(line: string, defs: Definitions | null): string {
  let out = "";
  let rest = line;
  // Code spans, pictures, links, footnote references and autolinks, each in turn from the left; an address may hold
  // parentheses, one level deep, as CommonMark allows.
  const token =
    /(`+)([\s\S]*?[^`])\1(?!`)|!\[([^\]]*)\]\(((?:[^()\s\\]|\\.|\([^()\s]*\))*)(?:\s(?:[^()]|\([^()]*\))*)?\)|\[\^([^\]\s]+)\]|\[((?:[^\]\\]|\\.)*)\](?:\(((?:[^()\\]|\\.|\([^()]*\))*)\)|\[([^\]]*)\])?|<((?:https?|mailto|ftp):[^>\s]*)>/;
  for (let m = token.exec(rest); m; m = token.exec(rest)) {
    out += plainInline(rest.slice(0, m.index));
    let shown: string;
    if (m[1] !== undefined) {
      const code = m[2].replace(/\n/g, " ");
      shown = /^ .*[^ ].* $/.test(code) ? code.slice(1, -1) : code;
    } else if (m[3] !== undefined) shown = m[3] ? inline(m[3], defs) : m[4];
    else if (m[5] !== undefined) {
      const label = m[5].toLowerCase();
      const number = defs?.notes.has(label) ? defs.order.get(label) : undefined;
      shown = number !== undefined ? String(number) : plainInline(m[0]);
    } else if (m[6] !== undefined) {
      const label = normalizeLabel(m[8] || m[6]);
      const linked = m[7] !== undefined || (defs?.links.has(label) ?? false);
      shown = linked ? inline(m[6], defs) : "[" + inline(m[6], defs) + "]" + (m[8] !== undefined ? `[${m[8]}]` : "");
    } else shown = m[9];
    out += shown;
    rest = rest.slice(m.index + m[0].length);
  }
  return out + plainInline(rest);
}

// The text a piece of Markdown shows (defs: the answer's definitions, for the links and footnotes it refers to).
export function shownText(markdown: string, defs: Definitions | null): string {
  const lines = markdown.split("\n");
  const out: string[] = [];
  let fence: string | null = null;
  let inNote = false;
  for (let i = 0; i < lines.length; i++) {
    let line = lines[i].replace(/\r$/, "");
    if (fence !== null) {
      const m = fenceOpen.exec(line);
      if (m && m[1][0] === fence[0] && m[1].length >= fence.length && m[2].trim() === "") fence = null;
      else out.push(line);
      continue;
    }
    const f = fenceOpen.exec(line);
    if (f && !(f[1][0] === "`" && f[2].includes("`"))) {
      fence = f[1];
      continue;
    }
    if (line.trim() === "") {
      inNote = false;
      out.push("");
      continue;
    }
    // A footnote's definition shows at the answer's end, a link's nowhere.
    if (noteDefinition.test(line)) {
      inNote = true;
      continue;
    }
    if (inNote && /^(?: {4}|\t)/.test(line)) continue;
    inNote = false;
    const underline = setext.test(line) && i > 0 && lines[i - 1].trim() !== "";
    if (linkDefinition.test(line) || rule.test(line) || (tableDelimiter.test(line) && line.includes("|")) || underline)
      continue;
    for (let q = quote.exec(line); q; q = quote.exec(line)) line = line.slice(q[0].length);
    if (heading.test(line)) line = line.replace(heading, "").replace(closingHashes, "");
    const item = listItem.exec(line);
    if (item) line = line.slice(item[0].length).replace(task, "");
    line = line.replace(/^[ \t]+/, "");
    if (line.includes("|") && /^\|.*\|$/.test(line.trim()))
      line = line
        .trim()
        .slice(1, -1)
        .split(/(?<!\\)\|/)
        .map((cell) => cell.trim())
        .join(" ");
    out.push(inline(line, defs));
  }
  return out
    .join("\n")
    .replace(/\n{3,}/g, "\n\n")
    .trim();
}

// The shown text of each closed piece, made once: the text of a piece that shows footnote numbers is made again
// when the answer's definitions change (version).
const shownOf = new WeakMap<Piece, { version: number; text: string }>();

export function shownTextOf(piece: Piece, defs: Definitions | null, cache = true): string {
  if (piece.plain) return piece.text;
  const version = defs?.version ?? -1;
  const known = shownOf.get(piece);
  if (known && (known.version === version || !piece.text.includes("["))) return known.text;
  const text = shownText(piece.text, defs);
  if (cache) shownOf.set(piece, { version, text });
  return text;
}
