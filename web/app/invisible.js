// Appearing offline and who sees you.
export {};
