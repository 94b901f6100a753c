// Blocking, reporting, privacy and account deletion.
export {};
