import { describe, expect, it } from "vitest";
import catalog from "../../catalog/native-messages.json";

// Where a language has a formal and an informal way to address the owner, the whole window uses
// one: "Sie" in German, "vous" in French, "você" in Portuguese, "tú" in Spanish and "tu" in Italian.
// These are the words of the other way; the host's own texts (shown in the same window) are held
// to the same register as the page's.
interface OtherRegister {
  anywhere: string[]; // compared in lower case
  exact?: string[]; // compared as written ("Lei" is formal, "lei" is "she")
  sentenceStart?: string[]; // imperatives: elsewhere the same word is a subjunctive
}

const OTHER_REGISTER: Record<string, OtherRegister> = {
  de: {
    anywhere: [
      "du", "dich", "dir", "dein", "deine", "deiner", "deinem", "deinen", "deines", "euch", "euer", "eure", "euren", "eurem",
      "eurer", "eures", "hast", "bist", "kannst", "willst", "möchtest", "musst", "solltest", "wirst", "darfst", "brauchst",
      "versuche", "melde", "öffne", "starte", "installiere", "prüfe", "entferne", "richte", "wähle", "lass", "schließe",
      "bestätige", "verwende", "aktiviere", "aktualisiere", "bewege", "benenne", "verbinde", "füge", "setze", "führe",
      "repariere", "registriere", "warte", "beginne", "nimm", "klicke", "schalte", "pausiere",
    ],
    exact: ["Gib", "gib"],
  },
  es: {
    anywhere: ["usted", "ustedes", "inténtelo", "asegúrese", "vuélvalo", "compruébelo"],
    sentenceStart: [
      "inicie", "vuelva", "intente", "abra", "instale", "elimine", "espere", "compruebe", "reinicie", "seleccione", "pida",
      "confirme", "escriba", "mueva", "libere", "cierre", "elija", "utilice", "conecte", "configure", "añada", "haga",
      "contacte", "permita", "revise", "quite", "pruebe", "desinstale", "descargue", "actualice",
    ],
  },
  it: {
    anywhere: [],
    exact: ["Lei", "Suo", "Sua", "Suoi", "Sue"],
    sentenceStart: [
      "riprovi", "acceda", "apra", "installi", "rimuova", "attenda", "riavvii", "selezioni", "chieda", "confermi", "scriva",
      "sposti", "chiuda", "scelga", "utilizzi", "configuri", "aggiunga", "faccia", "contatti", "consenta", "verifichi",
      "inserisca", "esegua", "vada", "reinstalli", "disinstalli",
    ],
  },
  fr: { anywhere: ["tu", "toi", "ton", "ta", "tes", "te", "t"] },
  "pt-BR": { anywhere: ["tu", "teu", "tua", "teus", "tuas", "contigo"] },
};

// The words of a text in the other register. Words are runs of letters; an apostrophe ends one
// ("t’aider" holds "t"); a sentence starts the text and after . ; : ! ? ¿ ¡ ( –.
function otherRegisterWords(language: string, text: string): string[] {
  const rules = OTHER_REGISTER[language];
  if (!rules) return [];
  const found: string[] = [];
  for (const sentence of text.split(/[.;:!?¿¡(\u2013\u2014]/u)) {
    const words = sentence.replace(/\{\w+\}/g, " ").match(/\p{L}+/gu) ?? [];
    words.forEach((word, i) => {
      const lower = word.toLowerCase();
      if (rules.anywhere.includes(lower) || rules.exact?.includes(word) || (i === 0 && rules.sentenceStart?.includes(lower))) {
        found.push(word);
      }
    });
  }
  return found;
}

describe("one register in every language", () => {
  it.each([
    ["de", "Melde dich an, bevor du deinen Workspace verschiebst", ["Melde", "dich", "du", "deinen"]],
    ["de", "Gib Speicherplatz frei; versuche es erneut", ["Gib", "versuche"]],
    ["de", "Melden Sie sich an. „Deinstallieren“ entfernt 12 GiB", []],
    ["es", "Vuelva a intentarlo. Inténtelo de nuevo, usted", ["Vuelva", "Inténtelo", "usted"]],
    ["es", "Pide a un administrador que lo quite; vuelve a intentarlo", []],
    ["it", "Riprovi più tardi. Il Suo computer", ["Riprovi", "Suo"]],
    ["it", "Riprova più tardi: lei lo sa", []],
    ["fr", "Connecte-toi pour t’aider avec ton compte", ["toi", "t", "ton"]],
    ["fr", "Connectez-vous à votre compte", []],
    ["pt-BR", "Entra na tua conta", ["tua"]],
    ["pt-BR", "Entre na sua conta de TI", []],
  ])("%s: %s", (language, text, words) => {
    expect(otherRegisterWords(language, text)).toEqual(words);
  });

  it.each(Object.keys(OTHER_REGISTER))("%s: the page's texts and the host's use the page's register", async (language) => {
    const page = {
      ...((await import(`./${language}.ts`)).default as Record<string, string>),
      ...((await import(`./areas/${language}.ts`)).default as Record<string, string>),
    };
    const host = (catalog.messages as Record<string, Record<string, string>>)[language];
    const offending = [...Object.entries(page), ...Object.entries(host)]
      .map(([key, text]) => [key, otherRegisterWords(language, text).join(" ")])
      .filter(([, words]) => words);
    expect(offending).toEqual([]);
  });
});
