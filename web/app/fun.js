// Emoticons and the other playful bits of styled text.
export {};
