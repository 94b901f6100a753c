// Messages with every kind of line break, which a chat log must give back as they were said: the
// client's tests run them through its own writer, the desktop tests through the host's as well.
export const BREAK_CASES = [
  "a\nb",
  "a\r\nb",
  "a\rb",
  "a\vb",
  "a\fb",
  "a\u0085b",
  "a\u2028b",
  "a\u2029b",
  "a\n\tb",
  "a\u2028\tb",
  "a\r\n\tb",
  "a\n",
  "a\u2029",
  "a\r",
  "\n\n\tx\r\r\n",
];
