// Paired apps.
export {};
