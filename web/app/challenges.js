// Game challenges.
export {};
