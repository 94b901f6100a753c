// Buddy groups, profiles, Find People, settings and custom status.
export {};
