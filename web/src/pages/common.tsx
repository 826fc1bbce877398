import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
import { format, plainText, type Messages } from "../i18n";
import type { HostFailure } from "../errors";
import { progressPercent, type Area, type Progress, type Source } from "../areas/area";

export type T = (key: keyof Messages | string, values?: Record<string, string | number>) => string;

export function translator(messages: Messages | null): T {
  return (key, values) => format((messages as Record<string, string> | null)?.[key] ?? key, values);
}

// Opens the area while its page is shown and redraws the page when the area changes.
export function useArea<A extends Area<unknown>>(area: A): A {
  const [, setRevision] = useState(area.revision);
  useEffect(() => {
    const off = area.subscribe(() => setRevision(area.revision));
    void area.open();
    return () => {
      off();
      area.close();
    };
  }, [area]);
  return area;
}

// A host state word in the owner's language; the host's own words win when it gave some.
export function stateWords(state: string | null | undefined, detail: string | null | undefined, t: T, empty = "state.none"): string {
  if (detail && detail.trim()) return detail;
  if (!state) return t(empty);
  const key = `state.${state}`;
  const text = t(key);
  return text === key ? state.replace(/_/g, " ") : text;
}

// A moment in the owner's language, as the document is set to it.
export function dateText(seconds: number): string {
  return new Date(seconds * 1000).toLocaleString(document.documentElement.lang || undefined);
}

export function bytesText(bytes: number | null | undefined, t: T): string {
  if (typeof bytes !== "number" || !Number.isFinite(bytes)) return t("state.none");
  const units = ["B", "KB", "MB", "GB", "TB"];
  let value = bytes;
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit += 1;
  }
  // The number in the owner's way of writing it ("1,6 MB" in German), kept left to right with its
  // unit inside a right-to-left sentence, where it would otherwise read "MB 1.6".
  const digits = unit === 0 ? 0 : 1;
  let number: string;
  try {
    number = new Intl.NumberFormat(document.documentElement.lang || undefined, {
      minimumFractionDigits: digits, maximumFractionDigits: digits, useGrouping: false,
    }).format(value);
  } catch {
    number = value.toFixed(digits);
  }
  return `\u2066${number} ${units[unit]}\u2069`;
}

// What a source could not be reached with: said plainly, with the host's words.
export function Unreachable({ failure, t, label }: { failure: HostFailure; t: T; label: string }) {
  return (
    <p class="unreachable" role="status" data-unreachable="">
      {t("area.unreachable", { what: label })} {failure.message}
    </p>
  );
}

export function SourceView<V>({ source, t, label, children }: {
  source: Source<V> | undefined; t: T; label: string; children: (value: V) => ComponentChildren;
}) {
  if (!source) return <p class="muted" role="status">{t("app.loading")}</p>;
  if (source.failure) return <Unreachable failure={source.failure} t={t} label={label} />;
  return <>{children(source.value as V)}</>;
}

export function ProgressBar({ progress, label, t }: { progress: Progress | null; label: string; t: T }) {
  const percent = progressPercent(progress);
  return (
    <div class="progress" data-testid="progress">
      <progress max={100} value={percent ?? undefined} aria-label={label} />
      <span aria-live="polite">
        {percent === null ? t("progress.working") : t("progress.percent", { percent })}
        {progress?.stage ? ` · ${t(`stage.${progress.stage}`)}` : ""}
      </span>
    </div>
  );
}

// What the host added to its sentence for a report (a tool's own words, what a removal left), under
// it: in its own direction, whatever the page's, so a Latin cause keeps its stop and brackets.
export function HostDetail({ detail }: { detail: string | null | undefined }) {
  if (!detail) return null;
  return <p class="notes host-detail" dir="auto" data-testid="host-detail">{plainText(detail)}</p>;
}

// The failure of an area's last action: the host's text without its tag, and the next step the
// tag picks.
export function AreaFailure({ area, t, onSignIn }: { area: Area<unknown>; t: T; onSignIn: () => void }) {
  const failure = area.failure;
  if (!failure) return null;
  return (
    <div class="failure" role="alert" data-testid="area-failure" data-code={failure.code ?? ""}>
      <p>{failure.message}</p>
      <HostDetail detail={failure.detail} />
      {failure.next === "free_disk" && <p>{t("error.free_disk")}</p>}
      {failure.next === "wait" && <p>{t("error.wait")}</p>}
      <div class="actions">
        {failure.next === "sign_in" && (
          <button type="button" onClick={() => { area.dismiss(); onSignIn(); }}>{t("action.sign_in_again")}</button>
        )}
        {(failure.next === "retry" || failure.next === "free_disk" || failure.next === "wait") && (
          <button type="button" onClick={() => { area.dismiss(); void area.load(); }}>{t("action.retry")}</button>
        )}
        <button type="button" onClick={() => area.dismiss()}>{t("action.dismiss")}</button>
      </div>
    </div>
  );
}

// An action that cannot be undone takes a second, explicit press.
export function Confirmed({ label, confirm, disabled, onConfirm, t, danger = true }: {
  label: string; confirm: string; disabled: boolean; onConfirm: () => void; t: T; danger?: boolean;
}) {
  const [asking, setAsking] = useState(false);
  if (!asking) {
    return (
      <button type="button" class={danger ? "danger" : undefined} disabled={disabled} onClick={() => setAsking(true)}>
        {label}
      </button>
    );
  }
  return (
    <span class="actions" role="group" aria-label={label}>
      <button type="button" class={danger ? "danger" : "primary"} disabled={disabled}
        onClick={() => { setAsking(false); onConfirm(); }}>
        {confirm}
      </button>
      <button type="button" onClick={() => setAsking(false)}>{t("action.cancel")}</button>
    </span>
  );
}

// A value from outside (a name, a path, a version) shown beside translated words: isolated, and
// without reordering characters of its own.
export function Outside({ value }: { value: string | number | null | undefined }) {
  return <bdi>{plainText(String(value ?? ""))}</bdi>;
}

export function Row({ label, children, testid }: { label: string; children: ComponentChildren; testid?: string }) {
  return (
    <div class="row">
      <dt>{label}</dt>
      <dd data-testid={testid}>{children}</dd>
    </div>
  );
}

export function Card({ id, title, children }: { id: string; title: string; children: ComponentChildren }) {
  return (
    <section class="card" aria-labelledby={`${id}-heading`} data-card={id}>
      <h2 id={`${id}-heading`}>{title}</h2>
      {children}
    </section>
  );
}
