// What the agent sent besides the answer's text, each as a line of its own: images and sound by their kind, links and
// files by name (web links open through the opener, files on this computer with their program), a tool call's text,
// the files it changed and the places it looked at.
import type { ContentPart, ToolCall, ToolContent } from "../state/chat";
import { baseName } from "../state/files";
import { openable, WebLink } from "./AnswerText";
import { FileActions } from "./FileActions";
import type { Failed } from "../state/failureText";

// The path of a file: address on this computer; null for any other address.
export function localPath(uri: string): string | null {
  if (!/^file:/i.test(uri)) return null;
  try {
    const url = new URL(uri);
    if (url.host !== "" && url.host !== "localhost") return null;
    return decodeURIComponent(url.pathname);
  } catch {
    return null;
  }
}

const withType = (what: string, mimeType: string | null) => (mimeType ? `${what} (${mimeType})` : what);

function ResourceLink({
  uri,
  name,
  onOpenError,
}: {
  uri: string;
  name: string;
  onOpenError: (failure: Failed) => void;
}) {
  if (openable(uri))
    return (
      <WebLink href={uri} onOpenError={onOpenError}>
        {name}
      </WebLink>
    );
  const path = localPath(uri);
  if (path !== null)
    return (
      <span title={path}>
        {name} <FileActions path={path} name={name} />
      </span>
    );
  return (
    <span title={uri}>
      {name} <span className="muted">({uri})</span>
    </span>
  );
}

function PartText({ part, onOpenError }: { part: ToolContent; onOpenError: (failure: Failed) => void }) {
  switch (part.kind) {
    case "text":
      return <>{part.text}</>;
    case "image":
      return <>{withType("Image", part.mimeType)}</>;
    case "audio":
      return <>{withType("Audio", part.mimeType)}</>;
    case "link":
      return <ResourceLink uri={part.uri} name={part.name} onOpenError={onOpenError} />;
    case "resource":
      return (
        <span title={part.uri ?? undefined}>
          {withType(part.uri ? `Embedded file ${baseName(part.uri)}` : "Embedded file", part.mimeType)}
        </span>
      );
    case "diff":
      return <span title={part.path}>{baseName(part.path)} changed</span>;
    case "terminal":
      return <>Output of terminal {part.terminalId}</>;
    case "unknown":
      return <>{withType("Content of a kind this page cannot show", part.type)}</>;
  }
}

// A block of the agent's message that is not text.
export function ContentLine({ part, onOpenError }: { part: ContentPart; onOpenError: (failure: Failed) => void }) {
  return (
    <div className="content-part" data-testid="content-part" data-kind={part.kind}>
      <PartText part={part} onOpenError={onOpenError} />
    </div>
  );
}

// What a tool call produced and where it looked, under its title.
export function ToolDetails({ call, onOpenError }: { call: ToolCall; onOpenError: (failure: Failed) => void }) {
  const content = call.content ?? [];
  const locations = call.locations ?? [];
  if (content.length === 0 && locations.length === 0) return null;
  return (
    <div className="tool-detail">
      {content.map((c, i) => (
        <div key={i} className="content-part" data-testid="tool-content" data-kind={c.kind}>
          <PartText part={c} onOpenError={onOpenError} />
        </div>
      ))}
      {locations.map((l, i) => (
        <div key={i} className="muted" data-testid="tool-location">
          {l.line === null ? l.path : `${l.path}, line ${l.line}`}
        </div>
      ))}
    </div>
  );
}
