// Settings, "About": the application's version, the platform it runs on and the architecture it was built for.
import { commands } from "../bridge";
import { useNativeValue } from "../nativeState";
import { FailureParts } from "./ErrorLine";

interface Row {
  id: string;
  label: string;
}

const ROWS: Row[] = [
  { id: "about-version", label: "Version" },
  { id: "about-platform", label: "Platform" },
  { id: "about-arch", label: "Architecture" },
];

// Each value as read, or the native side's text on why it could not be.
type Value = { ok: true; text: string } | { ok: false; error: string };

export function AboutBox() {
  const rows = [
    useNativeValue(commands.appVersion),
    useNativeValue(commands.appPlatform),
    useNativeValue(commands.appArch),
  ];
  const values: Record<string, Value> = {};
  ROWS.forEach((row, i) => {
    const { value, error } = rows[i];
    if (value !== null) values[row.id] = { ok: true, text: value };
    else if (error !== null) values[row.id] = { ok: false, error };
  });

  return (
    <section className="panel about" id="about" aria-label="About">
      <h2>About Tovik</h2>
      <dl>
        {ROWS.map((row) => {
          const value = values[row.id];
          return (
            <div key={row.id}>
              <dt>{row.label}</dt>
              <dd id={row.id} className={value && !value.ok ? "muted" : undefined}>
                {!value ? "…" : value.ok ? value.text : <FailureParts sentence="unknown" details={value.error} />}
              </dd>
            </div>
          );
        })}
      </dl>
    </section>
  );
}
