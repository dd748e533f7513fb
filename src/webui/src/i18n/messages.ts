// Message lookup: the current language's text, else the English one, else the key itself.
// Texts are shown exactly as stored; none holds a placeholder.
import { kEnglish } from "./en";

type Table = Readonly<Record<string, string>>;

const kTables: Readonly<Record<string, Table>> = { en: kEnglish };

// Nothing changes the language: only English is shown.
const kCurrentLanguage = "en";

// Own keys only, so names such as "constructor" are not found on the object's prototype.
function find(table: Table | undefined, key: string): string | undefined {
  return table !== undefined && Object.hasOwn(table, key) ? table[key] : undefined;
}

export function lookupMessage(key: string): string {
  return find(kTables[kCurrentLanguage], key) ?? find(kEnglish, key) ?? key;
}

// Short name used by the components.
export const t = lookupMessage;
