// Settings, "About": the application's version, the platform it runs on and the architecture it was built for.
import { useEffect, useState } from "react";
import { commands, errorText } from "../bridge";

interface Row {
  id: string;
  label: string;
  read: () => Promise<string>;
}

const ROWS: Row[] = [
  { id: "about-version", label: "Version", read: commands.appVersion },
  { id: "about-platform", label: "Platform", read: commands.appPlatform },
  { id: "about-arch", label: "Architecture", read: commands.appArch },
];

// Each value as read, or why it could not be.
type Value = { ok: true; text: string } | { ok: false; text: string };

export function AboutBox() {
  const [values, setValues] = useState<Record<string, Value>>({});

  useEffect(() => {
    let gone = false;
    for (const row of ROWS)
      row.read().then(
        (text) => !gone && setValues((v) => ({ ...v, [row.id]: { ok: true, text } })),
        (e: unknown) =>
          !gone && setValues((v) => ({ ...v, [row.id]: { ok: false, text: "unknown: " + errorText(e) } })),
      );
    return () => void (gone = true);
  }, []);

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
                {value ? value.text : "…"}
              </dd>
            </div>
          );
        })}
      </dl>
    </section>
  );
}
