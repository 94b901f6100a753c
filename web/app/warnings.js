// Warnings.
export {};
