// Buddy icons.
export {};
