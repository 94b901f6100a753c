// Country codes (ISO 3166-1 alpha-2), their names in the reader's language, their flags, and the
// choice that profiles and Find People offer. Pure apart from building the choice's options.

// The 249 officially assigned codes.
export const COUNTRY_CODES = Object.freeze(
  (
    "AD AE AF AG AI AL AM AO AQ AR AS AT AU AW AX AZ BA BB BD BE BF BG BH BI BJ BL BM BN BO BQ BR BS " +
    "BT BV BW BY BZ CA CC CD CF CG CH CI CK CL CM CN CO CR CU CV CW CX CY CZ DE DJ DK DM DO DZ EC EE " +
    "EG EH ER ES ET FI FJ FK FM FO FR GA GB GD GE GF GG GH GI GL GM GN GP GQ GR GS GT GU GW GY HK HM " +
    "HN HR HT HU ID IE IL IM IN IO IQ IR IS IT JE JM JO JP KE KG KH KI KM KN KP KR KW KY KZ LA LB LC " +
    "LI LK LR LS LT LU LV LY MA MC MD ME MF MG MH MK ML MM MN MO MP MQ MR MS MT MU MV MW MX MY MZ NA " +
    "NC NE NF NG NI NL NO NP NR NU NZ OM PA PE PF PG PH PK PL PM PN PR PS PT PW PY QA RE RO RS RU RW " +
    "SA SB SC SD SE SG SH SI SJ SK SL SM SN SO SR SS ST SV SX SY SZ TC TD TF TG TH TJ TK TL TM TN TO " +
    "TR TT TV TW TZ UA UG UM US UY UZ VA VC VE VG VI VN VU WF WS YE YT ZA ZM ZW"
  ).split(" "),
);

const KNOWN = new Set(COUNTRY_CODES);

// The code in upper case when it is one of the list, else null: a server or a stored value may
// hold anything.
export function countryCode(code) {
  if (typeof code !== "string") return null;
  const upper = code.trim().toUpperCase();
  return KNOWN.has(upper) ? upper : null;
}

const namers = new Map();
function namer(locale) {
  const key = locale ?? "";
  if (!namers.has(key)) {
    let made = null;
    try {
      made = new Intl.DisplayNames(locale ? [locale] : undefined, { type: "region" });
    } catch {
      made = null;
    }
    namers.set(key, made);
  }
  return namers.get(key);
}

// The country's name in the reader's language; the code itself where the platform has no name;
// "" for a code that is no country.
export function countryName(code, locale = undefined) {
  const known = countryCode(code);
  if (!known) return "";
  try {
    return namer(locale)?.of(known) || known;
  } catch {
    return known;
  }
}

// The flag: the code's two letters as regional-indicator symbols; "" for a code that is no country.
export function flag(code) {
  const known = countryCode(code);
  if (!known) return "";
  return String.fromCodePoint(...[...known].map((letter) => 0x1f1e6 + letter.charCodeAt(0) - 65));
}

// The country the reader's language suggests ("en-GB" → "GB"), or null.
export function suggestedCountry(language = globalThis.navigator?.language) {
  if (typeof language !== "string") return null;
  const parts = language.split("-");
  for (const part of parts.slice(1)) {
    const code = countryCode(part);
    if (code && part.length === 2) return code;
  }
  return null;
}

// Every country as {code, name}, sorted by name in the reader's language.
export function countryList(locale = undefined) {
  const collator = new Intl.Collator(locale);
  return COUNTRY_CODES.map((code) => ({ code, name: countryName(code, locale) })).sort((a, b) =>
    collator.compare(a.name, b.name),
  );
}

export const COUNTRY_SEPARATOR = "──────────";

// The options of a country choice: first the empty choice (value ""), then the suggested country
// and a disabled separator when there is a suggestion, then every other country as
// "{flag} {name}". `make(value, label, selected, disabled)` builds one option, so this stays free
// of the page.
export function countryOptions(make, emptyLabel, selected = "", locale = undefined, suggested = suggestedCountry()) {
  const chosen = countryCode(selected) ?? "";
  const first = countryCode(suggested);
  const option = (code) => make(code, `${flag(code)} ${countryName(code, locale)}`, code === chosen, false);
  return [
    make("", emptyLabel, chosen === "", false),
    ...(first ? [option(first), make("", COUNTRY_SEPARATOR, false, true)] : []),
    ...countryList(locale)
      .filter(({ code }) => code !== first)
      .map(({ code }) => option(code)),
  ];
}
