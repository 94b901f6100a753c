// The TOC session for AIM accounts.
export {};
